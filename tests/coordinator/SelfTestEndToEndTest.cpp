// The self-test on the real file-access monitor. Run as an ordinary user (the root suite runs
// this one again as nobody): kernel authorization is refused, so the exec road freezes the reader
// before it reads, since its command line names the decoy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "coordinator/LiveProtectionHarness.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Sent = test::GuardedSignalSender::Sent;

// pendingFor matches on this id, so it has to equal the id of the vault the coordinator deploys
// for the decoy.
constexpr const char* kCanaryID = "canary.honeypot";

class SelfTestEndToEndTest : public ::testing::Test {
protected:
    // The coordinator spawns the readers itself, so the signal guard has to accept descendants of
    // the test process.
    SelfTestEndToEndTest() { h.sender.allowDescendants(); }

    // The self-test hands back no reader, so the new one is found by comparing the known pids
    // before and after the run. Null means that none was started. The shared pointer lets a test
    // question the reader after the coordinator has forgotten it.
    std::shared_ptr<SpawnedProcess> startReader() {
        std::set<pid_t> before;
        for (const auto& [pid, reader] : h.coordinator->selfTestProcesses()) before.insert(pid);
        h.coordinator->runLiveProtectionSelfTest();
        for (const auto& [pid, reader] : h.coordinator->selfTestProcesses())
            if (!before.contains(pid)) return reader;
        return nullptr;
    }
    // The reader's pending event, once the monitor has reported it.
    std::optional<AccessEvent> pendingFor(pid_t pid) {
        // Waits up to about ten seconds of real time. The drain in each pass is needed because the
        // monitor's reports reach the coordinator's state through the main queue.
        for (int i = 0; i < 1000; ++i) {
            h.queue->drain();
            for (const auto& e : h.coordinator->pendingHeldEvents.get())
                if (e.actor.pid == pid && e.vaultID == kCanaryID) return e;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    testing::LiveProtectionHarness h;
};

TEST_F(SelfTestEndToEndTest, WithoutRootTheExecRoadFreezesTheReaderForTheVerdict) {
    if (::geteuid() == 0) GTEST_SKIP() << "an ordinary user's road; the root suite runs it as nobody";
    h.restartWithRealMonitor();
    ASSERT_EQ(h.coordinator->endpointSecurityStatus.get(), EndpointSecurityStatus::rootPrivilegesRequired());
    std::vector<AccessEvent> alerts;
    h.coordinator->onCriticalAlert = [&](const AccessEvent& e) { alerts.push_back(e); };

    const auto allowed = startReader();
    ASSERT_TRUE(allowed);
    const auto allowedEvent = pendingFor(allowed->pid());
    ASSERT_TRUE(allowedEvent) << "the reader was never held";
    EXPECT_TRUE(test::waitForState(allowed->pid(), 'T'));
    EXPECT_FALSE(alerts.empty());
    h.coordinator->allowEvent(*allowedEvent, RuleDuration::once, false);
    // The request to end is queued a quarter of a second after the verdict, in queue time, so it
    // goes out only when the test advances the queue.
    h.queue->advance(0.25);
    EXPECT_TRUE(allowed->isReaped()) << "resumed, then asked to end";
    // Only the two ends of the list are checked: the freeze comes first and the request to end
    // last, with the resume in between.
    const auto toAllowed = h.signalsTo(allowed->pid());
    ASSERT_FALSE(toAllowed.empty());
    EXPECT_EQ(toAllowed.front().signal, SIGSTOP);
    EXPECT_EQ(toAllowed.back().signal, SIGTERM);

    const auto denied = startReader();
    ASSERT_TRUE(denied);
    const auto deniedEvent = pendingFor(denied->pid());
    ASSERT_TRUE(deniedEvent);
    h.coordinator->denyAndKillEvent(*deniedEvent, false);
    // A kill takes effect asynchronously, so the exit is polled for, up to five seconds. Whether
    // the reader was also reaped is checked only after the stop.
    for (int i = 0; i < 2500 && denied->isRunning(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(denied->isRunning());
    EXPECT_EQ(h.signalsTo(denied->pid()).back(), (Sent{denied->pid(), SIGKILL}));

    EXPECT_TRUE(h.stopMonitoringAndWait());
    EXPECT_TRUE(h.coordinator->selfTestProcesses().empty());
    EXPECT_TRUE(denied->isReaped());
    EXPECT_TRUE(h.sender.refused().empty());
}

TEST_F(SelfTestEndToEndTest, InDisabledModeTheReaderRunsUndetectedUntilTheStop) {
    h.restartWithRealMonitor();
    // The mode changes before the reader starts, so its exec and its open both fall in the
    // disabled period.
    h.coordinator->setGlobalProtectionMode(VaultProtectionMode::disabled);
    const auto reader = startReader();
    ASSERT_TRUE(reader);
    // Longer than the open-file scan's period and many /proc watcher passes.
    for (int i = 0; i < 150; ++i) {
        std::this_thread::sleep_for(10ms);
        h.queue->drain();
    }
    EXPECT_TRUE(reader->isRunning());
    EXPECT_NE(test::processState(reader->pid()), 'T');
    EXPECT_TRUE(h.coordinator->accessLog.get().empty());
    // The coordinator tracks its readers apart from detection. That is how the stop can still find
    // and end one that was never reported.
    EXPECT_EQ(h.coordinator->selfTestProcesses().size(), 1u);

    EXPECT_TRUE(h.stopMonitoringAndWait());
    EXPECT_TRUE(h.coordinator->selfTestProcesses().empty());
    EXPECT_TRUE(reader->isReaped());
    // A single SIGKILL: no SIGSTOP came before it, so the reader was never frozen and needed no
    // SIGCONT.
    EXPECT_EQ(h.signalsTo(reader->pid()), (std::vector<Sent>{{reader->pid(), SIGKILL}}));
}

}  // namespace
}  // namespace qb
