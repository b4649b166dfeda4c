// The prepared policy against the straightforward decision: the same answers over a large table of
// generated accesses, rules, modes and vault lists.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>

#include "engine/PolicyEngine.h"
#include "engine/PreparedPolicy.h"
#include "engine/ProcessInspector.h"
#include "models/VaultCatalog.h"

namespace qb {
namespace {

// The one clock for the whole table. Rule dates are offsets from it and both decision paths get it
// as an argument, so no answer depends on when the test runs.
const Date kNow = Date::fromReference(800000000);
const std::string kHome = "/home/ann";

// A small, fixed-seed chooser, so a failure names a case that repeats.
struct Chooser {
    // Each draw advances this one generator, so adding, removing or reordering a draw anywhere
    // changes every case after it. The sequence repeats for a given standard library, since the
    // distribution's algorithm is left to the implementation.
    std::mt19937 random{20261226};
    // Gives 0 to n - 1. n must not be zero, because n - 1 would wrap to the largest size_t; pick
    // therefore needs a non-empty list.
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); }
    bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
    template <class T>
    const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }
};

const std::vector<std::string> kExecutables = {
    "/usr/bin/ssh",       "/usr/bin/git",  "/usr/bin/python3.11", "/tmp/evil/cat", "/usr/bin/cat",
    "/opt/google/chrome/chrome", "/usr/lib/firefox-esr/firefox-esr", "/usr/bin/gpg", "/usr/bin/aws",
    "/home/ann/bin/tool", "/opt/caf\u00e9/tool", "/opt/cafe\u0301/tool", "/usr/bin/kubectl", "/usr/bin/npm"};

// Appended with no separator. "-backup", ".old" and "_x" turn "~/.ssh/keys" into a sibling such as
// "~/.ssh/keys-backup", which shares the prefix but lies outside the folder, and "/../escape"
// climbs back out of it.
const std::vector<std::string> kSuffixes = {"",          "/",           "/id_rsa",         "/Default/Login Data",
                                            "/x/y.db",   "/GPUCache/0", "/Code Cache/js/1", "/Crashpad/r",
                                            "-backup",   ".old",        "_x",               "/../escape"};

// Adds to the default vaults three that overlap each other: "~/" spans the whole home folder, and
// "~/.ssh/keys" is watched by two of them. Overlaps make the choice between several matching
// vaults part of the comparison.
std::vector<ProtectedVault> vaultList(Chooser& c) {
    std::vector<ProtectedVault> vaults = VaultCatalog::defaultVaults();
    ProtectedVault nested;
    nested.id = "custom.nested";
    nested.name = "Nested";
    nested.vendor = "Me";
    nested.category = VaultCategory::custom;
    nested.monitoredPaths = {"~/.ssh/keys", "~/.aws/credentials", "~/", "/private/var/db/x", "~/.s3cfg"};
    vaults.push_back(nested);
    ProtectedVault canary = nested;
    canary.id = "canary.honeypot";
    canary.name = "Canary";
    canary.category = VaultCategory::canaryTrap;
    canary.monitoredPaths = {"~/.quellbarrow-canary", "~/.ssh/id_rsa"};
    vaults.push_back(canary);
    // Lists exactly the same "~/.ssh/keys" as the nested vault, so neither path is more specific
    // and both implementations have to settle the tie alike.
    ProtectedVault twin = nested;
    twin.id = "custom.twin";
    twin.monitoredPaths = {"~/.ssh/keys", "~/Documents/caf\u00e9"};
    vaults.push_back(twin);
    const std::vector<VaultProtectionMode> modes = {VaultProtectionMode::armedHold, VaultProtectionMode::armedHold,
                                                    VaultProtectionMode::strictStop, VaultProtectionMode::watchOnly,
                                                    VaultProtectionMode::disabled};
    // About a quarter of the vaults get a drawn mode and the others keep their own. armedHold
    // stands twice in the list, so it comes up in two draws of five.
    for (auto& vault : vaults)
        if (c.chance(25)) vault.mode = c.pick(modes);
    return vaults;
}

// Gives 0 to 24 rules, so an empty list occurs too. Each restriction is drawn on its own, which
// lets several fall on one rule. The vaults must not be empty, as one may be picked for its id.
std::vector<TrustRule> ruleList(Chooser& c, const std::vector<ProtectedVault>& vaults) {
    std::vector<TrustRule> rules;
    const size_t count = c.below(25);
    for (size_t i = 0; i < count; ++i) {
        TrustRule r;
        // Ids do not come from the chooser, so they are the one part of a rule that a repeated run
        // need not reproduce.
        r.id = Uuid::random();
        r.executablePath = c.pick(kExecutables);
        r.processName = lastPathComponent(r.executablePath);
        r.action = c.chance(40) ? RuleAction::deny : RuleAction::allow;
        r.createdAt = kNow.adding(-100);
        if (c.chance(40)) r.vaultID = c.pick(vaults).id;
        if (c.chance(15)) r.expiresAt = kNow.adding(c.chance(50) ? -1 : 60);
        if (c.chance(10)) r.remainingUses = static_cast<int64_t>(c.below(2));
        // These are the two pids actorFor draws from, so a rule tied to a pid meets both the actor
        // it names and one it doesn't.
        if (c.chance(10)) r.allowedPID = c.chance(50) ? 4242 : 77;
        if (c.chance(15)) r.requireValidSignature = true;
        if (c.chance(20)) {
            // An empty string is a set value, unlike the unset optional of the other rules. Both
            // fields are drawn separately, so each mix of filled and empty occurs.
            r.bundleID = c.chance(50) ? "com.vendor.tool" : "";
            r.teamID = c.chance(60) ? "TEAM1" : "";
        }
        // The same text actorFor puts in suspiciousFlags, so some flagged actors meet a rule that
        // lists their flag.
        if (c.chance(10)) r.allowedSuspiciousFlags = {"LD_PRELOAD="};
        rules.push_back(r);
    }
    return rules;
}

ProcessInfoRecord actorFor(Chooser& c) {
    ProcessInfoRecord p;
    p.pid = c.chance(80) ? 4242 : 77;
    p.ppid = c.chance(10) ? 1 : 4000;
    p.uid = 1000;
    p.executablePath = c.pick(kExecutables);
    p.processName = lastPathComponent(p.executablePath);
    // Breaks the link between name and path, so a lookup that took one for the other would show.
    // The arguments are filled afterwards and follow the changed name.
    if (c.chance(5)) p.processName = "Google Chrome";
    p.arguments = {p.processName};
    p.ancestry = {AncestorProcess{4000, "bash", "/usr/bin/bash"}};
    auto& s = p.codeSignature;
    // Five equally likely signatures, the first left as constructed. Cases 2 and 3 carry the
    // bundle and team that ruleList writes into rules but differ in their flags, so the same
    // identity is tried in two signature states.
    switch (c.below(5)) {
        case 0: break;
        case 1: s = CodeSignatureSummary{true, true, true, false, "openssh-client", std::nullopt, "Debian", std::nullopt}; break;
        case 2: s = CodeSignatureSummary{true, true, false, false, "com.vendor.tool", "TEAM1", "Vendor", std::nullopt}; break;
        case 3: s = CodeSignatureSummary{true, false, false, true, "com.vendor.tool", "TEAM1", std::nullopt, std::nullopt}; break;
        default: s = CodeSignatureSummary{true, true, false, false, "com.google.Chrome", "EQHXZ8M8AV", "Google", std::nullopt};
    }
    if (c.chance(10)) p.suspiciousFlags = {"LD_PRELOAD="};
    if (c.chance(8)) p.supplyChainManager = c.chance(50) ? "npm" : "pip";
    // Now and then the actor is the test program itself, with its real pid and executable. The
    // name and arguments drawn above stay as they were.
    if (c.chance(3)) {
        p.pid = ::getpid();
        p.executablePath = std::filesystem::read_symlink("/proc/self/exe").string();
    }
    return p;
}

// Half of the draws (0 to 3) give a fixed path and the other half build one from a vault's
// monitored path and a suffix.
std::string pathFor(Chooser& c, const std::vector<ProtectedVault>& vaults) {
    switch (c.below(8)) {
        case 0: return "/tmp/ssh-XYZ/agent.1234";            // a registered agent socket
        case 1: return kHome + "/.gnupg/S.gpg-agent.ssh";     // an agent socket by its shape
        case 2: return "/private/private/var/db/x/y";         // normalised twice, it changes again
        case 3: return kHome + "/notes.txt";
        default: break;
    }
    const ProtectedVault& vault = c.pick(vaults);
    // Guards the pick below, which needs a non-empty list, and makes the empty path one of the
    // inputs.
    if (vault.monitoredPaths.empty()) return "";
    std::string base = c.pick(vault.monitoredPaths);
    // The other half keep their "~", so unexpanded paths are compared too.
    if (c.chance(50)) base = expandTilde(base, kHome);
    // The suffix is added after the padding, so the trailing blank usually ends up inside the
    // path: "  ~/.s3cfg /id_rsa". A padded path no longer starts with "/var/", so the next step
    // leaves it alone.
    if (c.chance(5)) base = "  " + base + " ";
    if (c.chance(5) && base.starts_with("/var/")) base = "/private" + base;
    return base + c.pick(kSuffixes);
}

TEST(PreparedPolicyTest, DecidesExactlyAsTheStraightforwardPath) {
    // Makes the first fixed path of pathFor a known agent socket. The registration is static state
    // outside this test's objects, so it is taken back at the end.
    ProcessInspector::registerSSHAgentSocketPath("/tmp/ssh-XYZ/agent.1234", kHome);
    const PolicyEngine engine;
    Chooser c;
    const std::vector<VaultProtectionMode> globalModes = {VaultProtectionMode::armedHold, VaultProtectionMode::strictStop,
                                                          VaultProtectionMode::watchOnly, VaultProtectionMode::disabled};
    // 60 lists of 400 accesses give 24000 comparisons, so more than 8000 must end in a decision
    // for the last check to pass.
    size_t decided = 0, compared = 0;
    for (int list = 0; list < 60; ++list) {
        const auto vaults = vaultList(c);
        const auto rules = ruleList(c, vaults);
        // Lists 9, 19 and so on to 59 are disabled whatever the chooser says, so that mode is
        // covered at least six times.
        const auto mode = list % 10 == 9 ? VaultProtectionMode::disabled : c.pick(globalModes);
        const PreparedPolicy policy(vaults, rules, mode, kHome);
        for (int access = 0; access < 400; ++access) {
            const ProcessInfoRecord actor = actorFor(c);
            const std::string path = pathFor(c, vaults);
            const std::string what = actor.executablePath + " -> '" + path + "'";
            ++compared;

            const auto expected = engine.evaluateFileAccess(actor, path, "reads", vaults, rules, mode, kHome, kNow);
            const auto fast = engine.evaluateFileAccess(actor, path, "reads", policy, kNow);
            // An assertion rather than an expectation, because both optionals are dereferenced
            // below.
            ASSERT_EQ(expected.has_value(), fast.has_value()) << what;
            if (expected) {
                ++decided;
                EXPECT_EQ(*fast, *expected) << what << ": " << expected->reason << " / " << fast->reason;
                bool shared = false;
                for (size_t v = 0; v < policy.vaults().size(); ++v) shared |= policy.sharedVault(v) == fast->vault;
                EXPECT_TRUE(shared) << what << ": the decision holds the policy's own vault";
            }

            // One overload returns an optional copy and the other a pointer, so an empty optional
            // has to pair with null.
            const auto vault = engine.matchingVault(path, vaults, kHome);
            const ProtectedVault* prepared = engine.matchingVault(path, policy);
            ASSERT_EQ(vault.has_value(), prepared != nullptr) << what;
            if (vault) {
                EXPECT_EQ(*prepared, *vault) << what;
            }
            EXPECT_EQ(engine.allowsUnidentifiedOpen(path, policy),
                      engine.allowsUnidentifiedOpen(path, vaults, mode, kHome))
                << what;

            // The two flags are drawn independently, so all four combinations reach the payload
            // decision.
            PayloadTargetMatch match;
            match.matchedPath = path;
            match.rawArgument = path;
            match.isSymlinkAlias = c.chance(30);
            match.isScriptBodyMatch = c.chance(30);
            const auto payload = engine.evaluatePayloadMatch(actor, match, vaults, rules, mode, kHome, kNow);
            const auto fastPayload = engine.evaluatePayloadMatch(actor, match, policy, kNow);
            ASSERT_EQ(payload.has_value(), fastPayload.has_value()) << what;
            if (payload) {
                EXPECT_EQ(*fastPayload, *payload) << what;
            }
        }
    }
    ProcessInspector::unregisterSSHAgentSocketPath("/tmp/ssh-XYZ/agent.1234", kHome);
    // The table reaches decisions of every kind, not only "no vault".
    EXPECT_GT(decided, compared / 3);
}

TEST(PreparedPolicyTest, RulesComeInListOrderAndOnlyThoseThatCanMatch) {
    // Each rule gets its own id, which the removal at the end relies on to tell apart rules with
    // equal paths.
    auto rule = [](std::string path, std::optional<std::string> bundle = {}, std::optional<std::string> team = {}) {
        TrustRule r;
        r.id = Uuid::random();
        r.executablePath = std::move(path);
        r.bundleID = std::move(bundle);
        r.teamID = std::move(team);
        return r;
    };
    const std::vector<TrustRule> rules = {rule("/usr/bin/git"),
                                          rule("/opt/x", "com.vendor.tool", "TEAM1"),
                                          rule("/opt/caf\u00e9/tool"),
                                          rule("/usr/bin/git", "com.vendor.tool", "TEAM1"),
                                          rule("/opt/x", "com.vendor.tool", ""),
                                          rule("/usr/bin/git")};
    const PreparedPolicy policy({}, rules, VaultProtectionMode::armedHold, kHome);
    auto candidates = [&](std::string path) {
        ProcessInfoRecord actor;
        actor.executablePath = std::move(path);
        std::vector<size_t> seen;
        policy.forEachCandidateRule(actor, [&](const TrustRule& r) {
            // Turns the reference back into its position in the list. This holds only because the
            // rule passed in is an element of the policy's own contiguous list; a copy would give
            // a meaningless difference.
            seen.push_back(static_cast<size_t>(&r - &policy.rules()[0]));
            return true;
        });
        return seen;
    };
    // Rules 1 and 3 appear for each path asked, because they name both a bundle and a team and
    // could match by signature. Rule 4 has an empty team, so it appears only for its own path,
    // /opt/x. Positions rise even where the two kinds interleave.
    EXPECT_EQ(candidates("/usr/bin/git"), (std::vector<size_t>{0, 1, 3, 5}));
    EXPECT_EQ(candidates("/opt/cafe\u0301/tool"), (std::vector<size_t>{1, 2, 3})) << "by canonical form";
    EXPECT_EQ(candidates("/opt/x"), (std::vector<size_t>{1, 3, 4}));
    EXPECT_EQ(candidates("/bin/none"), (std::vector<size_t>{1, 3}));

    // Rules 0 and 5 share the path of the removed rule, so a removal by path would leave three
    // rules instead of five.
    const PreparedPolicy fewer = policy.withoutRule(rules[3].id);
    EXPECT_EQ(fewer.rules().size(), 5u);
    EXPECT_EQ(fewer.vaults(), policy.vaults());
}

}  // namespace
}  // namespace qb
