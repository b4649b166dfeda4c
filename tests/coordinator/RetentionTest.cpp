/*
 * Checks how the access log is kept within bounds: by age, by count, on intake, when the limit
 * changes, on clearing, and by the half-hourly timer and the wake handler. The tests fill the
 * coordinator's log with events that each have their own pid, set off one trigger and compare the
 * pids that survive, so an expected list fixes both which events stay and their order. Delayed
 * work sits on the harness queue and runs only when a test advances or drains it. Held events are
 * exempt from age, count and clearing alike, but they do take up room within the limit.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "coordinator/CoordinatorHarness.h"

namespace qb {
namespace {

using testing::CoordinatorHarness;
using testing::event;
using testing::EventSpec;
using testing::rule;

// Events newest first, `age` seconds old, with the given indices marked held.
std::vector<AccessEvent> logOf(size_t count, Date now, double age, std::set<size_t> held = {}) {
    // Event i gets pid 2000 + i and is i milliseconds older than the first, so a pid in an
    // expected list gives the event's index: 2007 is index 7.
    std::vector<AccessEvent> log;
    for (size_t i = 0; i < count; ++i) {
        EventSpec s;
        s.pid = static_cast<int32_t>(2000 + i);
        s.timestamp = now.adding(-age - static_cast<double>(i) * 0.001);
        s.held = held.contains(i);
        // Flag and verdict agree, so an entry looks held whichever of the two is consulted.
        s.verdict = s.held ? AccessVerdict::held : AccessVerdict::allowed;
        log.push_back(event(s));
    }
    return log;
}

std::vector<int32_t> pids(const std::vector<AccessEvent>& log) {
    std::vector<int32_t> out;
    for (const auto& e : log) out.push_back(e.actor.pid);
    return out;
}

// Half-open: range(2000, 2010) gives the ten pids 2000 to 2009, and a range whose end is not above
// its start is empty.
std::vector<int32_t> range(int32_t from, int32_t to) {
    std::vector<int32_t> out;
    for (int32_t p = from; p < to; ++p) out.push_back(p);
    return out;
}

// The left list is taken by value, so the append changes a copy. It lets a case write a survivor
// list with a gap in the middle.
std::vector<int32_t> operator+(std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RetentionTest, PruningByAgeAndCount) {
    // 345600 seconds, well past the cutoff of 259200 seconds (three days).
    const double fourDays = 4 * 86400;
    struct Case {
        const char* what;
        size_t count;
        double age;
        std::set<size_t> held;
        int64_t limit;
        std::vector<int32_t> expected;
    };
    // Held events use up places first. With 15 events, a limit of 10 and the last five held, only
    // five places are left for the others, so 2000 to 2004 stay beside 2010 to 2014. With 12 held
    // the log stays at 12, above its limit. A limit of 3 acts as 10, the smallest the coordinator
    // accepts.
    const std::vector<Case> cases = {
        {"all four days old", 12, fourDays, {}, 500, {}},
        {"old but two held", 12, fourDays, {3, 7}, 500, {2003, 2007}},
        {"15 fresh over a limit of 10", 15, 0, {}, 10, range(2000, 2010)},
        {"the last five held", 15, 0, {10, 11, 12, 13, 14}, 10, range(2000, 2005) + range(2010, 2015)},
        {"12 fresh, all held", 12, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 10, range(2000, 2012)},
        {"a limit below the floor", 15, 0, {}, 3, range(2000, 2010)},
    };
    for (const auto& c : cases) {
        CoordinatorHarness h;
        auto co = h.make();
        const Date now = h.clock->now();
        // The limit goes in before the log is filled, because setting it prunes too. That leaves
        // the call below as the one pruning that can shape the result.
        co->maxAccessLogEvents.set(c.limit);
        co->accessLog.set(logOf(c.count, now, c.age, c.held));
        co->pruneAccessLog(now);
        EXPECT_EQ(pids(co->accessLog.get()), c.expected) << c.what;
    }
}

TEST(RetentionTest, TheCutoffIsStrict) {
    CoordinatorHarness h;
    auto co = h.make();
    const Date now = h.clock->now();
    EventSpec exact;
    exact.pid = 1;
    // Exactly three days old, which still stays. The second event is one second older and goes.
    exact.timestamp = now.adding(-259200);
    EventSpec older = exact;
    older.pid = 2;
    older.timestamp = now.adding(-259201);
    co->accessLog.set({event(exact), event(older)});
    co->pruneAccessLog(now);
    EXPECT_EQ(pids(co->accessLog.get()), (std::vector<int32_t>{1}));
}

TEST(RetentionTest, NothingToDropPublishesNothing) {
    CoordinatorHarness h;
    auto co = h.make();
    co->accessLog.set(logOf(5, h.clock->now(), 0));
    int publications = 0;
    // Subscribing delivers the current log at once, so the count is already 1 before the prune,
    // and a publication by the prune would make it 2.
    co->accessLog.subscribe([&](const auto&) { ++publications; });
    co->pruneAccessLog(h.clock->now());
    EXPECT_EQ(publications, 1) << "only the subscription's first delivery";
}

TEST(RetentionTest, IntakeKeepsTheLogAtItsLimit) {
    CoordinatorHarness h;
    auto co = h.make();
    co->maxAccessLogEvents.set(10);
    for (int i = 0; i < 25; ++i) {
        EventSpec s;
        s.pid = 3000 + i;
        s.timestamp = h.clock->now();
        co->ingestDetectedEvent(event(s), std::nullopt);
    }
    // Of the pids 3000 to 3024 the last ten to arrive remain. New events go in at the front, so
    // the log reads 3024 down to 3015 and the ascending range has to be reversed.
    std::vector<int32_t> newestFirst = range(3015, 3025);
    std::reverse(newestFirst.begin(), newestFirst.end());
    EXPECT_EQ(pids(co->accessLog.get()), newestFirst);
}

TEST(RetentionTest, ChangingTheLimitRaisesItToTheFloorPrunesAndSaves) {
    CoordinatorHarness h;
    auto co = h.make();
    // Indices 250 and 499 are held and lie beyond both limits tried here. At a limit of 10 they
    // leave room for eight others, at 200 for 198, so the totals are exactly 10 and 200.
    co->accessLog.set(logOf(500, h.clock->now(), 0, {250, 499}));
    co->maxAccessLogEvents.set(5);
    EXPECT_EQ(co->maxAccessLogEvents.get(), 10);
    EXPECT_EQ(h.savedConfig()["maxAccessLogEvents"], 10);
    EXPECT_EQ(co->accessLog.get().size(), 10u);
    // Filled again because the first change of the limit cut the log to ten entries.
    co->accessLog.set(logOf(500, h.clock->now(), 0, {250, 499}));
    co->maxAccessLogEvents.set(200);
    EXPECT_EQ(co->accessLog.get().size(), 200u);
    EXPECT_EQ(co->accessLog.get().back().actor.pid, 2499) << "held events beyond the limit stay";
    EXPECT_EQ(h.savedConfig()["maxAccessLogEvents"], 200);
}

TEST(RetentionTest, ClearingKeepsHeldEventsAndForgetsTheCooldown) {
    CoordinatorHarness h;
    auto co = h.make();
    co->accessLog.set(logOf(21, h.clock->now(), 0, {7}));
    // The answer is ignored: the call is made to leave a cooldown entry that clearing has to drop.
    co->snapshotBox()->shouldSuppressVerifiedOwnerLog("/usr/bin/ssh", "/home/ada/.ssh/id_rsa", h.clock->now());
    // Compared before and after rather than expected to be false, since the setup itself may have
    // written the file.
    const bool savedBefore = h.configExists();
    co->clearAccessLog();
    EXPECT_EQ(pids(co->accessLog.get()), (std::vector<int32_t>{2007}));
    EXPECT_EQ(co->snapshotBox()->ownerLogCooldownCount(), 0u);
    EXPECT_EQ(h.configExists(), savedBefore) << "clearing saves nothing";
}

// The harness is a member of the fixture, so its queue, session and monitor outlive the
// coordinator a test creates or releases.
class MaintenanceTest : public ::testing::Test {
protected:
    // Monitoring started at launch and no test flag: the background schedule is allowed.
    std::shared_ptr<ProtectionCoordinator> make() { return h.make(/*autoStartMonitoring=*/true, /*underTests=*/false); }
    CoordinatorHarness h;
};

TEST_F(MaintenanceTest, UnderTestsOrWithoutMonitoringNothingIsArmed) {
    // Each pair fails one condition: the first starts monitoring but carries the test flag, the
    // second has no flag but no monitoring either. One missing condition is enough to keep the
    // schedule off.
    for (auto [autoStart, underTests] : {std::pair{true, true}, {false, false}}) {
        CoordinatorHarness fresh;
        auto co = fresh.make(autoStart, underTests);
        EXPECT_FALSE(co->allowBackgroundUpdateSchedule());
        EXPECT_FALSE(co->isLogMaintenanceArmed());
        EXPECT_TRUE(fresh.session->wake.empty());
        EXPECT_TRUE(fresh.session->activation.empty());
        // Only the status copy of a monitoring start.
        EXPECT_EQ(fresh.queue->pendingTimers(), autoStart ? 1u : 0u);
        // Two hours are four maintenance periods, so a timer armed by mistake would show up in the
        // counts below.
        fresh.queue->advance(7200);
        EXPECT_EQ(fresh.monitor->probes, 1) << "only the start-up's posture refresh probes";
        EXPECT_EQ(fresh.monitor->starts, autoStart ? 1 : 0);
    }
}

TEST_F(MaintenanceTest, ArmedOnceWithOneObserverOfEachKind) {
    auto co = make();
    // The start has already armed the maintenance. A further call may add its own delayed probe,
    // but no second timer or observer.
    co->configureLogRetentionMaintenance();
    EXPECT_TRUE(co->isLogMaintenanceArmed());
    EXPECT_EQ(h.session->wake.size(), 1u);
    EXPECT_EQ(h.session->activation.size(), 1u);
    // Three delayed probes (one per call: the start's, the start-up's, this one), the status
    // copy, one maintenance timer and the periodic update check.
    EXPECT_EQ(h.queue->pendingTimers(), 6u);
    // Late enough for the three delayed probes and the status copy to have run, which leaves the
    // two lasting timers: 6 - 4 = 2.
    h.queue->advance(2.5);
    EXPECT_EQ(h.monitor->probes, 3 + 1) << "and the start-up's posture refresh";
    EXPECT_EQ(h.queue->pendingTimers(), 2u);
}

TEST_F(MaintenanceTest, EveryThirtyMinutesTheLogIsPrunedAndExpiredRulesPurged) {
    auto co = make();
    const Date start = h.clock->now();
    const TrustRule expiring = rule(std::nullopt, start.adding(1000));
    const TrustRule lasting = rule();
    co->trustRules.set({expiring, lasting});
    // The events start 257500 seconds old and pass the cutoff after 1700 seconds; the rule expires
    // after 1000. At 1799 seconds both are overdue yet still present, because removal waits for
    // the timer at 1800.
    co->accessLog.set(logOf(3, start, 259200 - 1700));
    h.queue->advance(1799);
    EXPECT_EQ(co->trustRules.get().size(), 2u);
    EXPECT_EQ(co->accessLog.get().size(), 3u);
    h.queue->advance(1);
    EXPECT_EQ(co->trustRules.get(), (std::vector<TrustRule>{lasting}));
    EXPECT_TRUE(co->accessLog.get().empty());

    // 258200 seconds old now and 260000 at the next firing, so they go only if the timer fires a
    // second time.
    co->accessLog.set(logOf(2, h.clock->now(), 259200 - 1000));
    h.queue->advance(1800);
    EXPECT_TRUE(co->accessLog.get().empty()) << "the timer repeats";
}

TEST_F(MaintenanceTest, WakePrunesAndPurgesActivationOnlyProbes) {
    auto co = make();
    h.queue->advance(3);  // the start-up probe
    const int probesAfterStart = h.monitor->probes;
    co->trustRules.set({rule(0), rule()});
    // Both events are past the cutoff and one of the rules is due for purging, so unchanged sizes
    // after the activation show that it removes nothing.
    co->accessLog.set(logOf(2, h.clock->now(), 300000));

    h.session->fireActivation();
    h.queue->drain();
    EXPECT_EQ(h.monitor->probes, probesAfterStart + 1);
    EXPECT_EQ(co->trustRules.get().size(), 2u);
    EXPECT_EQ(co->accessLog.get().size(), 2u);

    h.session->fireWake();
    EXPECT_EQ(co->trustRules.get().size(), 2u) << "the wake's work runs as a main-queue task";
    h.queue->drain();
    EXPECT_EQ(co->trustRules.get().size(), 1u);
    EXPECT_TRUE(co->accessLog.get().empty());
    EXPECT_EQ(h.monitor->probes, probesAfterStart + 1);
}

TEST_F(MaintenanceTest, AGrantedProbeRederivesWatchedPathsARevokedOneOnlyClearsTheFlag) {
    auto co = make();
    h.queue->advance(3);
    EXPECT_FALSE(co->hasFullDiskAccess.get());
    // A baseline, so that updates sent during the start do not count.
    const size_t updates = h.monitor->updates.size();

    h.monitor->fullDiskAccess = true;
    h.session->fireActivation();
    h.queue->drain();
    EXPECT_TRUE(co->hasFullDiskAccess.get());
    ASSERT_EQ(h.monitor->updates.size(), updates + 1);
    EXPECT_EQ(h.monitor->updates.back().vaults, co->vaults.get());

    h.session->fireActivation();
    h.queue->drain();
    EXPECT_EQ(h.monitor->updates.size(), updates + 1) << "an unchanged answer does nothing";

    h.monitor->fullDiskAccess = false;
    h.session->fireActivation();
    h.queue->drain();
    EXPECT_FALSE(co->hasFullDiskAccess.get());
    EXPECT_EQ(h.monitor->updates.size(), updates + 1);

    // The revocation just before makes the next grant a real change again. The flag still follows
    // it, but with protection disabled no watched paths are sent.
    co->globalMode.set(VaultProtectionMode::disabled);
    h.monitor->fullDiskAccess = true;
    h.session->fireActivation();
    h.queue->drain();
    EXPECT_TRUE(co->hasFullDiskAccess.get());
    EXPECT_EQ(h.monitor->updates.size(), updates + 1) << "nothing to re-derive while disabled";
}

TEST_F(MaintenanceTest, AReleasedCoordinatorsTimersAndObserversDoNothing) {
    auto co = make();
    // Expiry right after the reset shows that no timer or observer holds a strong reference, which
    // would keep the coordinator alive and working.
    std::weak_ptr<ProtectionCoordinator> weak = co;
    co.reset();
    EXPECT_TRUE(weak.expired());
    h.session->fireWake();
    h.session->fireActivation();
    h.queue->advance(3600);
    EXPECT_EQ(h.monitor->probes, 1) << "only the start-up's posture refresh, before the release";
}

}  // namespace
}  // namespace qb
