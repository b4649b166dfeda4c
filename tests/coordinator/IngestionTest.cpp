/*
 * Feeds synthetic access events to a protection coordinator and checks what each one does to the
 * access log, the pending list, the critical alerts and the trust rules. An event enters through
 * ingestDetectedEvent, which may drop it as a duplicate, log it at the front, raise an alert or
 * list it as pending. A later updateEventState settles what is pending for a process. Rule uses
 * are kept in the coordinator's list, in the engine's snapshot box and in the saved configuration,
 * so the rule tests compare these copies. The harness supplies the clock, and event times come
 * from it rather than from the system.
 */
#include <gtest/gtest.h>

#include "coordinator/CoordinatorHarness.h"

namespace qb {
namespace {

using testing::CoordinatorHarness;
using testing::event;
using testing::EventSpec;
using testing::rule;

// GoogleTest builds a new fixture for each test, so log, rules and alerts start afresh. Tests that
// loop over cases needing an empty log make their own harness instead of using this coordinator.
class IngestionTest : public ::testing::Test {
protected:
    void SetUp() override {
        coordinator = h.make();
        // Records the ids in the order the alerts fire, so a test can count them. The callback
        // writes into the fixture through `this`.
        coordinator->onCriticalAlert = [this](const AccessEvent& e) { alerts.push_back(e.id); };
    }
    Date now() const { return h.clock->now(); }
    EventSpec spec() const {
        EventSpec s;
        s.timestamp = now();
        return s;
    }
    // Sets both the held verdict and the held flag, because intake treats them separately: the
    // verdict alone raises an alert, but the event becomes pending only with the flag as well.
    AccessEvent heldEvent(int32_t pid, std::string vault = "shell.ssh") const {
        EventSpec s = spec();
        s.pid = pid;
        s.vaultID = std::move(vault);
        s.verdict = AccessVerdict::held;
        s.held = true;
        return event(s);
    }

    // Declared before the coordinator made from it, so it is destroyed after the fixture's
    // reference to that coordinator is released.
    CoordinatorHarness h;
    std::shared_ptr<ProtectionCoordinator> coordinator;
    std::vector<Uuid> alerts;
};

TEST_F(IngestionTest, HeldEventsOnePendingPerProcessAndVault) {
    const AccessEvent first = heldEvent(500);
    coordinator->ingestDetectedEvent(first, std::nullopt);
    coordinator->ingestDetectedEvent(heldEvent(500), std::nullopt);  // same process and vault: dropped
    coordinator->ingestDetectedEvent(heldEvent(500, "shell.gnupg"), std::nullopt);
    // Three events went in, but the repeat for process 500 and shell.ssh left no trace: two log
    // entries, two pending events and two alerts.
    EXPECT_EQ(coordinator->accessLog.get().size(), 2u);
    ASSERT_EQ(coordinator->pendingHeldEvents.get().size(), 2u);
    EXPECT_EQ(coordinator->pendingHeldEvents.get()[0].vaultID, "shell.gnupg") << "newest first";
    EXPECT_EQ(alerts.size(), 2u);
    EXPECT_EQ(coordinator->lastHighlightedVaultID.get(), "shell.gnupg");

    // Names only the shell.ssh event, yet the shell.gnupg one leaves the pending list too, since
    // settling goes by process id.
    coordinator->updateEventState(first.id, 500, AccessVerdict::allowed, "Allowed (Allow Once) — process resumed (SIGCONT)");
    EXPECT_TRUE(coordinator->pendingHeldEvents.get().empty()) << "a verdict settles every pending event of the process";
    // Same process, vault and clock reading as the first event, so it is the pending entry that
    // blocks a repeat, not the time between them.
    coordinator->ingestDetectedEvent(heldEvent(500), std::nullopt);
    EXPECT_EQ(coordinator->pendingHeldEvents.get().size(), 1u) << "taken in again once resolved";
}

TEST_F(IngestionTest, PendingOnlyWhileTheProcessIsHeld) {
    // `pending` and `alert` are separate expectations because a critical event can raise an alert
    // with no process left to decide about.
    struct Case {
        const char* what;
        AccessVerdict verdict;
        bool held;
        std::optional<std::string> note;
        bool pending;
        bool alert;
    };
    // Held and stopped verdicts alert, watched and allowed ones don't. "hold failed" sets the two
    // columns apart: its verdict is held but its flag is false, so it alerts without being listed.
    const std::vector<Case> cases = {
        {"frozen", AccessVerdict::held, true, std::nullopt, true, true},
        {"hold failed", AccessVerdict::held, false, std::nullopt, false, true},
        {"refused kernel open", AccessVerdict::stopped, false, "Open denied at fanotify kernel gate", false, true},
        {"killed", AccessVerdict::stopped, false, std::nullopt, false, true},
        {"watched", AccessVerdict::watched, false, std::nullopt, false, false},
        {"allowed", AccessVerdict::allowed, false, std::nullopt, false, false},
    };
    int32_t pid = 600;
    for (const auto& c : cases) {
        // The coordinator is shared by the cases, so earlier alerts are cleared to leave a count
        // of 0 or 1 for this event.
        alerts.clear();
        EventSpec s = spec();
        // Runs from 601 to 606, giving each case its own process so that none can be dropped as a
        // duplicate of an earlier one.
        s.pid = ++pid;
        s.verdict = c.verdict;
        s.held = c.held;
        s.note = c.note;
        const AccessEvent e = event(s);
        coordinator->ingestDetectedEvent(e, std::nullopt);
        const auto& pending = coordinator->pendingHeldEvents.get();
        const bool listed = std::any_of(pending.begin(), pending.end(), [&](auto& p) { return p.id == e.id; });
        EXPECT_EQ(listed, c.pending) << c.what;
        EXPECT_EQ(alerts.size(), c.alert ? 1u : 0u) << c.what;
        EXPECT_EQ(coordinator->accessLog.get().front().id, e.id) << c.what;
    }
}

TEST_F(IngestionTest, ALoggedEventSharesTheLogItJoinsAndThePendingList) {
    // Ten different process ids keep these events from being dropped as duplicates of one another.
    for (int32_t pid = 700; pid < 710; ++pid) {
        EventSpec s = spec();
        s.pid = pid;
        coordinator->ingestDetectedEvent(event(s), std::nullopt);
    }
    // A copy of the list taken before the next intake. Its entries are compared by address below,
    // which tells sharing apart from equal copies.
    const AccessEventList before = coordinator->accessLog.get();
    const AccessEvent held = heldEvent(800);
    coordinator->ingestDetectedEvent(held, std::nullopt);

    const auto& log = coordinator->accessLog.get();
    ASSERT_EQ(log.size(), before.size() + 1);
    // The new event goes in at index 0, so the entry that was at i is now at i + 1.
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(log.shared(i + 1).get(), before.shared(i).get()) << "the old entries are not copied";
    ASSERT_EQ(coordinator->pendingHeldEvents.get().size(), 1u);
    EXPECT_EQ(coordinator->pendingHeldEvents.get().shared(0).get(), log.shared(0).get())
        << "the pending alert is the logged event";

    // Copied before the verdict arrives, to show that settling replaces the entry in the current
    // log rather than changing the event both lists share.
    const AccessEventList unsettled = log;
    coordinator->updateEventState(held.id, 800, AccessVerdict::stopped, "Denied & terminated (SIGKILL)");
    EXPECT_EQ(coordinator->accessLog.get()[0].verdict, AccessVerdict::stopped);
    EXPECT_EQ(unsettled[0].verdict, AccessVerdict::held) << "an earlier value of the log keeps its events";
    // Index 1 was not touched by the verdict, so both lists must still point at the same object
    // there.
    EXPECT_EQ(coordinator->accessLog.get().shared(1).get(), unsettled.shared(1).get());
}

// A stopped event is logged and alerted but has nobody waiting for a decision, so the alerts reach
// two while the pending list stays at one.
TEST_F(IngestionTest, AStoppedEventBesideAPendingOneRaisesASecondAlert) {
    coordinator->ingestDetectedEvent(heldEvent(500), std::nullopt);
    EventSpec s = spec();
    s.verdict = AccessVerdict::stopped;
    coordinator->ingestDetectedEvent(event(s), std::nullopt);
    EXPECT_EQ(coordinator->pendingHeldEvents.get().size(), 1u);
    EXPECT_EQ(alerts.size(), 2u);
}

TEST_F(IngestionTest, AllowedDuplicatesWithinThreeSecondsAmongTheSixteenNewest) {
    struct Case {
        const char* what;
        double secondsLater;
        // Runs after `next` has been copied from `logged` and given its time, so each lambda
        // states just the difference under test.
        std::function<void(EventSpec& logged, EventSpec& next)> vary;
        bool dropped;
    };
    // The time window works in both directions and excludes its limit: 2.9 s and -2.9 s are
    // dropped, 3.0 s is kept. Within it, process, vault and path must match, and both events must
    // be allowed and carry no note.
    const std::vector<Case> cases = {
        {"2.9 s later", 2.9, [](EventSpec&, EventSpec&) {}, true},
        {"exactly 3 s later", 3.0, [](EventSpec&, EventSpec&) {}, false},
        {"2.9 s earlier", -2.9, [](EventSpec&, EventSpec&) {}, true},
        {"another process", 1, [](EventSpec&, EventSpec& n) { n.pid = 501; }, false},
        {"another vault", 1, [](EventSpec&, EventSpec& n) { n.vaultID = "shell.gnupg"; }, false},
        {"another path", 1, [](EventSpec&, EventSpec& n) { n.path = "/home/ada/.ssh/id_rsa"; }, false},
        {"a segment of the same store", 1,
         [](EventSpec& l, EventSpec& n) {
             // Files in one leveldb folder count as the same path, so 000003.log followed by
             // 000007.ldb leaves one entry.
             l.path = "/home/ada/.config/chromium/Default/Local Storage/leveldb/000003.log";
             n.path = "/home/ada/.config/chromium/Default/Local Storage/leveldb/000007.ldb";
         },
         true},
        {"logged by the command-line guard", 1,
         [](EventSpec& l, EventSpec& n) {
             // The paths differ here, yet the event is dropped: when either side comes from the
             // CLI Guard layer, the path does not have to match.
             l.layer = "CLI Guard";
             n.path = "/usr/bin/sqlite3";
         },
         true},
        {"new one from the command-line guard", 1,
         [](EventSpec&, EventSpec& n) {
             n.layer = "CLI Guard";
             n.path = "/usr/bin/sqlite3";
         },
         true},
        {"logged one carries a note", 1, [](EventSpec& l, EventSpec&) { l.note = "Allowed (Always) — rule added"; }, false},
        {"new one carries a note", 1, [](EventSpec&, EventSpec& n) { n.note = "note"; }, false},
        {"logged one watched", 1, [](EventSpec& l, EventSpec&) { l.verdict = AccessVerdict::watched; }, false},
        {"new one watched", 1, [](EventSpec&, EventSpec& n) { n.verdict = AccessVerdict::watched; }, false},
        {"new one stopped", 1, [](EventSpec&, EventSpec& n) { n.verdict = AccessVerdict::stopped; }, false},
    };
    for (const auto& c : cases) {
        // A new harness per case, so the log holds nothing but this pair and its size tells
        // whether the second event was dropped.
        CoordinatorHarness fresh;
        auto co = fresh.make();
        EventSpec logged;
        logged.timestamp = fresh.clock->now();
        EventSpec next = logged;
        next.timestamp = logged.timestamp.adding(c.secondsLater);
        c.vary(logged, next);
        co->ingestDetectedEvent(event(logged), std::nullopt);
        co->ingestDetectedEvent(event(next), std::nullopt);
        EXPECT_EQ(co->accessLog.get().size(), c.dropped ? 1u : 2u) << c.what;
    }
}

TEST_F(IngestionTest, OnlyTheSixteenNewestEntriesCount) {
    // With 15 events in between, the original is the 16th newest and the repeat is dropped: 1 + 15
    // = 16 entries. With 16 it is the 17th, out of reach, and the repeat is logged: 1 + 16 + 1 =
    // 18.
    for (int extra : {15, 16}) {
        CoordinatorHarness fresh;
        auto co = fresh.make();
        EventSpec original;
        original.timestamp = fresh.clock->now();
        co->ingestDetectedEvent(event(original), std::nullopt);
        for (int i = 0; i < extra; ++i) {
            EventSpec other = original;
            // A process id of its own keeps each filler from being dropped, which would leave the
            // original nearer the front than intended.
            other.pid = 1000 + i;
            co->ingestDetectedEvent(event(other), std::nullopt);
        }
        co->ingestDetectedEvent(event(original), std::nullopt);
        EXPECT_EQ(co->accessLog.get().size(), static_cast<size_t>(extra) + (extra == 15 ? 1 : 2))
            << "the original is entry " << extra + 1;
    }
}

TEST_F(IngestionTest, TheMatchedRuleSpendsAUseInTheListAndTheFileEvenForADuplicate) {
    const TrustRule once = rule(1);
    const TrustRule thrice = rule(3);
    const TrustRule unlimited = rule();
    coordinator->trustRules.set({once, thrice, unlimited});

    EventSpec s = spec();
    // The use is charged before or regardless of the duplicate check: `thrice` goes from 3 to 2,
    // `once` from 1 to 0 and out of the list, and `unlimited` stays as it is.
    coordinator->ingestDetectedEvent(event(s), thrice.id);
    coordinator->ingestDetectedEvent(event(s), once.id);  // a duplicate: dropped, use still spent
    coordinator->ingestDetectedEvent(event(s), unlimited.id);
    // An id that matches no rule is accepted and changes none of them.
    coordinator->ingestDetectedEvent(event(s), Uuid::random());
    EXPECT_EQ(coordinator->accessLog.get().size(), 1u);
    ASSERT_EQ(coordinator->trustRules.get().size(), 2u);
    EXPECT_EQ(coordinator->trustRules.get()[0].remainingUses, 2);
    EXPECT_EQ(coordinator->trustRules.get()[1], unlimited);
    // Reads the configuration back from disk, so a spent use is known to survive a restart.
    const Json saved = h.savedConfig()["trustRules"];
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["remainingUses"], 2);
    EXPECT_EQ(coordinator->snapshotBox()->read().rules, coordinator->trustRules.get());
}

// The engine spends the last use of a one-use rule; a mode change lands before the event is taken
// in. The rule must not come back into the snapshot, and the intake must not spend twice.
TEST_F(IngestionTest, ASnapshotWriteBeforeTheIntakeKeepsTheEnginesSpending) {
    const TrustRule once = rule(1);
    const TrustRule twice = rule(2);
    coordinator->trustRules.set({once, twice});
    auto box = coordinator->snapshotBox();
    // Spends directly in the box, as the engine does, without passing through the coordinator. The
    // snapshot now lacks `once` and has `twice` at 1.
    ASSERT_TRUE(box->consumeRuleUse(once.id));
    ASSERT_TRUE(box->consumeRuleUse(twice.id));

    // Changing the mode writes the snapshot again. Copying the rules as first set would bring
    // `once` back and raise `twice` to 2.
    coordinator->setGlobalProtectionMode(VaultProtectionMode::strictStop);
    auto rules = box->read().rules;
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].id, twice.id);
    EXPECT_EQ(rules[0].remainingUses, 1);

    // These intakes report the uses already spent in the box. `twice` must end at 1 in both
    // places; charging it again would take it to 0 and remove it.
    coordinator->ingestDetectedEvent(event(spec()), once.id);
    coordinator->ingestDetectedEvent(event(spec()), twice.id);
    ASSERT_EQ(coordinator->trustRules.get().size(), 1u);
    EXPECT_EQ(coordinator->trustRules.get()[0].remainingUses, 1);
    EXPECT_EQ(box->read().rules, coordinator->trustRules.get()) << "both copies agree after the intake";
}

TEST_F(IngestionTest, AVerdictRewritesTheHeldEntriesOfItsProcessOnly) {
    // An entry already settled before the verdict, carrying the same note the verdict will write.
    // It must come through unchanged.
    EventSpec resolved = spec();
    resolved.verdict = AccessVerdict::stopped;
    resolved.note = "Denied & terminated (SIGKILL)";
    const AccessEvent older = event(resolved);
    coordinator->ingestDetectedEvent(older, std::nullopt);
    const AccessEvent a = heldEvent(500);
    const AccessEvent b = heldEvent(500, "shell.gnupg");
    const AccessEvent other = heldEvent(501);
    for (const auto& e : {a, b, other}) coordinator->ingestDetectedEvent(e, std::nullopt);

    // Given the id of `a`, but `b` belongs to process 500 too and is rewritten with it. Process
    // 501 stays pending.
    coordinator->updateEventState(a.id, 500, AccessVerdict::stopped, "Denied & terminated (SIGKILL)");
    ASSERT_EQ(coordinator->pendingHeldEvents.get().size(), 1u);
    EXPECT_EQ(coordinator->pendingHeldEvents.get()[0].id, other.id);
    for (const auto& entry : coordinator->accessLog.get()) {
        if (entry.id == a.id || entry.id == b.id) {
            EXPECT_EQ(entry.verdict, AccessVerdict::stopped);
            EXPECT_FALSE(entry.isProcessCurrentlyHeld);
            EXPECT_EQ(entry.resolutionNote, "Denied & terminated (SIGKILL)");
        } else {
            // Compares whole events, so a change to any compared field of an uninvolved entry
            // fails the test.
            EXPECT_EQ(entry, entry.id == older.id ? older : other);
        }
    }
}

TEST_F(IngestionTest, DismissAndFocus) {
    const AccessEvent held = heldEvent(500);
    coordinator->ingestDetectedEvent(held, std::nullopt);
    // Dismissing takes the event off the pending list without deciding anything: the log still
    // shows the process as held.
    coordinator->dismissPendingAlert(held);
    EXPECT_TRUE(coordinator->pendingHeldEvents.get().empty());
    EXPECT_TRUE(coordinator->accessLog.get()[0].isProcessCurrentlyHeld) << "the log entry stays as it was";

    coordinator->selectedTab.set(ControlCenterTab::settings);
    std::vector<std::string> seen;
    // Notes which tab is selected at the moment the focus is announced. Checking the tab
    // afterwards could not tell the order of the two changes.
    coordinator->focusedEventID.subscribe([&](const std::optional<Uuid>&) {
        seen.push_back(std::string(rawValue(coordinator->selectedTab.get())));
    });
    // This id is not in the log, and the focus is set to it all the same.
    const Uuid unknown = Uuid::random();
    coordinator->focusEventInAccessLog(unknown);
    EXPECT_EQ(coordinator->selectedTab.get(), ControlCenterTab::accessLog);
    EXPECT_EQ(coordinator->focusedEventID.get(), unknown);
    EXPECT_EQ(seen.back(), "Access Log") << "the tab is switched before the focus is announced";
}

}  // namespace
}  // namespace qb
