// The whole road with the real file-access monitor where kernel open authorization is refused,
// as for an ordinary user: the exec road freezes a reader of a vault file for the user's verdict.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "coordinator/LiveProtectionHarness.h"
#include "engine/FileAccessMonitor.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

// A kernel client that is refused, as for an ordinary user: the monitor falls back to the
// lifecycle monitor and the scan.
class RefusedBridge final : public EndpointSecurityBridge {
public:
    EndpointSecurityStatus status() const override { return EndpointSecurityStatus::disabled(); }
    EndpointSecurityStatus start(const std::vector<std::string>&, Handlers) override {
        return EndpointSecurityStatus::rootPrivilegesRequired();
    }
    bool updateMarkedPaths(const std::vector<std::string>&) override { return true; }
    void stop() override {}
};

TEST(RealMonitorFallbackTest, WithoutKernelAuthorizationTheExecRoadFreezesTheReaderUntilAllowed) {
    testing::LiveProtectionHarness h;
    const std::string key = h.secretFile();
    const auto monitor = h.restartWithRealMonitor(std::make_shared<RefusedBridge>());
    ASSERT_EQ(h.coordinator->endpointSecurityStatus.get(), EndpointSecurityStatus::rootPrivilegesRequired());
    ASSERT_TRUE(monitor->lifecycleMonitor().isRunning());

    auto cat = h.startCat(key);  // `cat - KEY`: names the key, reads it once its input ends
    std::optional<AccessEvent> pending;
    for (int i = 0; i < 300 && !pending; ++i) {
        std::this_thread::sleep_for(10ms);
        h.queue->drain();
        pending = h.onlyPending();
    }
    ASSERT_TRUE(pending) << "the reader was never held";
    EXPECT_EQ(pending->actor.pid, cat.pid());
    EXPECT_EQ(pending->vaultID, "shell.ssh");
    EXPECT_EQ(pending->detectionLayer, "EVFILT_PROC/Exec");
    EXPECT_TRUE(test::waitForState(cat.pid(), 'T'));

    cat.input->closeWrite();
    EXPECT_FALSE(cat.process.wait(50)) << "a frozen reader cannot finish";
    h.coordinator->allowEvent(*pending, RuleDuration::once, false);
    const auto finished = cat.finish();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(WIFEXITED(finished->first) && WEXITSTATUS(finished->first) == 0);
    EXPECT_EQ(finished->second, "KEY\n");
    EXPECT_TRUE(h.sender.refused().empty());
    EXPECT_TRUE(h.stopMonitoringAndWait());
}

TEST(RealMonitorFallbackTest, AHeldReaderContinuedTwiceBySiblingsIsStoppedAgainThenKilled) {
    testing::LiveProtectionHarness h;
    const std::string key = h.secretFile();
    h.restartWithRealMonitor(std::make_shared<RefusedBridge>());
    auto cat = h.startCat(key);
    std::optional<AccessEvent> pending;
    for (int i = 0; i < 1000 && !pending; ++i) {
        std::this_thread::sleep_for(10ms);
        h.queue->drain();
        pending = h.onlyPending();
    }
    ASSERT_TRUE(pending) << "the reader was never held";
    ASSERT_TRUE(test::waitForState(cat.pid(), 'T'));

    // Another process of the same user continues it; it waits for its input, as a reader that
    // takes its time would.
    auto resume = [&] {
        auto sibling = test::ChildProcess::spawn("/bin/kill", {"kill", "-CONT", std::to_string(cat.pid())},
                                                 test::SpawnOptions::notWaiting());
        ASSERT_TRUE(sibling.wait());
    };
    resume();
    std::optional<AccessEvent> again;
    for (int i = 0; i < 1000 && !again; ++i) {
        std::this_thread::sleep_for(10ms);
        h.queue->drain();
        const auto now = h.onlyPending();
        if (now && now->id != pending->id) again = now;
    }
    ASSERT_TRUE(again) << "the continued reader was not reported again";
    EXPECT_EQ(again->actor.pid, cat.pid());
    EXPECT_TRUE(again->isProcessCurrentlyHeld);
    EXPECT_NE(again->reason.find("Resumed by another process"), std::string::npos) << again->reason;
    ASSERT_TRUE(test::waitForState(cat.pid(), 'T'));
    EXPECT_EQ(h.coordinator->accessLog.get().size(), 2u);
    for (const auto& entry : h.coordinator->accessLog.get()) EXPECT_TRUE(entry.isProcessCurrentlyHeld);

    // The second time within the hold, the fight ends with the reader.
    const auto escaped = std::chrono::steady_clock::now();
    resume();
    const auto status = cat.process.wait(2000);
    const auto killedAfter = std::chrono::steady_clock::now() - escaped;
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_LT(killedAfter, 200ms);
    for (int i = 0; i < 100 && !h.coordinator->pendingHeldEvents.get().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        h.queue->drain();
    }
    EXPECT_TRUE(h.coordinator->pendingHeldEvents.get().empty());
    for (const auto& entry : h.coordinator->accessLog.get()) {
        EXPECT_FALSE(entry.isProcessCurrentlyHeld);
        EXPECT_EQ(entry.verdict, AccessVerdict::stopped);
        EXPECT_EQ(entry.resolutionNote, "Terminated (SIGKILL): another process kept resuming it while held");
    }
    EXPECT_TRUE(h.sender.refused().empty());
    EXPECT_TRUE(h.stopMonitoringAndWait());
}

// What a vault's owner opened and then handed to another program (an exec after the open) is
// that program's read, judged when the new program is seen (the watcher's period is 50 ms): the
// reader reads 400 ms after its exec, which the scan (every 900 ms) would often miss.
TEST(RealMonitorFallbackTest, ADescriptorCarriedIntoANewProgramIsJudgedAsItsRead) {
    testing::LiveProtectionHarness h;
    const std::string secret = h.secretFile("notes/token.txt", "SECRET\n");
    const auto monitor = h.restartWithRealMonitor(std::make_shared<RefusedBridge>());
    h.addBashOwnedVault(monitor, secret);
    EXPECT_EQ(h.carriedDescriptorReaderIsHeldBeforeItReads(secret), "");
    EXPECT_TRUE(h.sender.refused().empty());
    EXPECT_TRUE(h.stopMonitoringAndWait());
}

TEST(RealMonitorFallbackTest, AStopRightAfterAVerdictReportsBackAndLeavesNothingFrozen) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        testing::LiveProtectionHarness h;
        const std::string key = h.secretFile();
        h.restartWithRealMonitor(std::make_shared<RefusedBridge>());
        // Two readers: while one is judged, the other's report may still be under way.
        auto first = h.startCat(key);
        auto second = h.startCat(key);
        std::optional<AccessEvent> pending;
        for (int i = 0; i < 2000 && !pending; ++i) {
            std::this_thread::sleep_for(5ms);
            h.queue->drain();
            const auto& list = h.coordinator->pendingHeldEvents.get();
            if (!list.empty()) pending = *list.begin();
        }
        ASSERT_TRUE(pending);
        if (round % 2)
            h.coordinator->allowEvent(*pending, RuleDuration::once, false);
        else
            h.coordinator->denyAndKillEvent(*pending, false);
        ASSERT_TRUE(h.stopMonitoringAndWait()) << "the stop did not report back";
        for (auto* cat : {&first, &second})
            if (cat->pid() != pending->actor.pid || round % 2) {
                EXPECT_NE(test::processState(cat->pid()), 'T') << "left frozen";
                EXPECT_TRUE(cat->finish()) << "could not finish";
            }
        EXPECT_TRUE(h.sender.refused().empty());
    }
}

}  // namespace
}  // namespace qb
