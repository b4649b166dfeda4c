/*
 * Exercises a box that holds one policy snapshot (vaults, trust rules, global mode, home folder)
 * next to two pieces of state of its own: rule uses spent but not yet settled, and the times at
 * which verified-owner accesses were last logged. The tests call write, consumeRuleUse and
 * settleRuleUse in the orders that an engine and a coordinator on different threads can produce,
 * then look at the result through read. A stale rule list must not bring a spent use back, and old
 * log times must go at exact limits. Times are passed in as dates, so no cooldown test has to
 * wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "coordinator/CoordinatorHarness.h"
#include "coordinator/SynchronizedSnapshotBox.h"
#include "models/VaultCatalog.h"

namespace qb {
namespace {

using testing::rule;

// defaultVaults() has to give equal lists on repeated calls: the cooldown test builds the box and
// the next snapshot separately and expects "same lists again" to count as no change.
PolicySnapshot snapshot(std::vector<TrustRule> rules = {}, VaultProtectionMode mode = VaultProtectionMode::armedHold) {
    return PolicySnapshot{VaultCatalog::defaultVaults(), std::move(rules), mode, "/home/ada"};
}

const Date t0 = Date::fromReference(800000000);

TEST(SnapshotBoxTest, CooldownSurvivesRuleAndHomeChangesButNotModeOrVaultChanges) {
    struct Case {
        const char* what;
        std::function<void(PolicySnapshot&)> change;
        // True when the one log time recorded before the write must still be there after it.
        bool keepsCooldown;
    };
    const std::vector<Case> cases = {
        {"same lists again", [](PolicySnapshot&) {}, true},
        {"new rules", [](PolicySnapshot& s) { s.rules.push_back(rule()); }, true},
        {"other home", [](PolicySnapshot& s) { s.homeDirectory = "/home/bob"; }, true},
        {"global mode", [](PolicySnapshot& s) { s.globalMode = VaultProtectionMode::watchOnly; }, false},
        {"one vault's mode", [](PolicySnapshot& s) { s.vaults[3].mode = VaultProtectionMode::strictStop; }, false},
        {"one vault fewer", [](PolicySnapshot& s) { s.vaults.pop_back(); }, false},
    };
    for (const auto& c : cases) {
        SynchronizedSnapshotBox box(snapshot());
        // The question also records the answer: a first sighting is not suppressed and leaves one
        // key behind, which the write below then keeps or clears.
        EXPECT_FALSE(box.shouldSuppressVerifiedOwnerLog("/usr/bin/ssh", "/home/ada/.ssh/id_ed25519", t0));
        PolicySnapshot next = snapshot();
        c.change(next);
        box.write(next);
        EXPECT_EQ(box.ownerLogCooldownCount(), c.keepsCooldown ? 1u : 0u) << c.what;
        // The snapshot itself is replaced in full in every case, whether or not the cooldown is
        // kept.
        EXPECT_EQ(box.read(), next) << c.what;
    }
}

TEST(SnapshotBoxTest, ConsumingRuleUses) {
    const TrustRule unlimited = rule();
    const TrustRule once = rule(1);
    const TrustRule thrice = rule(3);
    TrustRule twin = rule(5);
    twin.id = thrice.id;  // a second rule with the same id is never touched

    SynchronizedSnapshotBox box(snapshot({unlimited, once, thrice, twin}));
    EXPECT_FALSE(box.consumeRuleUse(Uuid::random()));
    EXPECT_TRUE(box.consumeRuleUse(unlimited.id));
    // A rule without a use limit grants the use and stays in the list unchanged.
    EXPECT_EQ(box.read().rules, (std::vector<TrustRule>{unlimited, once, thrice, twin}));

    EXPECT_TRUE(box.consumeRuleUse(once.id));
    EXPECT_FALSE(box.consumeRuleUse(once.id));
    EXPECT_TRUE(box.consumeRuleUse(thrice.id));
    const auto rules = box.read().rules;
    // The single-use rule left the list with its last use, so four rules became three and the rule
    // with three uses moved to index 1 with 3 - 1 = 2 left.
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0], unlimited);
    EXPECT_EQ(rules[1].remainingUses, 2);
    EXPECT_EQ(rules[2], twin);
}

// The engine spends a use; before the main queue takes the event in, the coordinator writes its
// still unspent list. The box must not hand the use back.
TEST(SnapshotBoxTest, AWriteBeforeIntakeKeepsTheUsesTheEngineSpent) {
    const TrustRule once = rule(1);
    const TrustRule thrice = rule(3);
    SynchronizedSnapshotBox box(snapshot({once, thrice}));

    box.consumeRuleUse(once.id);
    box.consumeRuleUse(thrice.id);
    box.write(snapshot({once, thrice}));  // e.g. a mode change lands in between
    auto rules = box.read().rules;
    // The written list is reduced by what was spent: 1 - 1 = 0 drops the first rule, 3 - 1 = 2
    // keeps the second.
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].id, thrice.id);
    EXPECT_EQ(rules[0].remainingUses, 2);

    // The intake of the second event settles its use and writes the list with it spent; the first
    // event is not taken in yet, so its use stays held back.
    box.settleRuleUse(thrice.id);
    // This list already counts the spent use, and settling has released the held-back one, so 2
    // must stay 2 and not become 1.
    TrustRule spent = thrice;
    spent.remainingUses = 2;
    box.write(snapshot({once, spent}));
    EXPECT_EQ(box.read().rules, (std::vector<TrustRule>{spent}));

    box.settleRuleUse(once.id);
    box.write(snapshot({spent}));
    EXPECT_EQ(box.read().rules, (std::vector<TrustRule>{spent})) << "nothing is subtracted twice";
}

// Four threads make 8000 attempts in total on a rule with one use, while the writer keeps offering
// that rule unspent. One attempt may succeed.
TEST(SnapshotBoxTest, AOneUseRuleIsSpentOnceWhateverTheWritesInBetween) {
    const TrustRule once = rule(1);
    SynchronizedSnapshotBox box(snapshot({once}));
    std::atomic<int> spent = 0;
    // Keeps the threads spinning until all four exist, so their attempts can overlap with the
    // writes.
    std::atomic<bool> go = false;
    std::vector<std::thread> engine;
    for (int i = 0; i < 4; ++i) {
        engine.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int n = 0; n < 2000; ++n)
                if (box.consumeRuleUse(once.id)) ++spent;
        });
    }
    go = true;
    // The coordinator keeps writing the list it has not yet brought up to date.
    for (int n = 0; n < 2000; ++n) box.write(snapshot({once}));
    for (auto& t : engine) t.join();
    EXPECT_EQ(spent.load(), 1);
    // Nothing has settled the use, so even a write after all threads have ended yields a list
    // without the rule.
    box.write(snapshot({once}));
    EXPECT_TRUE(box.read().rules.empty());
}

TEST(SnapshotBoxTest, RemovingARuleForgetsItsUnsettledUses) {
    const TrustRule thrice = rule(3);
    SynchronizedSnapshotBox box(snapshot({thrice}));
    box.consumeRuleUse(thrice.id);
    // A list without the rule drops its held-back use. Otherwise the next write would give 3 - 1 =
    // 2 uses instead of 3.
    box.write(snapshot({}));
    box.write(snapshot({thrice}));  // a list that holds it again is not reduced by the old use
    EXPECT_EQ(box.read().rules, (std::vector<TrustRule>{thrice}));
}

TEST(SnapshotBoxTest, OwnerLogCooldownPeriod) {
    SynchronizedSnapshotBox box(snapshot());
    const std::string exe = "/usr/bin/chromium";
    const std::string db = "/home/ada/.config/chromium/Default/Login Data";
    EXPECT_FALSE(box.shouldSuppressVerifiedOwnerLog(exe, db, t0));
    // A suppressed call does not move the start of the period. If this one did, the call at 900
    // would come just 1 s later and be suppressed too.
    EXPECT_TRUE(box.shouldSuppressVerifiedOwnerLog(exe, db, t0.adding(899)));
    EXPECT_FALSE(box.shouldSuppressVerifiedOwnerLog(exe, db, t0.adding(900)));
    EXPECT_TRUE(box.shouldSuppressVerifiedOwnerLog(exe, db, t0.adding(1799)));  // the period restarted at 900
    // The last logged time is 900, so the gap is 100 - 900 = -800 s. A negative gap counts as
    // inside the period.
    EXPECT_TRUE(box.shouldSuppressVerifiedOwnerLog(exe, db, t0.adding(100)));   // clock set back
    // The executable is part of the key, so another program reading the same file is logged on its
    // own.
    EXPECT_FALSE(box.shouldSuppressVerifiedOwnerLog("/usr/bin/other", db, t0.adding(901)));

    // Segments of one store share a key; other files do not.
    const std::string leveldb = "/home/ada/.config/chromium/Default/Local Storage/leveldb/";
    EXPECT_FALSE(box.shouldSuppressVerifiedOwnerLog(exe, leveldb + "000003.log", t0));
    EXPECT_TRUE(box.shouldSuppressVerifiedOwnerLog(exe, leveldb + "000005.ldb", t0.adding(1)));
    EXPECT_FALSE(box.shouldSuppressVerifiedOwnerLog(exe, leveldb + "CURRENT", t0.adding(1)));

    box.clearOwnerLogCooldown();
    EXPECT_EQ(box.ownerLogCooldownCount(), 0u);
    EXPECT_FALSE(box.shouldSuppressVerifiedOwnerLog(exe, db, t0.adding(1800)));
}

TEST(SnapshotBoxTest, CooldownCompactionAbove512Keys) {
    // Records distinct paths at one time and expects each to be new. A failed ASSERT returns from
    // this lambda, not from the test that calls it.
    auto fill = [](SynchronizedSnapshotBox& box, int from, int count, Date when) {
        for (int i = from; i < from + count; ++i)
            ASSERT_FALSE(box.shouldSuppressVerifiedOwnerLog("/bin/x", "/f/" + std::to_string(i), when));
    };
    {
        SynchronizedSnapshotBox box(snapshot());
        fill(box, 0, 512, t0);
        // All 512 keys expired long ago, but compaction needs more than 512 to start, so the new
        // key makes 513.
        EXPECT_FALSE(box.shouldSuppressVerifiedOwnerLog("/bin/x", "/new", t0.adding(2000)));
        EXPECT_EQ(box.ownerLogCooldownCount(), 513u) << "512 keys are never compacted";
    }
    {
        SynchronizedSnapshotBox box(snapshot());
        fill(box, 0, 513, t0);
        // 513 keys are enough to start compaction, but at 899 s none has expired, so nothing goes
        // and the new key makes 514.
        EXPECT_FALSE(box.shouldSuppressVerifiedOwnerLog("/bin/x", "/new", t0.adding(899)));
        EXPECT_EQ(box.ownerLogCooldownCount(), 514u) << "513 fresh keys all stay";
    }
    {
        SynchronizedSnapshotBox box(snapshot());
        fill(box, 0, 400, t0);
        fill(box, 400, 113, t0.adding(10));
        // At 900 s, keys 0 to 399 are exactly 900 s old and go, while 400 to 512 are 890 s old and
        // stay: 513 - 400 = 113. Key 450 is among those kept, so this call is suppressed and adds
        // none, yet it still triggers the compaction.
        EXPECT_TRUE(box.shouldSuppressVerifiedOwnerLog("/bin/x", "/f/450", t0.adding(900)));
        EXPECT_EQ(box.ownerLogCooldownCount(), 113u) << "keys 900 s old or older go first";
        EXPECT_FALSE(box.shouldSuppressVerifiedOwnerLog("/bin/x", "/f/0", t0.adding(900)));
    }
}

}  // namespace
}  // namespace qb
