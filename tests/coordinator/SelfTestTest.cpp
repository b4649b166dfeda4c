// The live self-test: real `tail -f` readers of the canary decoy, started by the coordinator as
// its own children, signalled only through the guard and reaped once they have ended.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "coordinator/CoordinatorHarness.h"
#include "coordinator/LiveProtectionHarness.h"
#include "support/ChildProcess.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Sent = test::GuardedSignalSender::Sent;

constexpr const char* kCanaryID = "canary.honeypot";

// Copies the shared pointers, so a test can still ask whether a reader was reaped after the
// coordinator has dropped it from its own list.
std::vector<std::shared_ptr<SpawnedProcess>> readersOf(const ProtectionCoordinator& c) {
    std::vector<std::shared_ptr<SpawnedProcess>> out;
    for (const auto& [pid, reader] : c.selfTestProcesses()) out.push_back(reader);
    return out;
}

// Keeps the order of sending, so comparing the result with a full list also proves that no further
// signal went to that pid.
std::vector<Sent> sentTo(const test::GuardedSignalSender& sender, pid_t pid) {
    std::vector<Sent> out;
    for (const auto& s : sender.sent())
        if (s.pid == pid) out.push_back(s);
    return out;
}

// The event a source would report for the reader's read of the decoy.
AccessEvent readerEvent(pid_t pid, const std::string& decoy) {
    // Built by hand because no monitor reports the read in these tests. The coordinator finds its
    // reader by the pid; one test below passes a meaningless path and the reader is ended all the
    // same.
    ProcessInfoRecord actor = testing::actor(pid, "tail", "/usr/bin/tail");
    return AccessEvent::make(Uuid::random(), Date(), actor, kCanaryID, "Canary", VaultCategory::canaryTrap, decoy,
                             std::nullopt, "reads", AccessVerdict::held, ThreatKind::unauthorizedVaultAccess, "test",
                             "VNode/libproc", false, std::nullopt);
}

TEST(SelfTestTest, DeploysTheCanaryFirstThenStartsOneReaderPerRunAndTheStopEndsThemAll) {
    testing::CoordinatorHarness h;
    auto c = h.make(/*autoStartMonitoring=*/true);
    c->runLiveProtectionSelfTest();
    c->runLiveProtectionSelfTest();

    const std::string decoy = CredentialHardener::canaryCredentialFilePath(h.home);
    EXPECT_TRUE(c->isCanaryDeployed.get());
    ASSERT_EQ(h.monitor->updates.size(), 1u) << "deployed once, by the first run";
    // The canary is appended after the vaults already configured, so it is the last one.
    EXPECT_EQ(h.monitor->updates[0].vaults.back().id, kCanaryID);
    const auto readers = readersOf(*c);
    ASSERT_EQ(readers.size(), 2u);
    for (const auto& reader : readers) {
        EXPECT_TRUE(reader->isRunning());
        // Right after the start the command line may not show all of tail's arguments yet, so this
        // polls for up to about a second before comparing.
        for (int i = 0; i < 1000 && ProcessInspector::argumentsOnly(reader->pid()).size() < 3; ++i)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(ProcessInspector::argumentsOnly(reader->pid()), (std::vector<std::string>{"tail", "-f", decoy}));
    }

    // The clean-up is synchronous: each reader has been killed and reaped by the time the call
    // returns, without the queue being advanced.
    c->stopMonitoring();
    EXPECT_TRUE(c->selfTestProcesses().empty());
    for (const auto& reader : readers) {
        EXPECT_TRUE(reader->isReaped()) << "killed and reaped: no reader runs, no zombie stays";
        EXPECT_EQ(sentTo(*h.sender, reader->pid()), (std::vector<Sent>{{reader->pid(), SIGKILL}}));
    }
    c->stopMonitoring();
    EXPECT_EQ(h.sender->sent().size(), 2u) << "a second stop signals no one";
}

TEST(SelfTestTest, AReaderThatEndedByItselfIsReapedAndNotSignalled) {
    testing::CoordinatorHarness h;
    auto c = h.make();
    c->runLiveProtectionSelfTest();
    const auto readers = readersOf(*c);
    ASSERT_EQ(readers.size(), 1u);
    // Ended from outside, as a refused open ends it.
    ASSERT_EQ(pidfdSendSignal(*readers[0]->handle(), SIGKILL), 0);
    // The reader has to be dead before the queue moves on, otherwise the reap timer would find it
    // still running.
    for (int i = 0; i < 500 && readers[0]->isRunning(); ++i) std::this_thread::sleep_for(2ms);
    h.queue->advance(ProtectionCoordinator::selfTestReapIntervalSeconds);
    EXPECT_TRUE(readers[0]->isReaped());
    EXPECT_EQ(c->selfTestProcesses().size(), 1u) << "it stays known until a verdict or the stop";
    c->stopMonitoring();
    EXPECT_TRUE(c->selfTestProcesses().empty());
    // The kill above went straight through the process handle and not through the sender, so an
    // empty list shows that the coordinator signalled no one.
    EXPECT_TRUE(h.sender->sent().empty());
}

TEST(SelfTestTest, NoDecoyOrNoSenderStartsNoReader) {
    testing::CoordinatorHarness h;
    {
        // A file where the canary folder goes: the deployment fails and the test ends silently.
        std::ofstream(CredentialHardener::canaryDirectoryPath(h.home)) << "x";
        auto c = h.make();
        c->runLiveProtectionSelfTest();
        EXPECT_TRUE(c->selfTestProcesses().empty());
        EXPECT_FALSE(c->isCanaryDeployed.get());
        // The blocking file has to go, or the second half would fail to deploy as well and never
        // get as far as the missing sender.
        std::filesystem::remove(CredentialHardener::canaryDirectoryPath(h.home));
    }
    auto options = h.options();
    // Without a sender the coordinator could not end a reader later, so it starts none.
    options.signalSender.reset();
    auto c = ProtectionCoordinator::make(options);
    c->runLiveProtectionSelfTest();
    // Deployment comes before the check for a sender, so the decoy is in place although no reader
    // follows.
    EXPECT_TRUE(c->isCanaryDeployed.get());
    EXPECT_TRUE(c->selfTestProcesses().empty());
}

TEST(SelfTestTest, AnAllowedReaderIsForgottenAndAskedToEndAQuarterSecondLater) {
    testing::CoordinatorHarness h;
    auto c = h.make();
    c->runLiveProtectionSelfTest();
    const auto readers = readersOf(*c);
    ASSERT_EQ(readers.size(), 1u);
    const pid_t pid = readers[0]->pid();

    c->allowEvent(readerEvent(pid, CredentialHardener::canaryCredentialFilePath(h.home)), RuleDuration::once, false);
    // Forgotten at the verdict itself, before the reader has ended; the delayed task alone looks
    // after it from here.
    EXPECT_TRUE(c->selfTestProcesses().empty());
    // At 0.2 seconds nothing has been sent. The next 0.05 complete the quarter second, and the
    // SIGTERM and the reap both happen within that step.
    h.queue->advance(0.2);
    EXPECT_TRUE(h.sender->sent().empty());
    h.queue->advance(0.05);
    EXPECT_EQ(sentTo(*h.sender, pid), (std::vector<Sent>{{pid, SIGTERM}}));
    EXPECT_TRUE(readers[0]->isReaped());
    c->stopMonitoring();
    // Still only the SIGTERM: the stop does not touch a reader that the verdict has already
    // released.
    EXPECT_EQ(h.sender->sent().size(), 1u);
}

TEST(SelfTestTest, TheTerminationRunsAfterTheCoordinatorIsGone) {
    testing::CoordinatorHarness h;
    auto c = h.make();
    c->runLiveProtectionSelfTest();
    const auto readers = readersOf(*c);
    ASSERT_EQ(readers.size(), 1u);
    c->allowEvent(readerEvent(readers[0]->pid(), "x"), RuleDuration::fiveMinutes, false);
    // The queued task has to keep what it needs, the reader and the sender, without relying on the
    // coordinator. Otherwise an allowed tail -f would run on with nobody left to end it.
    c.reset();
    h.queue->advance(0.25);
    EXPECT_EQ(h.sender->sent().size(), 1u);
    EXPECT_TRUE(readers[0]->isReaped());
}

// With the real interceptor behind the guard: frozen, then allowed or denied.
class LiveSelfTestTest : public ::testing::Test {
protected:
    // As the readers are the coordinator's own children, the guard must accept descendants. The
    // process listing is narrowed to the same set, which keeps unrelated processes of the machine
    // out of the test.
    LiveSelfTestTest() {
        h.sender.allowDescendants();
        h.table.limitListingToDescendants();
    }
    // Starts a reader and reports its read of the decoy as the open-file scan would.
    std::pair<std::shared_ptr<SpawnedProcess>, AccessEvent> frozenReader() {
        // Taken before the run so that a second call in the same test returns its own reader and
        // not the earlier one.
        const auto before = readersOf(*h.coordinator);
        h.coordinator->runLiveProtectionSelfTest();
        std::shared_ptr<SpawnedProcess> reader;
        for (const auto& r : readersOf(*h.coordinator))
            if (std::find(before.begin(), before.end(), r) == before.end()) reader = r;
        // Thrown because the fatal assertions of GoogleTest need a function that returns void, and
        // this one returns a pair.
        if (!reader) throw std::runtime_error("no reader started");
        const std::string decoy = CredentialHardener::canaryCredentialFilePath(h.home.path());
        // The inspection below should see tail's complete command line, so the report waits for
        // it.
        for (int i = 0; i < 1000 && ProcessInspector::argumentsOnly(reader->pid()).size() < 3; ++i)
            std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(h.source->report(h.inspect(reader->pid()), decoy, "VNode/libproc"));
        // The report freezes the reader, but the pending event is published by a main-queue task,
        // so without this drain the search below would find nothing.
        h.queue->drain();
        for (const auto& e : h.coordinator->pendingHeldEvents.get())
            if (e.actor.pid == reader->pid()) return {reader, e};
        throw std::runtime_error("the reader was not held");
    }

    testing::LiveProtectionHarness h;
};

TEST_F(LiveSelfTestTest, AllowResumesTheFrozenReaderAndEndsItAQuarterSecondLater) {
    std::vector<AccessEvent> alerts;
    // Installed before the reader is frozen, because the alert is delivered while frozenReader
    // drains the queue.
    h.coordinator->onCriticalAlert = [&](const AccessEvent& e) { alerts.push_back(e); };
    auto [reader, event] = frozenReader();
    const pid_t pid = reader->pid();
    EXPECT_TRUE(test::waitForState(pid, 'T'));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].vaultID, kCanaryID);

    h.coordinator->allowEvent(event, RuleDuration::once, false);
    EXPECT_TRUE(h.coordinator->selfTestProcesses().empty());
    EXPECT_TRUE(test::waitForState(pid, 'T', /*negate=*/true));
    h.queue->advance(0.25);
    EXPECT_TRUE(reader->isReaped());
    // The order matters: a stopped process does not act on a SIGTERM until it is continued, so the
    // SIGCONT has to come first.
    EXPECT_EQ(h.signalsTo(pid), (std::vector<Sent>{{pid, SIGSTOP}, {pid, SIGCONT}, {pid, SIGTERM}}));
    h.coordinator->stopMonitoring();
    // The same three as before: the stop adds none for a reader it no longer knows.
    EXPECT_EQ(h.signalsTo(pid).size(), 3u);
    EXPECT_TRUE(h.sender.refused().empty());
}

TEST_F(LiveSelfTestTest, DenyKillsTheReaderAndTheStopDoesNotSignalItAgain) {
    // Two frozen readers, so the test can show that a denial ends only the one it names and leaves
    // the other for the stop.
    auto [denied, deniedEvent] = frozenReader();
    auto [other, otherEvent] = frozenReader();
    ASSERT_EQ(h.coordinator->selfTestProcesses().size(), 2u);

    h.coordinator->denyAndKillEvent(deniedEvent, false);
    // The denied reader leaves the list at once, while its exit may take a little longer; hence
    // the polling that follows.
    EXPECT_EQ(h.coordinator->selfTestProcesses().size(), 1u);
    for (int i = 0; i < 2500 && denied->isRunning(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(denied->isRunning());

    h.coordinator->stopMonitoring();
    EXPECT_TRUE(h.coordinator->selfTestProcesses().empty());
    EXPECT_TRUE(denied->isReaped());
    EXPECT_TRUE(other->isReaped());
    // No SIGCONT in between: SIGKILL also ends a stopped process, so the denied reader never runs
    // again.
    EXPECT_EQ(h.signalsTo(denied->pid()), (std::vector<Sent>{{denied->pid(), SIGSTOP}, {denied->pid(), SIGKILL}}));
    // The other one was resumed with the rest, then killed by the clean-up.
    EXPECT_EQ(h.signalsTo(other->pid()),
              (std::vector<Sent>{{other->pid(), SIGSTOP}, {other->pid(), SIGCONT}, {other->pid(), SIGKILL}}));
    EXPECT_TRUE(h.sender.refused().empty());
}

}  // namespace
}  // namespace qb
