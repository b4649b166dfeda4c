/*
 * Tests the yes or no that the coordinator gives the monitor when it asks whether a process should
 * be frozen before it has read anything. The answer comes from the pid, the path, the name, the
 * arguments and the files targeted, weighed against the vault modes and the trust rules. Each test
 * describes a process as an Exec and its rules as RuleSpecs, and ask publishes the rules and puts
 * the question. Rules are replaced at every ask, while vault and global modes stay as set until
 * the test changes them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "coordinator/CoordinatorHarness.h"

namespace qb {
namespace {

using testing::CoordinatorHarness;

// Path and name are separate because the predicate receives both, so a case can pair a known
// tool's name with an unusual place. Processes share pid 4242 unless a case needs its own.
struct Exec {
    Exec(std::string path, std::string name, std::vector<std::string> arguments, std::vector<std::string> targets = {},
         int32_t pid = 4242)
        : path(std::move(path)),
          name(std::move(name)),
          arguments(std::move(arguments)),
          targets(std::move(targets)),
          pid(pid) {}
    std::string path;
    std::string name;
    std::vector<std::string> arguments;
    std::vector<std::string> targets;  // relative to the home folder
    int32_t pid;
};

// An unset field puts no limit on the rule, which differs from zero: expiresIn 0 is a rule that
// ends now, and uses 0 is one that is used up.
struct RuleSpec {
    RuleAction action = RuleAction::allow;
    std::optional<std::string> vaultID;
    std::optional<int32_t> pid;
    std::optional<double> expiresIn;  // seconds from now
    std::optional<int64_t> uses;
    std::string executablePath;  // empty: the process's own

    // This and the helpers below return a changed copy, so the shared constants stay as they are
    // and calls can be chained, as in kAllow.withUses(1).forExecutable("/usr/bin/other").
    RuleSpec in(std::string vault) const {
        auto r = *this;
        r.vaultID = std::move(vault);
        return r;
    }
    RuleSpec forPID(int32_t p) const {
        auto r = *this;
        r.pid = p;
        return r;
    }
    RuleSpec expiringIn(double seconds) const {
        auto r = *this;
        r.expiresIn = seconds;
        return r;
    }
    RuleSpec withUses(int64_t n) const {
        auto r = *this;
        r.uses = n;
        return r;
    }
    RuleSpec forExecutable(std::string path) const {
        auto r = *this;
        r.executablePath = std::move(path);
        return r;
    }
};
const RuleSpec kAllow{};
const RuleSpec kDeny{RuleAction::deny, {}, {}, {}, {}, {}};

class FreezePredicateTest : public ::testing::Test {
protected:
    // With monitoring started, the monitor has the predicate that ask calls.
    FreezePredicateTest() : coordinator(h.make(/*autoStartMonitoring=*/true)) {}

    // Without a path of its own the rule names the executable being asked about, so it matches by
    // default. The expiry is counted from the harness's clock, which stands still between making
    // the rule and asking.
    TrustRule makeRule(const RuleSpec& spec, const Exec& exec) const {
        TrustRule r;
        r.id = Uuid::random();
        r.action = spec.action;
        r.executablePath = spec.executablePath.empty() ? exec.path : spec.executablePath;
        r.processName = exec.name;
        r.vaultID = spec.vaultID;
        r.allowedPID = spec.pid;
        r.remainingUses = spec.uses;
        if (spec.expiresIn) r.expiresAt = h.clock->now().adding(*spec.expiresIn);
        r.createdAt = h.clock->now();
        return r;
    }

    // Setting the list even when it is empty clears the rules of the previous ask, so cases in a
    // loop do not affect each other.
    bool ask(const Exec& exec, const std::vector<RuleSpec>& rules = {}) {
        std::vector<TrustRule> list;
        for (const auto& spec : rules) list.push_back(makeRule(spec, exec));
        coordinator->trustRules.set(list);
        std::vector<std::string> targets;
        for (const auto& t : exec.targets) targets.push_back(h.home + "/" + t);
        return h.monitor->shouldPreemptivelyFreeze(exec.pid, exec.path, exec.name, exec.arguments, targets);
    }

    void setVaultMode(const std::string& id, VaultProtectionMode mode) { coordinator->setVaultMode(id, mode); }

    CoordinatorHarness h;
    std::shared_ptr<ProtectionCoordinator> coordinator;
};

// These two stand for the two ways to a yes: the first targets a guarded file, while the second
// has no target and is judged on its command line alone.
const Exec kCatKey{"/usr/bin/cat", "cat", {"cat", "~/.ssh/id_ed25519"}, {".ssh/id_ed25519"}};
const Exec kDump{"/usr/bin/security", "security", {"security", "dump-keychain"}, {}};

TEST_F(FreezePredicateTest, ExcusedProcessesAreNeverFrozen) {
    struct Case {
        const char* name;
        Exec exec;
    };
    // The targets here are ones that would otherwise count against the process, so a false answer
    // comes from the excuse. The first five name a guarded key, which an ordinary cat is frozen
    // for further down.
    const std::vector<Case> cases = {
        {"pid 1", {"/usr/bin/cat", "cat", {"cat", "x"}, {".ssh/id_ed25519"}, 1}},
        {"login shell on a terminal", {"/bin/bash", "bash", {"-bash", "--login"}, {".ssh/id_ed25519"}, 4343}},
        {"under /System/", {"/System/Library/x/cat", "cat", {"cat"}, {".ssh/id_ed25519"}}},
        {"under /Applications/", {"/Applications/Tool.app/Contents/MacOS/tool", "tool", {"tool"}, {".ssh/id_ed25519"}}},
        {"home Applications",
         {h.home + "/Applications/Tool.app/Contents/MacOS/tool", "tool", {"tool"}, {".ssh/id_ed25519"}}},
        {"terminal housekeeping",
         {"/bin/mkdir", "mkdir", {"mkdir", "-p", h.home + "/.zsh_sessions"}, {".zsh_sessions"}}},
    };
    // Only pid 4343 has a terminal. The bash below runs under the default pid without one, so
    // being a shell does not excuse it.
    h.interceptor->terminals.insert(4343);
    for (const auto& c : cases) EXPECT_FALSE(ask(c.exec)) << c.name;
    // A shell reading its script from a pipe or file (`bash < script`) is not waiting for the user.
    EXPECT_TRUE(ask({"/bin/bash", "bash", {"bash"}, {".ssh/id_ed25519"}}));
    // The same reads from an ordinary place do freeze.
    EXPECT_TRUE(ask(kCatKey));
    // The excuse for housekeeping covers mkdir on .zsh_sessions, not mkdir on other shell files.
    EXPECT_TRUE(ask({"/bin/mkdir", "mkdir", {"mkdir", h.home + "/.zsh_history.d"}, {".zsh_history"}}));
}

TEST_F(FreezePredicateTest, OnlyArmedAndStrictFreeze) {
    // Each mode is tried on a targeted path and on a bare command line, since both must respect
    // it. Armed and strict give the same answer here, because the predicate only says whether to
    // freeze.
    for (auto [mode, freezes] : {std::pair{VaultProtectionMode::armedHold, true},
                                 {VaultProtectionMode::strictStop, true},
                                 {VaultProtectionMode::watchOnly, false},
                                 {VaultProtectionMode::disabled, false}}) {
        coordinator->globalMode.set(mode);
        EXPECT_EQ(ask(kCatKey), freezes) << rawValue(mode);
        EXPECT_EQ(ask(kDump), freezes) << rawValue(mode);
    }
}

TEST_F(FreezePredicateTest, TargetedPathsByVaultModeOwnerAndRule) {
    const int32_t pid = kCatKey.pid;
    struct Case {
        const char* name;
        Exec exec;
        std::vector<RuleSpec> rules;
        bool freeze;
    };
    // The owner's excuse needs both the name and the place: ssh from /usr/bin passes, the same
    // name from /tmp does not.
    const Exec ssh{"/usr/bin/ssh", "ssh", {"ssh", "host"}, {".ssh/id_ed25519"}};
    const Exec fakeSSH{"/tmp/ssh", "ssh", {"ssh", "host"}, {".ssh/id_ed25519"}};
    const Exec outside{"/usr/bin/cat", "cat", {"cat", "/etc/hosts"}, {"notes.txt"}};
    // Touches two vaults, so that the cases can excuse one path and leave the other guarded.
    const Exec twoPaths{"/usr/bin/cat", "cat", {"cat"}, {".aws/credentials", ".ssh/id_ed25519"}};
    // Deny rules are weighed first and beat both an allow rule and ownership, whatever pid they
    // name. An allow rule must fit the pid, the vault and the executable, be unexpired and have a
    // use left. Expiry is exact: 0 seconds from now is already over, 1 second is still valid. With
    // two paths, one that is not excused is enough to freeze.
    const std::vector<Case> cases = {
        {"no excuse", kCatKey, {}, true},
        {"path in no vault", outside, {}, false},
        {"owner from a trusted place", ssh, {}, false},
        {"owner's name from elsewhere", fakeSSH, {}, true},
        {"allow rule, any pid", kCatKey, {kAllow}, false},
        {"allow rule for this pid", kCatKey, {kAllow.forPID(pid)}, false},
        {"allow rule for another pid", kCatKey, {kAllow.forPID(pid + 1)}, true},
        {"allow rule for this vault", kCatKey, {kAllow.in("shell.ssh")}, false},
        {"allow rule for another vault", kCatKey, {kAllow.in("shell.aws")}, true},
        {"allow rule for another executable", kCatKey, {kAllow.forExecutable("/usr/bin/tac")}, true},
        {"allow rule expiring now", kCatKey, {kAllow.expiringIn(0)}, true},
        {"allow rule expiring later", kCatKey, {kAllow.expiringIn(1)}, false},
        {"allow rule used up", kCatKey, {kAllow.withUses(0)}, true},
        {"allow rule with a use left", kCatKey, {kAllow.withUses(1)}, false},
        {"deny rule beats allow", kCatKey, {kAllow, kDeny}, true},
        {"deny rule beats an owner", ssh, {kDeny.in("shell.ssh")}, true},
        {"deny rule ignores the pid", ssh, {kDeny.forPID(pid + 1)}, true},
        {"expired deny rule", ssh, {kDeny.expiringIn(0)}, false},
        {"one guarded path of two", twoPaths, {kAllow.in("shell.aws")}, true},
        {"every path excused", twoPaths, {kAllow.in("shell.aws"), kAllow.in("shell.ssh")}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.exec, c.rules), c.freeze) << c.name;
}

// The global mode is left alone, so each change of answer comes from the vault's own mode. The
// last step arms it again, which shows that the earlier answers were not remembered.
TEST_F(FreezePredicateTest, AVaultsOwnWatchOrDisabledModeSkipsItsPaths) {
    setVaultMode("shell.ssh", VaultProtectionMode::disabled);
    EXPECT_FALSE(ask(kCatKey));
    setVaultMode("shell.ssh", VaultProtectionMode::watchOnly);
    EXPECT_FALSE(ask(kCatKey));
    setVaultMode("shell.ssh", VaultProtectionMode::strictStop);
    EXPECT_TRUE(ask(kCatKey));
}

TEST_F(FreezePredicateTest, CommandLinesByToolAndNeedles) {
    struct Case {
        const char* name;
        Exec exec;
        bool freeze;
    };
    // No case has a target, so only the name and the arguments decide. Many tools appear with a
    // near miss that must pass: "op item get x" prints nothing secret and is let through, but
    // adding --reveal freezes it. Capitals do not matter, as the GPG2 and osascript cases show.
    const std::vector<Case> cases = {
        {"security dump", kDump, true},
        {"security export", {"/usr/bin/security", "security", {"security", "export", "-k", "login.keychain"}}, true},
        {"security unlock with password",
         {"/usr/bin/security", "security", {"security", "unlock-keychain", "-p", "pw"}},
         true},
        {"security unlock without", {"/usr/bin/security", "security", {"security", "unlock-keychain"}}, false},
        {"security listing", {"/usr/bin/security", "security", {"security", "list-keychains"}}, false},
        {"secret-tool lookup",
         {"/usr/bin/secret-tool", "secret-tool", {"secret-tool", "lookup", "application", "chromium"}},
         true},
        {"secret-tool store", {"/usr/bin/secret-tool", "secret-tool", {"secret-tool", "store", "--label=x"}}, false},
        {"kwallet-query read", {"/usr/bin/kwallet-query", "kwallet-query", {"kwallet-query", "-r", "k", "kdewallet"}}, true},
        {"kwallet-query list", {"/usr/bin/kwallet-query", "kwallet-query", {"kwallet-query", "-l", "kdewallet"}}, false},
        {"osascript prompt",
         {"/usr/bin/osascript",
          "osascript",
          {"osascript", "-e", "Display Dialog \"pw\" Default Answer \"\" with HIDDEN ANSWER"}},
         true},
        {"osascript dialog only",
         {"/usr/bin/osascript", "osascript", {"osascript", "-e", "display dialog \"hi\""}},
         false},
        {"zenity password", {"/usr/bin/zenity", "zenity", {"zenity", "--password"}}, true},
        {"zenity entry", {"/usr/bin/zenity", "zenity", {"zenity", "--entry", "--text=Name"}}, false},
        {"locate a key", {"/usr/bin/plocate", "plocate", {"locate", "id_rsa"}}, true},
        {"GPG2 in capitals", {"/usr/bin/gpg2", "GPG2", {"gpg2", "--export-secret-keys", "-a"}}, true},
        {"gpg listing", {"/usr/bin/gpg", "gpg", {"gpg", "--list-keys"}}, false},
        {"op read", {"/usr/local/bin/op", "op", {"op", "read", "op://vault/item/password"}}, true},
        {"op item get", {"/usr/local/bin/op", "op", {"op", "item", "get", "x", "--reveal"}}, true},
        {"op item get hidden", {"/usr/local/bin/op", "op", {"op", "item", "get", "x"}}, false},
        {"git credential fill", {"/usr/bin/git", "git", {"git", "credential", "fill"}}, true},
        {"git status", {"/usr/bin/git", "git", {"git", "status"}}, false},
        {"heuristic sweep", {"/usr/bin/grep", "grep", {"grep", "-rn", "aws_secret_access_key", "/home/a"}}, true},
        {"nothing", {"/usr/bin/ls", "ls", {"ls", "-la"}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.exec), c.freeze) << c.name;
}

TEST_F(FreezePredicateTest, TheTargetVaultsEffectiveModeAndRulesDecide) {
    // The dump is judged as an access to pm.keychain, so an allow rule for that vault excuses it
    // and one for shell.ssh does not. A deny rule without a vault covers it as well and wins.
    EXPECT_FALSE(ask(kDump, {kAllow.in("pm.keychain")}));
    EXPECT_TRUE(ask(kDump, {kAllow.in("pm.keychain"), kDeny}));
    EXPECT_TRUE(ask(kDump, {kAllow.in("shell.ssh")}));

    // Each command is tied to a vault of its own, gpg to shell.gnupg and git credential to
    // shell.tokens, so setting just that vault to watch-only is enough to let it pass.
    setVaultMode("shell.gnupg", VaultProtectionMode::watchOnly);
    EXPECT_FALSE(ask({"/usr/bin/gpg", "gpg", {"gpg", "--export-secret-keys"}}));
    setVaultMode("shell.tokens", VaultProtectionMode::watchOnly);
    EXPECT_FALSE(ask({"/usr/bin/git", "git", {"git", "credential", "fill"}}));
}

TEST_F(FreezePredicateTest, AServiceLabelPicksItsVault) {
    // The first vault, in list order, with the label; its mode decides, not the keychain's.
    std::string label;
    std::string vaultID;
    // The label is looked up in the coordinator's own list, so the test does not depend on a
    // particular vault carrying one.
    for (const auto& v : coordinator->vaults.get()) {
        if (v.id != "pm.keychain" && !v.keychainServiceLabels.empty()) {
            label = v.keychainServiceLabels.front();
            vaultID = v.id;
            break;
        }
    }
    ASSERT_FALSE(label.empty());
    // The label is the only thing that points to the vault; the tool and the subcommand alone
    // would lead to the keychain.
    const Exec find{"/usr/bin/security", "security", {"security", "find-generic-password", "-ws", label}};
    EXPECT_TRUE(ask(find));
    setVaultMode(vaultID, VaultProtectionMode::watchOnly);
    EXPECT_FALSE(ask(find));
    EXPECT_TRUE(ask(kDump)) << "without the label the keychain vault is the target";
    // Watch-only and disabled differ here. A watch-only vault is still chosen and its mode says
    // no, while a disabled one is skipped and the armed keychain vault says yes.
    setVaultMode(vaultID, VaultProtectionMode::disabled);
    EXPECT_TRUE(ask(find)) << "a disabled vault is passed over, so the keychain vault is the target";
}

TEST_F(FreezePredicateTest, AMissingHeuristicVaultFallsBackToTheKeychainButKeepsItsScope) {
    // Works on a copy and sets it back, so the coordinator sees the list change once, without the
    // vault that the sweep would belong to.
    auto vaults = coordinator->vaults.get();
    std::erase_if(vaults, [](const ProtectedVault& v) { return v.id == "shell.aws"; });
    coordinator->vaults.set(vaults);
    const Exec sweep{"/usr/bin/grep", "grep", {"grep", "-rn", "aws_secret_access_key", "/home/a"}};
    EXPECT_TRUE(ask(sweep));
    // The mode and the rule scope now come from different vaults. An allow rule for pm.keychain
    // does not help, one for the removed shell.aws still does, and yet it is the keychain's
    // watch-only mode that ends the freeze.
    EXPECT_TRUE(ask(sweep, {kAllow.in("pm.keychain")}));
    EXPECT_FALSE(ask(sweep, {kAllow.in("shell.aws")}));
    setVaultMode("pm.keychain", VaultProtectionMode::watchOnly);
    EXPECT_FALSE(ask(sweep));
}

TEST_F(FreezePredicateTest, ItSignalsNothingAndSpendsNoUse) {
    // The rule names another executable, so it does not excuse this process.
    EXPECT_TRUE(ask(kCatKey, {kAllow.withUses(1).forExecutable("/usr/bin/other")}));
    EXPECT_FALSE(ask(kCatKey, {kAllow.withUses(1)}));
    // The rule that matched just now still has its one use. The predicate only looks; the
    // detection handler is what spends a use when the access is reported.
    EXPECT_EQ(coordinator->snapshotBox()->read().rules.front().remainingUses, 1);
    EXPECT_TRUE(h.interceptor->holds.empty());
    EXPECT_TRUE(h.interceptor->terminated.empty());
    // Runs anything the predicate might have queued, so that an empty log means nothing was
    // recorded, not that it was still waiting.
    h.queue->drain();
    EXPECT_TRUE(coordinator->accessLog.get().empty());
}

}  // namespace
}  // namespace qb
