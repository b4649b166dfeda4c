/*
 * Checks what follows from a user's verdict on a logged access. allowEvent and denyAndKillEvent
 * turn it into a trust rule where one is wanted, a resume or kill of the process, an updated log
 * entry and a shorter pending list. The tests report accesses through the monitor's detection
 * handler, drain the queue and hand the logged event back to the coordinator. A verdict may also
 * settle other pending events, either of the same process or covered by the new rule, so several
 * tests keep an unrelated event pending to show where that stops.
 */
#include <gtest/gtest.h>

#include "coordinator/CoordinatorHarness.h"

namespace qb {
namespace {

using testing::CoordinatorHarness;

// The two paths belong to different vaults, shell.ssh and shell.aws, which lets a test tell a rule
// for one vault from a rule for all.
constexpr const char* kSSHKey = ".ssh/id_ed25519";
constexpr const char* kAWS = ".aws/credentials";
const std::string kResumed = "Allowed (Allow Once) \u2014 process resumed (SIGCONT)";
const std::string kDenied = "Denied & terminated (SIGKILL)";

// Events come from the detection handler, as in use; the interceptor is a recording fake.
class VerdictsTest : public ::testing::Test {
protected:
    // Moves the queue on by a second so that start-up work due by then has run before a test
    // reports an access.
    VerdictsTest() : coordinator(h.make(/*autoStartMonitoring=*/true)) { h.queue->advance(1); }

    ProcessInfoRecord reader(int32_t pid, std::vector<std::string> flags = {}) const {
        ProcessInfoRecord p = testing::actor(pid);
        p.suspiciousFlags = std::move(flags);
        return p;
    }
    // Reports the access and returns the event it logged.
    AccessEvent detect(const ProcessInfoRecord& actor, const std::string& relative = kSSHKey) {
        h.monitor->onDetection(actor, h.home + "/" + relative, "reads", "VNode/libproc", false, std::nullopt, std::nullopt);
        // The event reaches the log through the queue, so it must be drained first. The log has
        // the newest event in front, which makes front() the one just reported.
        h.queue->drain();
        return coordinator->accessLog.get().front();
    }
    AccessEvent held(int32_t pid, const std::string& relative = kSSHKey) { return detect(reader(pid), relative); }

    // Passing {} as the vault leaves it unset, which makes a rule for every vault.
    TrustRule allowRule(std::optional<std::string> vault, std::set<std::string> flags = {}) const {
        TrustRule r = testing::rule();
        r.vaultID = std::move(vault);
        r.allowedSuspiciousFlags = std::move(flags);
        return r;
    }
    // The id must be in the log, because the search result is dereferenced directly.
    const AccessEvent& logged(const Uuid& id) const {
        const auto& log = coordinator->accessLog.get();
        return *std::find_if(log.begin(), log.end(), [&](const AccessEvent& e) { return e.id == id; });
    }
    // Gives one pid per pending event, newest first, so a process held for two vaults appears
    // twice.
    std::vector<int32_t> pendingPIDs() const {
        std::vector<int32_t> pids;
        for (const auto& e : coordinator->pendingHeldEvents.get()) pids.push_back(e.actor.pid);
        return pids;
    }

    // Must stay declared before the coordinator: members are initialised in this order and the
    // coordinator is made from the harness. Destruction runs in reverse, so the harness also
    // outlives this reference to the coordinator.
    CoordinatorHarness h;
    std::shared_ptr<ProtectionCoordinator> coordinator;
};

TEST_F(VerdictsTest, AllowOnceOnAHeldEventBindsTheRuleToThatProcess) {
    // Held for another vault, so it must still be pending after the verdict on process 600.
    const AccessEvent other = held(601, kAWS);
    const AccessEvent event = held(600);
    const Date now = h.clock->now();
    coordinator->allowEvent(event, RuleDuration::once, false);

    ASSERT_EQ(coordinator->trustRules.get().size(), 1u);
    const TrustRule& r = coordinator->trustRules.get().front();
    EXPECT_EQ(r.action, RuleAction::allow);
    // The pid and the 15 s lifetime limit this rule. It has no use count, so the resumed process
    // may repeat its access within that time.
    EXPECT_EQ(r.allowedPID, 600);
    EXPECT_EQ(r.remainingUses, std::nullopt);
    EXPECT_EQ(r.expiresAt, now.adding(15));
    EXPECT_EQ(r.vaultID, "shell.ssh");
    EXPECT_EQ(r.executablePath, "/usr/bin/sqlite3");
    EXPECT_EQ(r.note, "Approved from alert (Allow Once)");
    EXPECT_EQ(h.interceptor->resumed, std::vector<int32_t>{600});
    EXPECT_EQ(h.monitor->allowedPaths, std::vector<std::string>{event.touchedPath});
    EXPECT_EQ(logged(event.id).verdict, AccessVerdict::allowed);
    EXPECT_EQ(logged(event.id).resolutionNote, kResumed);
    EXPECT_EQ(pendingPIDs(), std::vector<int32_t>{601});
    EXPECT_TRUE(h.savedConfig()["trustRules"].empty()) << "a rule bound to a pid is never saved";
}

TEST_F(VerdictsTest, AllowOnceDropsItsRuleWhenTheProcessHasExited) {
    h.interceptor->running = {600, 601};
    coordinator->allowEvent(held(600), RuleDuration::once, false);
    coordinator->allowEvent(held(601), RuleDuration::once, false);
    h.interceptor->running.erase(600);
    // Removed so that its return can be put down to the dropped rule.
    std::filesystem::remove(h.configPath());
    // The check for exited processes is due 1.5 s after the verdict: at 1.4 s both rules are still
    // there, and 0.1 s later the one for 600 is gone.
    h.queue->advance(1.4);
    EXPECT_EQ(coordinator->trustRules.get().size(), 2u);
    h.queue->advance(0.1);
    ASSERT_EQ(coordinator->trustRules.get().size(), 1u);
    EXPECT_EQ(coordinator->trustRules.get().front().allowedPID, 601) << "a live process keeps its rule";
    EXPECT_TRUE(h.configExists()) << "the removal is saved";
}

TEST_F(VerdictsTest, AllowingAnEventWhoseProcessWeDoNotHoldOnlyAddsARule) {
    // In this mode the access is logged as watched and the process keeps running, so there is
    // nothing to resume.
    coordinator->globalMode.set(VaultProtectionMode::watchOnly);
    const AccessEvent watched = held(600);
    ASSERT_EQ(watched.verdict, AccessVerdict::watched);
    const Date now = h.clock->now();
    coordinator->allowEvent(watched, RuleDuration::once, false);
    EXPECT_TRUE(h.interceptor->resumed.empty()) << "no SIGCONT for a process we never froze";
    const TrustRule& r = coordinator->trustRules.get().front();
    // Without a held process there is no pid to bind to. The rule is limited to one use within 30
    // s instead, and unlike a pid-bound rule it is saved.
    EXPECT_EQ(r.allowedPID, std::nullopt);
    EXPECT_EQ(r.remainingUses, 1);
    EXPECT_EQ(r.expiresAt, now.adding(30));
    EXPECT_EQ(logged(watched.id).resolutionNote, "Allowed (Allow Once) \u2014 rule added");
    EXPECT_EQ(h.savedConfig()["trustRules"].size(), 1u);

    // An event logged without the process being frozen by it gets no signal either, even while
    // its pid is held for a later event.
    coordinator->globalMode.set(VaultProtectionMode::armedHold);
    testing::EventSpec spec;
    spec.verdict = AccessVerdict::held;
    // The event claims to be held, but it is handed in directly rather than through a detection
    // that froze the process. That claim alone must not lead to a resume.
    spec.held = true;
    spec.pid = 600;
    const AccessEvent outside = testing::event(spec);
    coordinator->ingestDetectedEvent(outside, std::nullopt);
    h.interceptor->held.insert(600);
    coordinator->allowEvent(outside, RuleDuration::fiveMinutes, false);
    EXPECT_TRUE(h.interceptor->resumed.empty());
}

TEST_F(VerdictsTest, LastingAllowsReplaceEarlierRulesOfTheExecutable) {
    // The first three rules differ from a lasting allow of this executable by pid, action or path,
    // so no case may replace them. The other three are the candidates for replacement.
    TrustRule pidBound = allowRule({});
    pidBound.allowedPID = 77;
    TrustRule deny = allowRule({});
    deny.action = RuleAction::deny;
    TrustRule otherTool = allowRule({});
    otherTool.executablePath = "/usr/bin/python3";
    const TrustRule forSSH = allowRule("shell.ssh", {"DYLD_INSERT_LIBRARIES"});
    const TrustRule forAWS = allowRule("shell.aws");
    const TrustRule forAll = allowRule({}, {"NODE_OPTIONS"});

    struct Case {
        const char* name;
        RuleDuration duration;
        bool allVaults;
        // The rules expected to survive, in their former order. The new rule is put in front of
        // them.
        std::vector<TrustRule> kept;
        std::set<std::string> flags;
        // Seconds from the verdict to expiry, or unset for a rule that does not expire.
        std::optional<double> lifetime;
    };
    // A replaced rule passes its tolerated flags on to the new one. For one vault just forSSH is
    // replaced, so the event's LD_PRELOAD is joined by DYLD_INSERT_LIBRARIES, while the wider
    // forAll stays. For every vault forAll is replaced too and adds NODE_OPTIONS. Allow Once
    // replaces nothing and so inherits nothing.
    const std::vector<Case> cases = {
        {"5 minutes, one vault",
         RuleDuration::fiveMinutes,
         false,
         {pidBound, deny, otherTool, forAWS, forAll},
         {"LD_PRELOAD", "DYLD_INSERT_LIBRARIES"},
         300},
        {"1 hour, one vault",
         RuleDuration::oneHour,
         false,
         {pidBound, deny, otherTool, forAWS, forAll},
         {"LD_PRELOAD", "DYLD_INSERT_LIBRARIES"},
         3600},
        {"always, every vault",
         RuleDuration::forever,
         true,
         {pidBound, deny, otherTool},
         {"LD_PRELOAD", "DYLD_INSERT_LIBRARIES", "NODE_OPTIONS"},
         std::nullopt},
        {"once replaces nothing",
         RuleDuration::once,
         false,
         {pidBound, deny, otherTool, forSSH, forAWS, forAll},
         {"LD_PRELOAD"},
         15},
    };
    int32_t pid = 600;
    for (const auto& c : cases) {
        // The rules are set after the detection, and those of the previous case are cleared before
        // it. An allow rule already in place could let the access through, and the event would not
        // be held.
        coordinator->trustRules.set({});
        const AccessEvent event = detect(reader(pid++, {"LD_PRELOAD"}));
        ASSERT_TRUE(event.isProcessCurrentlyHeld) << c.name;
        coordinator->trustRules.set({pidBound, deny, otherTool, forSSH, forAWS, forAll});
        const Date now = h.clock->now();
        coordinator->allowEvent(event, c.duration, c.allVaults);
        auto rules = coordinator->trustRules.get();
        ASSERT_EQ(rules.size(), c.kept.size() + 1) << c.name;
        const TrustRule added = rules.front();
        rules.erase(rules.begin());
        EXPECT_EQ(rules, c.kept) << c.name;
        EXPECT_EQ(added.allowedSuspiciousFlags, c.flags) << c.name;
        EXPECT_EQ(added.vaultID, c.allVaults ? std::nullopt : std::optional<std::string>("shell.ssh")) << c.name;
        EXPECT_EQ(added.expiresAt, c.lifetime ? std::optional<Date>(now.adding(*c.lifetime)) : std::nullopt) << c.name;
        EXPECT_EQ(added.note, "Approved from alert (" + std::string(rawValue(c.duration)) + ")") << c.name;
    }
}

TEST_F(VerdictsTest, TheSignatureRequirementFollowsTheActorsSignature) {
    struct Case {
        bool valid;
        bool adHoc;
        bool required;
    };
    int32_t pid = 600;
    // A signature is required when it is valid and not ad hoc. An ad hoc or invalid one gives a
    // rule without that demand, though the bundle and team ids are still copied into it.
    for (const auto& c : std::vector<Case>{{true, false, true}, {true, true, false}, {false, false, false}}) {
        ProcessInfoRecord actor = reader(pid++);
        actor.codeSignature.isSigned = true;
        actor.codeSignature.isValid = c.valid;
        actor.codeSignature.isAdHoc = c.adHoc;
        actor.codeSignature.bundleID = "org.example.tool";
        actor.codeSignature.teamID = "TEAM123456";
        coordinator->allowEvent(detect(actor), RuleDuration::forever, false);
        const TrustRule& r = coordinator->trustRules.get().front();
        EXPECT_EQ(r.requireValidSignature, c.required) << c.valid << c.adHoc;
        EXPECT_EQ(r.bundleID, "org.example.tool");
        EXPECT_EQ(r.teamID, "TEAM123456");
    }
}

TEST_F(VerdictsTest, ALastingAllowReleasesThePendingEventsItsRuleCovers) {
    const AccessEvent first = held(600);
    const AccessEvent second = held(601);
    const AccessEvent elsewhere = held(602, kAWS);
    coordinator->allowEvent(first, RuleDuration::oneHour, false);
    // The process the verdict was given on comes first, then the other one that the new rule
    // covers.
    EXPECT_EQ(h.interceptor->resumed, (std::vector<int32_t>{600, 601}));
    const std::string note = "Allowed (1 Hour) \u2014 process resumed (SIGCONT)";
    EXPECT_EQ(logged(first.id).resolutionNote, note);
    EXPECT_EQ(logged(second.id).resolutionNote, note);
    EXPECT_EQ(logged(second.id).verdict, AccessVerdict::allowed);
    EXPECT_EQ(pendingPIDs(), std::vector<int32_t>{602});
    EXPECT_EQ(h.monitor->allowedPaths, (std::vector<std::string>{first.touchedPath, second.touchedPath}));

    // Clears the one-hour rule, which would otherwise cover the next two accesses as well.
    coordinator->trustRules.set({});
    const AccessEvent third = held(603);
    const AccessEvent fourth = held(604);
    coordinator->allowEvent(third, RuleDuration::once, false);
    // 604 has the same executable and vault as 603, but the rule is bound to pid 603 and does not
    // cover it.
    EXPECT_EQ(pendingPIDs(), (std::vector<int32_t>{604, 602})) << "Allow Once settles only its own process";
    (void)fourth;
    (void)elsewhere;
}

TEST_F(VerdictsTest, AProcessPendingForTwoVaultsIsSettledByAVerdictOnEither) {
    const AccessEvent ssh = held(600);
    const AccessEvent aws = held(600, kAWS);
    // One process, two events: each vault has its own pending entry.
    ASSERT_EQ(pendingPIDs(), (std::vector<int32_t>{600, 600}));
    coordinator->allowEvent(aws, RuleDuration::once, false);
    EXPECT_TRUE(pendingPIDs().empty());
    EXPECT_EQ(logged(ssh.id).resolutionNote, kResumed);
    EXPECT_FALSE(logged(ssh.id).isProcessCurrentlyHeld);
    // Two events are settled, but the process is resumed once.
    EXPECT_EQ(h.interceptor->resumed, std::vector<int32_t>{600});
}

TEST_F(VerdictsTest, DenyWithoutARuleKillsAndSettlesWithoutSaving) {
    const TrustRule existing = allowRule("shell.aws");
    coordinator->trustRules.set({existing});
    const AccessEvent event = held(600);
    // A denial without a rule changes no saved setting, so the file must not come back.
    std::filesystem::remove(h.configPath());
    coordinator->denyAndKillEvent(event, false);
    EXPECT_EQ(h.interceptor->terminated, std::vector<int32_t>{600});
    EXPECT_EQ(logged(event.id).verdict, AccessVerdict::stopped);
    EXPECT_EQ(logged(event.id).resolutionNote, kDenied);
    EXPECT_TRUE(pendingPIDs().empty());
    EXPECT_EQ(coordinator->trustRules.get(), std::vector<TrustRule>{existing});
    EXPECT_FALSE(h.configExists());
}

TEST_F(VerdictsTest, APermanentDenyKillsTheOthersItCoversAndReplacesItsPredecessor) {
    const AccessEvent a = held(610);
    const AccessEvent b = held(611);
    const AccessEvent c = held(612, kAWS);
    TrustRule denyAll = allowRule({});
    denyAll.action = RuleAction::deny;
    // Set after the three detections, so that the events are already pending when the rule
    // arrives.
    coordinator->trustRules.set({denyAll});

    coordinator->denyAndKillEvent(a, true);
    // 611 matches the new rule by executable and vault and is killed along with 610. 612 was held
    // for the other vault.
    EXPECT_EQ(h.interceptor->terminated, (std::vector<int32_t>{610, 611}));
    EXPECT_EQ(logged(b.id).resolutionNote, kDenied);
    EXPECT_EQ(logged(b.id).verdict, AccessVerdict::stopped);
    EXPECT_EQ(pendingPIDs(), std::vector<int32_t>{612}) << "another vault's event stays pending";
    const Uuid firstRule = coordinator->trustRules.get().front().id;

    coordinator->denyAndKillEvent(c, true);
    // A second verdict on the same event makes a new rule for shell.ssh. It takes the place of the
    // first and moves to the front, ahead of the one for shell.aws.
    coordinator->denyAndKillEvent(a, true);
    const auto& rules = coordinator->trustRules.get();
    ASSERT_EQ(rules.size(), 3u) << "one per vault, and the rule for all vaults stays";
    EXPECT_EQ(rules[0].vaultID, "shell.ssh");
    EXPECT_NE(rules[0].id, firstRule) << "the newer rule replaced the older one";
    EXPECT_EQ(rules[1].vaultID, "shell.aws");
    EXPECT_EQ(rules[2], denyAll);
    EXPECT_EQ(rules[0].action, RuleAction::deny);
    EXPECT_EQ(rules[0].note, "Blocked permanently by user");
    EXPECT_FALSE(rules[0].requireValidSignature);

    const Json saved = h.savedConfig()["trustRules"][0];
    EXPECT_EQ(saved["vaultID"], "shell.ssh");
    // A permanent rule has no expiry, use count or pid, and unset fields are left out of the saved
    // JSON rather than written as null.
    EXPECT_FALSE(saved.contains("expiresAt"));
    EXPECT_FALSE(saved.contains("remainingUses"));
    EXPECT_FALSE(saved.contains("allowedPID"));
}

}  // namespace
}  // namespace qb
