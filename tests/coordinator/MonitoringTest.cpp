/*
 * Checks how a coordinator starts, stops and reports on its monitor, with the harness's monitor,
 * interceptor and queue in place of live ones. The tests fire the callbacks that a start handed
 * over, then turn the main queue to see the effect; delays pass only through advance, so timings
 * are exact. A stop has two stages: the status goes down at once, while held processes are let go
 * when the monitor reports that it has stopped, and the caller's callback follows on the main
 * queue. The monitor reports within the call unless keepStopReports is set.
 */
#include <gtest/gtest.h>

#include "coordinator/CoordinatorHarness.h"

namespace qb {
namespace {

using testing::CoordinatorHarness;

// Each test gets a fresh harness. The coordinator it makes is a local of the test body, so that
// reference is gone before the harness is destroyed.
class FixedStatusMonitor : public ::testing::Test {
protected:
    CoordinatorHarness h;
};

TEST_F(FixedStatusMonitor, AStartHandsOverTheThreeCallbacksAndCopiesTheStatusLater) {
    auto c = h.make(/*autoStartMonitoring=*/true);
    EXPECT_EQ(h.monitor->starts, 1);
    EXPECT_EQ(h.monitor->startedVaults, c->vaults.get());
    EXPECT_EQ(h.monitor->startedHome, h.home);
    EXPECT_TRUE(h.monitor->shouldPreemptivelyFreeze);
    EXPECT_TRUE(h.monitor->allowUnidentifiedProtectedOpen);
    EXPECT_TRUE(h.monitor->onDetection);
    EXPECT_EQ(h.interceptor->daemonRecoveries, 1);

    h.monitor->fullDiskAccess = true;
    // Each start arms a status copy of its own. The first is due at 350 ms and the second, from
    // the start at 100 ms, at 450 ms; the steps below stop at 300, 400 and 500 ms, one before the
    // first copy and one after each.
    h.queue->advance(0.1);
    c->startMonitoring();  // a second start 100 ms later
    EXPECT_EQ(h.monitor->starts, 2);
    h.queue->advance(0.2);
    EXPECT_FALSE(c->hasFullDiskAccess.get());
    h.queue->advance(0.1);
    EXPECT_TRUE(c->hasFullDiskAccess.get()) << "the first copy, 350 ms after the first start";
    EXPECT_EQ(c->endpointSecurityStatus.get(), EndpointSecurityStatus::disabled());
    // Turned back between the two copies, so only a second copy can bring the value down again.
    h.monitor->fullDiskAccess = false;
    h.queue->advance(0.1);
    EXPECT_FALSE(c->hasFullDiskAccess.get()) << "the second copy, 350 ms after the second start";
    EXPECT_EQ(h.queue->pendingTimers(), 0u);
}

TEST_F(FixedStatusMonitor, TheKernelGatesCountersArePublishedWhileItIsActiveAndZeroAfterAStop) {
    {
        std::lock_guard guard(h.monitor->lock);
        h.monitor->status = EndpointSecurityStatus::activeKernelAuth();
        h.monitor->counters = {.events = 4, .answeredByHandler = 4};
    }
    auto c = h.make(/*autoStartMonitoring=*/true);
    std::vector<EndpointSecurityBridge::Counters> published;
    c->kernelAuthorizationCounters.subscribe([&](const auto& counters) { published.push_back(counters); });
    // Drops whatever the subscription itself delivered, so the sizes below count later
    // publications only.
    published.clear();
    EXPECT_EQ(c->kernelAuthorizationCounters.get(), EndpointSecurityBridge::Counters{}) << "before the status copy";
    h.queue->advance(ProtectionCoordinator::monitorStatusCopyDelaySeconds);
    ASSERT_EQ(c->endpointSecurityStatus.get(), EndpointSecurityStatus::activeKernelAuth());
    const EndpointSecurityBridge::Counters first{.events = 4, .answeredByHandler = 4};
    EXPECT_EQ(c->kernelAuthorizationCounters.get(), first) << "read with the status";

    h.queue->advance(3);
    EXPECT_EQ(published.size(), 1u) << "unchanged figures are not set again";
    // Every field differs from zero, so one left out of the copy would show. The three kinds of
    // answer add up to the events: 5 + 3 + 1 = 9.
    const EndpointSecurityBridge::Counters later{
        .events = 9, .answeredByHandler = 5, .answeredByReuse = 3, .answeredByBudget = 1, .allowedByBudget = 1,
        .replyErrors = 2};
    {
        std::lock_guard guard(h.monitor->lock);
        h.monitor->counters = later;
    }
    // The monitor's figures have changed but no time has passed, so the coordinator still shows
    // the old ones.
    EXPECT_EQ(c->kernelAuthorizationCounters.get(), first);
    h.queue->advance(ProtectionCoordinator::kernelCountersRefreshIntervalSeconds);
    EXPECT_EQ(c->kernelAuthorizationCounters.get(), later) << "published after the next refresh";
    EXPECT_EQ(published.size(), 2u);

    c->stopMonitoring();
    EXPECT_EQ(c->kernelAuthorizationCounters.get(), EndpointSecurityBridge::Counters{});
    EXPECT_EQ(h.queue->pendingTimers(), 0u) << "no refresh is left armed";
    // Well past a refresh interval: one that survived the stop would bring the monitor's 9 events
    // back.
    h.queue->advance(5);
    EXPECT_EQ(c->kernelAuthorizationCounters.get(), EndpointSecurityBridge::Counters{});

    // A status that is not active publishes nothing, however the monitor counts.
    {
        std::lock_guard guard(h.monitor->lock);
        h.monitor->status = EndpointSecurityStatus::rootPrivilegesRequired();
    }
    c->startMonitoring();
    h.queue->advance(5);
    EXPECT_EQ(c->endpointSecurityStatus.get(), EndpointSecurityStatus::rootPrivilegesRequired());
    EXPECT_EQ(c->kernelAuthorizationCounters.get(), EndpointSecurityBridge::Counters{});
    // The three are the first figures, the later ones and the zeros of the stop; the start without
    // an active status added none.
    EXPECT_EQ(published.size(), 3u) << "only the stop's zeros since";
}

TEST_F(FixedStatusMonitor, AReleasedCoordinatorCopiesNothing) {
    auto c = h.make(/*autoStartMonitoring=*/true);
    h.monitor->fullDiskAccess = true;
    // Released while the status copy of its start is still due, so the timer fires with no
    // coordinator left to write to.
    c.reset();
    h.queue->advance(1);  // would crash on a dangling coordinator
    EXPECT_EQ(h.monitor->starts, 1);
}

TEST_F(FixedStatusMonitor, StartingInDisabledModeStopsTheMonitorAndLeavesHeldProcessesHeld) {
    auto c = h.make(/*autoStartMonitoring=*/true);
    h.monitor->onDetection(testing::actor(600), h.home + "/.ssh/id_ed25519", "reads", "VNode/libproc", false,
                           std::nullopt, std::nullopt);
    // The detection takes effect on the main queue; before this the event is not yet relied on to
    // be pending.
    h.queue->drain();
    ASSERT_EQ(c->pendingHeldEvents.get().size(), 1u);

    // Sets the published value directly, so it is startMonitoring that has to notice the mode and
    // stop the monitor instead of starting it.
    c->globalMode.set(VaultProtectionMode::disabled);
    c->startMonitoring();
    EXPECT_EQ(h.monitor->stops, 1);
    EXPECT_EQ(c->endpointSecurityStatus.get(), EndpointSecurityStatus::disabled());
    EXPECT_EQ(c->pendingHeldEvents.get().size(), 1u);
    EXPECT_TRUE(h.interceptor->resumed.empty());
    EXPECT_EQ(h.interceptor->daemonRecoveries, 2) << "system processes are recovered on every start";
    // Runs past the status copy delay to show that no start follows late.
    h.queue->advance(1);
    EXPECT_EQ(h.monitor->starts, 1);
}

TEST_F(FixedStatusMonitor, StopReleasesEveryHeldProcessOnceAndClearsTheHeldState) {
    auto c = h.make(/*autoStartMonitoring=*/true, /*underTests=*/false);
    EXPECT_TRUE(c->isLogMaintenanceArmed());
    for (int32_t pid : {600, 601, 602})
        h.monitor->onDetection(testing::actor(pid), h.home + "/.ssh/id_ed25519", "reads", "VNode/libproc", false,
                               std::nullopt, std::nullopt);
    h.queue->drain();
    ASSERT_EQ(c->pendingHeldEvents.get().size(), 3u);
    auto log = c->accessLog.get();
    // Clears the flag in the log only. The stop still resumes all three processes, so it goes by
    // the pending list and not by this flag.
    log.edit(2, [](AccessEvent& e) { e.isProcessCurrentlyHeld = false; });  // one already settled elsewhere
    c->accessLog.set(log);
    // Called for its side effect: it leaves a cooldown entry for the stop to clear, without which
    // the zero count below would prove nothing.
    c->snapshotBox()->shouldSuppressVerifiedOwnerLog("/usr/bin/ssh", h.home + "/.ssh/id_ed25519", h.clock->now());

    int pendingPublications = 0;
    c->pendingHeldEvents.subscribe([&](const auto&) { ++pendingPublications; });
    pendingPublications = 0;
    c->stopMonitoring();
    EXPECT_EQ(h.monitor->stops, 1);
    EXPECT_EQ(h.interceptor->resumed, (std::vector<int32_t>{600, 601, 602}));
    // Three events leave the list in one publication, so subscribers never see it partly emptied.
    EXPECT_EQ(pendingPublications, 1);
    EXPECT_TRUE(c->pendingHeldEvents.get().empty());
    for (const auto& e : c->accessLog.get()) {
        EXPECT_FALSE(e.isProcessCurrentlyHeld);
        EXPECT_EQ(e.verdict, AccessVerdict::held) << "the verdicts stay";
    }
    EXPECT_EQ(c->snapshotBox()->ownerLogCooldownCount(), 0u);
    EXPECT_EQ(c->endpointSecurityStatus.get(), EndpointSecurityStatus::disabled());
    EXPECT_FALSE(c->isLogMaintenanceArmed());
    EXPECT_TRUE(h.session->wake.empty());
    EXPECT_TRUE(h.session->activation.empty());

    // Nothing running: still disabled, nothing resumed.
    c->stopMonitoring();
    // Still the three from the first stop: a process is not resumed a second time.
    EXPECT_EQ(h.interceptor->resumed.size(), 3u);
    EXPECT_EQ(c->endpointSecurityStatus.get(), EndpointSecurityStatus::disabled());
}

TEST_F(FixedStatusMonitor, AStopReportsBackOnceTheMonitorHasStoppedAndAStartMeanwhileComesAfterIt) {
    auto c = h.make(/*autoStartMonitoring=*/true);
    for (int32_t pid : {600, 601})
        h.monitor->onDetection(testing::actor(pid), h.home + "/.ssh/id_ed25519", "reads", "VNode/libproc", false,
                               std::nullopt, std::nullopt);
    h.monitor->publish(EndpointSecurityStatus::activeKernelAuth());
    h.queue->drain();
    ASSERT_EQ(c->pendingHeldEvents.get().size(), 2u);
    ASSERT_EQ(c->endpointSecurityStatus.get(), EndpointSecurityStatus::activeKernelAuth());

    // Holds the monitor's report back until deliverStopReports, which opens the gap between asking
    // for a stop and its completion.
    h.monitor->keepStopReports = true;
    int reports = 0;
    c->stopMonitoring([&] { ++reports; });
    // Returned before the monitor stopped: shown as going down, the held still held.
    EXPECT_TRUE(c->isStoppingMonitoring());
    EXPECT_EQ(c->endpointSecurityStatus.get(), EndpointSecurityStatus::disabled());
    EXPECT_TRUE(h.interceptor->resumed.empty());
    EXPECT_EQ(c->pendingHeldEvents.get().size(), 2u);
    // The run being stopped still publishes: it is not shown as running again.
    h.monitor->publish(EndpointSecurityStatus::activeKernelAuth());
    // Gives the late status every chance to arrive; it has to be ignored while the stop is under
    // way.
    h.queue->advance(1);
    EXPECT_EQ(c->endpointSecurityStatus.get(), EndpointSecurityStatus::disabled());
    // A start meanwhile goes to the monitor, whose queue runs it after the stop.
    c->startMonitoring();
    EXPECT_EQ(h.monitor->starts, 2);
    EXPECT_EQ(reports, 0);

    // Runs the kept report on this thread. The processes are resumed inside it, without waiting
    // for the main queue; the callback and the cleared pending list are checked only after the
    // drain.
    h.monitor->deliverStopReports();
    EXPECT_EQ(h.interceptor->resumed, (std::vector<int32_t>{600, 601})) << "let go on the monitor's thread";
    EXPECT_EQ(reports, 0) << "reported on the main queue";
    h.queue->drain();
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(c->isStoppingMonitoring());
    EXPECT_TRUE(c->pendingHeldEvents.get().empty());
    for (const auto& e : c->accessLog.get()) EXPECT_FALSE(e.isProcessCurrentlyHeld);
    // The new run's status shows again.
    h.monitor->publish(EndpointSecurityStatus::activeKernelAuth());
    // The same status was ignored above; it counts now because the stop has completed and a newer
    // start stands.
    h.queue->drain();
    EXPECT_EQ(c->endpointSecurityStatus.get(), EndpointSecurityStatus::activeKernelAuth());
}

TEST_F(FixedStatusMonitor, StopsUnderWayReportBackTogetherOnceTheLastHasStopped) {
    auto c = h.make(/*autoStartMonitoring=*/true);
    h.monitor->keepStopReports = true;
    std::vector<int> reports;
    c->stopMonitoring([&] { reports.push_back(1); });
    c->stopMonitoring([&] { reports.push_back(2); });
    // Taken out of the monitor so that each report can be delivered by itself.
    std::vector<FileAccessMonitoring::StopReport> kept = std::move(h.monitor->keptStopReports);
    ASSERT_EQ(kept.size(), 2u);
    kept[0]();
    h.queue->drain();
    // Even the first stop's own callback waits, since another stop is still under way.
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(c->isStoppingMonitoring());
    kept[1]();
    h.queue->drain();
    EXPECT_EQ(reports, (std::vector<int>{1, 2}));
    EXPECT_FALSE(c->isStoppingMonitoring());
}

TEST_F(FixedStatusMonitor, UnidentifiedOpensPassOnlyWhereNothingWouldBeStopped) {
    auto c = h.make(/*autoStartMonitoring=*/true);
    c->setVaultMode("shell.ssh", VaultProtectionMode::strictStop);
    // Copied once and asked again after each mode change, so the rule has to look up the current
    // modes and not those of the moment it was handed over.
    const auto rule = h.monitor->allowUnidentifiedProtectedOpen;
    const std::string key = h.home + "/.ssh/id_ed25519";
    EXPECT_FALSE(rule(key));
    EXPECT_TRUE(rule(h.home + "/Documents/letter.txt"));
    // The vault is still on strictStop here; the global mode alone turns the answer.
    c->globalMode.set(VaultProtectionMode::watchOnly);
    EXPECT_TRUE(rule(key));
    c->globalMode.set(VaultProtectionMode::armedHold);
    c->setVaultMode("shell.ssh", VaultProtectionMode::disabled);
    EXPECT_TRUE(rule(key));
    c->globalMode.set(VaultProtectionMode::disabled);
    // The reverse of the case before: the vault would hold, and only the disabled global mode lets
    // the open pass.
    c->setVaultMode("shell.ssh", VaultProtectionMode::armedHold);
    EXPECT_TRUE(rule(key));
    // Runs anything the rule might have posted, so that an empty log means no event and not one
    // still queued.
    h.queue->drain();
    EXPECT_TRUE(c->accessLog.get().empty()) << "the rule raises no event";
}

}  // namespace
}  // namespace qb
