// Vault matching and the owner check of PolicyEngine.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <set>

#include "platform/FileSystem.h"
#include "engine/PolicyEngine.h"
#include "engine/ProcessInspector.h"
#include "engine/TextMatch.h"
#include "models/Unicode.h"
#include "platform/ProcessNames.h"

namespace qb {

using namespace text;

namespace {

// The original prefixes, then "/usr/lib/": where Debian installs a package's helpers that other
// systems keep in /usr/libexec/ (git runs its credential helpers as /usr/lib/git-core/git).
constexpr std::array<std::string_view, 13> kTrustedCLIInstallPrefixes = {
    "/bin/",   "/usr/bin/",          "/sbin/",         "/usr/sbin/",  "/usr/libexec/", "/System/",
    "/Library/Developer/", "/opt/homebrew/", "/usr/local/", "/opt/local/",   "/nix/store/", "/Applications/",
    "/usr/lib/"};

// Likewise: a tool under /usr/lib/ is the system's own and must carry the package identity.
constexpr std::array<std::string_view, 7> kAppleSystemBinaryPrefixes = {
    "/bin/", "/usr/bin/", "/sbin/", "/usr/sbin/", "/usr/libexec/", "/System/", "/usr/lib/"};

// The entries ending in "Safari" have no closing slash, so they cover every framework whose name
// starts that way. They are used for the Safari vault only, together with the platform signature
// flag.
constexpr std::array<std::string_view, 4> kSafariCryptexPrefixes = {
    "/System/Volumes/Preboot/Cryptexes/App/", "/System/Cryptexes/App/", "/System/Library/PrivateFrameworks/Safari",
    "/System/Volumes/Preboot/Cryptexes/OS/System/Library/PrivateFrameworks/Safari"};

// Narrower than the system binary list above: /bin/, /sbin/ and /usr/bin/ are left out, so a
// general tool run from there does not pass as a daemon even when its parent is process 1.
constexpr std::array<std::string_view, 6> kLaunchdSystemDaemonPrefixes = {
    "/usr/libexec/",    "/System/Library/",  "/System/Applications/", "/System/Volumes/Preboot/Cryptexes/",
    "/System/Cryptexes/", "/usr/sbin/"};

// The vaults that the launchd daemon check in verifyOwner may open. For other vaults that check is
// not made.
constexpr std::array<std::string_view, 4> kAppleSystemVaultIDs = {"pm.keychain", "pm.applenotes", "system.messages",
                                                                  "browser.safari"};

// Written in lowercase because the path is lowercased before the search. A signature on an
// interpreter vouches for the interpreter, not for the script it runs, so these bundles are turned
// away.
constexpr std::array<std::string_view, 4> kInterpreterBundleMarkers = {"/python.app/", "/ruby.app/", "/perl.app/",
                                                                       "/node.app/"};

// Whole lowercased names. These tools can read or copy data for whoever starts them, so a good
// signature and location do not make them a keychain client.
constexpr std::array<std::string_view, 17> kKeychainClientExcludedTools = {
    "security", "osascript", "python", "python3", "node", "ruby", "perl", "curl", "sh",
    "bash",     "zsh",       "cat",    "cp",      "sqlite3", "tar", "zip", "ditto"};

// A daemon must match on both fields: where it runs from and which bundle it is signed as.
struct FileDaemon {
    std::string_view pathPrefix;
    std::string_view bundlePrefix;
};

// Paths are prefixes, so entries without a closing slash take in sibling programs too: the "mds"
// entry also covers "mds_stores" in the same folder.
constexpr std::array<FileDaemon, 5> kSystemFileDaemons = {{
    {"/System/Library/Frameworks/CoreServices.framework/Versions/A/Frameworks/Metadata.framework/Versions/A/Support/mdworker",
     "com.apple.mdworker"},
    {"/System/Library/Frameworks/CoreServices.framework/Versions/A/Frameworks/Metadata.framework/Versions/A/Support/mds",
     "com.apple.mds"},
    {"/System/Library/Frameworks/CoreServices.framework/Versions/A/Frameworks/CoreSpotlight.framework/",
     "com.apple.corespotlightd"},
    {"/System/Library/CoreServices/backupd.bundle/", "com.apple.backupd"},
    {"/usr/libexec/syspolicyd", "com.apple.syspolicyd"},
}};

// The matched entry also serves as the key that selects the argument rules for that tool in
// isAppleTerminalShellSessionArchiverFast.
constexpr std::array<std::string_view, 8> kTerminalHousekeepingExecutables = {
    "/bin/cp", "/bin/mv", "/usr/bin/touch", "/bin/rm", "/bin/mkdir", "/usr/bin/find", "/usr/bin/shlock", "/bin/cat"};

// These make find run another program, so the paths it was given no longer tell what is touched.
constexpr std::array<std::string_view, 4> kFindDisqualifyingActions = {"-exec", "-execdir", "-ok", "-okdir"};
// Flags that may stand before the first path. Any other dash argument marks the start of the find
// expression.
constexpr std::array<std::string_view, 8> kFindLeadingOptions = {"-H", "-L", "-P", "-E", "-X", "-s", "-x", "-d"};

// SSH agents that verify by bundle identifier, each with the team ids its vendor signs with. A
// bundle identifier alone can be claimed by anyone, so a provider without a known team is never
// verified this way.
struct AgentProvider {
    std::string_view bundlePrefix;
    std::string_view socketSuffix;
    std::array<std::string_view, 1> teamIDs;
};
constexpr AgentProvider kSecretiveAgent = {"com.kestrovane.Secretive",
                                           "/com.kestrovane.Secretive.SecretAgent/Data/socket.ssh", {""}};


// Ad-hoc signatures pass this test, so callers that need a real signer check isAdHoc as well.
bool signedAndValid(const CodeSignatureSummary& s) { return s.isSigned && s.isValid; }

// The strictest signature test here: valid, not ad-hoc and marked as platform code. The messages
// in verifyOwner describe that mark as coming from a Debian package.
bool applePlatform(const CodeSignatureSummary& s) {
    return s.isSigned && s.isValid && s.isApplePlatformBinary && !s.isAdHoc;
}

// The executable and every folder above it belong to root and nobody else can write them, so the
// file is what the administrator installed.
bool isRootOwnedAndWriteProtected(const std::string& executablePath) {
    // Checks the file, then each parent up to the root: for /opt/local/bin/x that means
    // /opt/local/bin, /opt/local, /opt and "/". One writable folder is enough to fail, since its
    // owner could swap what lies below. The path must be absolute, which the install prefix check
    // in verifyOwner ensures beforehand.
    std::string path = executablePath;
    while (!path.empty()) {
        const auto st = fileStatus(path, LinkPolicy::refuse);
        // A part that cannot be examined counts as not protected.
        if (!st) return false;
        if (st->st_uid != 0 || (st->st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
        // Asks about real write access in addition to the mode bits. Root is left out because it
        // can write nearly everywhere, and the test would then reject ordinary system paths.
        if (::geteuid() != 0 && isWritableByUs(path)) return false;
        if (path == "/") break;
        const size_t slash = path.rfind('/');
        // When the only slash is the leading one the parent is "/" itself, as cutting at position
        // 0 would leave an empty string and skip the root folder.
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return true;
}

bool isAppleSafariCryptexOrFrameworkBinary(std::string_view executablePath) {
    return hasAnyPrefix(executablePath, kSafariCryptexPrefixes);
}

// Accepts an installed, properly signed application as a user of the keychain vault. All the
// conditions must hold: signer, clean start, install place, position inside the bundle, and not
// being a general tool or interpreter.
bool isVerifiedInstalledMacAppKeychainClient(const ProcessInfoRecord& actor) {
    const auto& s = actor.codeSignature;
    if (!signedAndValid(s) || s.isAdHoc) return false;
    // A signature says nothing about libraries injected at start or about a package script driving
    // the process, so either one rules the app out.
    if (!actor.suspiciousFlags.empty() || actor.supplyChainManager) return false;
    if (!s.bundleID || s.bundleID->empty()) return false;
    // Platform code may lack a team id. Others need one, as it is what ties the signature to a
    // vendor.
    if ((!s.teamID || s.teamID->empty()) && !s.isApplePlatformBinary) return false;
    const std::string& path = actor.executablePath;
    if (!startsWith(path, "/Applications/") && !startsWith(path, "/System/Applications/") &&
        !startsWith(path, "/Library/Application Support/"))
        return false;
    // The program must lie inside an app bundle but not in its Resources folder, where apps keep
    // bundled scripts and helper tools.
    if (!contains(path, ".app/Contents/") || contains(path, "/Contents/Resources/")) return false;
    const std::string lowerPath = unicode::lowercased(path);
    for (auto marker : kInterpreterBundleMarkers)
        if (contains(lowerPath, marker)) return false;
    return !isOneOf(kKeychainClientExcludedTools, unicode::lowercased(actor.processName));
}

// A daemon started by process 1, signed as platform code with an Apple bundle id and run from one
// of the daemon folders. verifyOwner uses it only for the vaults in kAppleSystemVaultIDs.
bool isVerifiedAppleLaunchdSystemDaemon(const ProcessInfoRecord& actor) {
    const auto& s = actor.codeSignature;
    return actor.ppid == 1 && applePlatform(s) && actor.suspiciousFlags.empty() && !actor.supplyChainManager &&
           s.bundleID && startsWith(*s.bundleID, "com.apple.") &&
           hasAnyPrefix(actor.executablePath, kLaunchdSystemDaemonPrefixes);
}

// Covers services that touch files of every kind, such as indexing and backup. verifyOwner asks
// this for any vault, so the path and the bundle id must both fit an entry.
bool isVerifiedMacOSSystemFileDaemon(const ProcessInfoRecord& actor, std::string_view touchedPath) {
    const auto& s = actor.codeSignature;
    if (actor.ppid != 1 || !applePlatform(s) || !actor.suspiciousFlags.empty() || actor.supplyChainManager)
        return false;
    // A missing bundle id becomes an empty string, which none of the required prefixes can match.
    const std::string bundle = s.bundleID.value_or("");
    // The preferences daemon is accepted for preference files only, unlike the daemons in the
    // table, for which the touched path is not considered.
    if (actor.executablePath == "/usr/sbin/cfprefsd" && startsWith(bundle, "com.apple.cfprefsd") &&
        (contains(touchedPath, "/Library/Preferences") || endsWith(touchedPath, ".plist")))
        return true;
    for (const auto& daemon : kSystemFileDaemons)
        if (startsWith(actor.executablePath, daemon.pathPrefix) && startsWith(bundle, daemon.bundlePrefix)) return true;
    return false;
}

// The shell-history folders and files of the Terminal housekeeping rules.
struct HistoryLayout {
    std::array<std::string, 2> sessionFolders;
    // The closing slash keeps neighbours out: "/home/a/.zsh_sessions2/x" does not start with
    // "/home/a/.zsh_sessions/".
    std::array<std::string, 2> sessionPrefixes;
    std::array<std::string, 2> historyFiles;
    std::array<std::string, 4> roots;
    std::string home;

    // The home path is normalized before the other paths are built from it. Comparisons are plain
    // text, so operands must pass through normalized() first to have the same form.
    explicit HistoryLayout(const std::string& homeDirectory)
        : home(PolicyEngine::normalizePath(homeDirectory, homeDirectory)) {
        sessionFolders = {home + "/.zsh_sessions", home + "/.bash_sessions"};
        sessionPrefixes = {home + "/.zsh_sessions/", home + "/.bash_sessions/"};
        historyFiles = {home + "/.zsh_history", home + "/.bash_history"};
        roots = {home + "/.zsh_history", home + "/.zsh_sessions", home + "/.bash_history", home + "/.bash_sessions"};
    }
    std::string normalized(std::string_view operand) const { return PolicyEngine::normalizePath(operand, home); }
    // True only for something below a session folder. The folder itself is handled by
    // isSessionFolderOrInside.
    bool insideSession(std::string_view path) const {
        return startsWith(path, sessionPrefixes[0]) || startsWith(path, sessionPrefixes[1]);
    }
    bool isSessionFolderOrInside(std::string_view path) const {
        return path == sessionFolders[0] || path == sessionFolders[1] || insideSession(path);
    }
    // A place where history may be written: one of the two main files, or a ".history" file within
    // a session folder.
    bool isHistoryTarget(std::string_view path) const {
        return path == historyFiles[0] || path == historyFiles[1] || (endsWith(path, ".history") && insideSession(path));
    }
    // Matches a root itself or a path below it. The added slash keeps "/home/a/.zsh_history2" from
    // counting as ".zsh_history".
    bool underRoot(std::string_view path) const {
        for (const auto& root : roots)
            if (path == root || startsWith(path, root + "/")) return true;
        return false;
    }
};

// Arguments after the program name that are neither empty nor begin with a dash. It knows nothing
// of options that take a value, so such a value is returned as an operand.
std::vector<std::string> plainOperands(const std::vector<std::string>& arguments) {
    std::vector<std::string> out;
    for (size_t i = 1; i < arguments.size(); ++i)
        if (!arguments[i].empty() && arguments[i][0] != '-') out.push_back(arguments[i]);
    return out;
}

// Our pid, asked of the kernel once per process: a forked child asks again.
std::atomic<pid_t> gOwnPID{0};
// Also run in a forked child, where the stored pid would otherwise still be the parent's. Relaxed
// order is enough because no other data depends on this value.
void refreshOwnPID() { gOwnPID.store(::getpid(), std::memory_order_relaxed); }
pid_t ownPID() {
    // A static initialiser runs once even with several threads calling. The pid is stored before
    // the fork handler is registered, so the load below never sees the initial 0.
    static const bool registered = [] {
        refreshOwnPID();
        ::pthread_atfork(nullptr, nullptr, refreshOwnPID);
        return true;
    }();
    (void)registered;
    return gOwnPID.load(std::memory_order_relaxed);
}

}  // namespace

bool PolicyEngine::isSelf(const ProcessInfoRecord& actor) {
    // Our pid, running our executable: a record that only reuses our pid, or a binary that only
    // claims our name or signature, is judged like any other.
    if (actor.pid != ownPID() || actor.executablePath.empty()) return false;
    // Read once and kept, since the running executable does not change without an exec, which
    // would start these statics afresh.
    static const auto own = fileStatus("/proc/self/exe", LinkPolicy::follow);
    const auto st = fileStatus(actor.executablePath, LinkPolicy::follow);
    // Device and inode identify the file itself, so another spelling of the path still matches. If
    // either status could not be read, the answer is no.
    return own && st && st->st_dev == own->st_dev && st->st_ino == own->st_ino;
}

// Picks the vault whose monitored path fits most closely. Disabled vaults are passed over
// throughout, and the result is a copy, so it does not depend on the caller's list.
std::optional<ProtectedVault> PolicyEngine::matchingVault(std::string_view path,
                                                          const std::vector<ProtectedVault>& vaults,
                                                          const std::string& homeDirectory) const {
    const std::string normalized = normalizePath(path, homeDirectory);
    // Runtime caches that hold no secrets are let go before any vault is tried, even if they lie
    // under a monitored folder.
    if (normalized.empty() || isNonSecretRuntimeCachePath(normalized)) return std::nullopt;
    // Agent sockets can lie outside the monitored folders, so they are assigned to the SSH vault
    // directly. If that vault is missing or disabled, the ordinary path match still runs.
    if (ProcessInspector::isSSHAgentSocketPath(normalized, homeDirectory)) {
        for (const auto& vault : vaults)
            if (vault.id == "shell.ssh" && vault.mode != VaultProtectionMode::disabled) return vault;
    }
    const ProtectedVault* best = nullptr;
    size_t bestScore = 0;
    for (const auto& vault : vaults) {
        if (vault.mode == VaultProtectionMode::disabled) continue;
        for (const auto& monitored : vault.monitoredPaths) {
            const std::string prefix = normalizePath(expandTilde(monitored, homeDirectory), homeDirectory);
            if (!pathMatchesVaultPrefix(normalized, prefix)) continue;
            // The longest monitored path wins, measured in code points, and a canary adds 10000. A
            // canary on "/home/a" scores 7 + 10000 = 10007 and beats a plain vault on
            // "/home/a/.ssh" with 12.
            const size_t score =
                unicode::codePointCount(prefix) + (vault.category == VaultCategory::canaryTrap ? 10000 : 0);
            // Only a strictly higher score replaces the best, so on a tie the vault listed first
            // stays.
            if (!best || score > bestScore) {
                best = &vault;
                bestScore = score;
            }
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

// The match holds an index into the policy's own vault list. The returned pointer refers to that
// list and must not be used after the policy is gone; null means no vault matched.
const ProtectedVault* PolicyEngine::matchingVault(std::string_view path, const PreparedPolicy& policy) const {
    const auto match = policy.matchVault(path);
    return match.vault ? &policy.vaults()[*match.vault] : nullptr;
}

// The file name must equal the process name and the path must start with an install prefix.
// "/usr/bin/git" passes for "git", but not for "ssh". A path with "/../" is refused because it
// could begin with a good prefix and still lead elsewhere.
bool PolicyEngine::isTrustedCLIInstallLocation(std::string_view executablePath, std::string_view processName) {
    if (processName.empty() || contains(processName, "/") || contains(executablePath, "/../")) return false;
    if (lastPathComponent(executablePath) != processName) return false;
    return hasAnyPrefix(executablePath, kTrustedCLIInstallPrefixes);
}

// /usr/local/ and the other add-on prefixes are not in this list, so verifyOwner judges tools
// there by root ownership rather than by package identity.
bool PolicyEngine::isAppleSystemBinaryPath(std::string_view executablePath) {
    return hasAnyPrefix(executablePath, kAppleSystemBinaryPrefixes);
}

// Decides from the executable, arguments and open files whether a process is doing the Terminal's
// own history upkeep. It does not look at the signature, injection flags or package managers, so
// callers must test those themselves, as isAppleTerminalShellSessionArchiver and verifyOwner do.
bool PolicyEngine::isAppleTerminalShellSessionArchiverFast(pid_t pid, std::string_view executablePath,
                                                           const std::vector<std::string>& arguments,
                                                           const std::optional<std::string>& touchedPath,
                                                           const std::string& homeDirectory,
                                                           const ProcessTable& table) {
    // Holds the spelling from the table rather than the actual path, so the comparisons below can
    // use fixed strings.
    std::string_view tool;
    for (auto candidate : kTerminalHousekeepingExecutables)
        if (tablePathMatches(candidate, executablePath)) tool = candidate;
    if (tool.empty() || arguments.size() < 2) return false;
    // A cheap text test that turns away most runs of these common tools before any path is
    // normalized.
    bool namesHistory = false;
    for (size_t i = 1; i < arguments.size(); ++i)
        if (contains(arguments[i], ".zsh_") || contains(arguments[i], ".bash_")) namesHistory = true;
    if (!namesHistory) return false;

    const HistoryLayout layout(homeDirectory);
    // An empty list is a refusal: a command that names no path gives no proof that it stays within
    // the session folders.
    auto allInSessions = [&](const std::vector<std::string>& operands) {
        if (operands.empty()) return false;
        for (const auto& operand : operands)
            if (!layout.isSessionFolderOrInside(layout.normalized(operand))) return false;
        return true;
    };

    if (tool == "/bin/mkdir") {
        std::vector<std::string> operands;
        for (size_t i = 1; i < arguments.size(); ++i) {
            const std::string& a = arguments[i];
            // The mode after "-m" is a value rather than a folder. Left in, "700" would be judged
            // as a path outside the sessions and fail the whole command.
            if (a == "-m") {
                ++i;
            } else if (!a.empty() && a[0] != '-') {
                operands.push_back(a);
            }
        }
        // The session folder itself is allowed here, since creating it is part of the upkeep.
        return allInSessions(operands);
    }
    if (tool == "/usr/bin/find") {
        for (const auto& a : arguments)
            if (isOneOf(kFindDisqualifyingActions, unicode::lowercased(a))) return false;
        std::vector<std::string> operands;
        for (size_t i = 1; i < arguments.size(); ++i) {
            const std::string& a = arguments[i];
            // Skipped only before the first path. Later on, a dash argument belongs to the
            // expression and ends the list.
            if (operands.empty() && isOneOf(kFindLeadingOptions, a)) continue;
            // "-f" introduces a path explicitly, so the next argument is taken as an operand
            // whatever it looks like.
            if (a == "-f" && i + 1 < arguments.size()) {
                operands.push_back(arguments[++i]);
                continue;
            }
            // The paths end where the expression begins. In "find ~/.zsh_sessions -name x" only
            // the first argument after the program is judged, not "x".
            if ((!a.empty() && a[0] == '-') || a == "(" || a == "!") break;
            if (!a.empty()) operands.push_back(a);
        }
        return allInSessions(operands);
    }
    if (tool == "/usr/bin/shlock") {
        std::vector<std::string> locks;
        for (size_t i = 1; i < arguments.size(); ++i) {
            const std::string& a = arguments[i];
            if (a == "-f" && i + 1 < arguments.size()) {
                locks.push_back(arguments[++i]);
            } else if (a == "-p" && i + 1 < arguments.size()) {
                // The process id after "-p" is skipped so that it is not taken for an unknown
                // argument.
                ++i;
            } else if (a != "-u") {
                // Unlike the other tools, an unexpected argument refuses the whole command. That
                // includes "-f" or "-p" at the end with no value.
                return false;
            }
        }
        if (locks.empty()) return false;
        // The lock must be a file within a session folder, so naming the folder itself is not
        // enough.
        for (const auto& lock : locks)
            if (!layout.insideSession(layout.normalized(lock))) return false;
        return true;
    }
    if (tool == "/bin/cat") {
        const auto operands = plainOperands(arguments);
        // The upkeep copies one prepared file at a time, so joining several is not accepted.
        if (operands.size() != 1) return false;
        const std::string source = layout.normalized(operands[0]);
        // The source must be a ".historynew" file inside a session folder, which keeps other files
        // from being read out through cat.
        if (!endsWith(source, ".historynew") || !layout.insideSession(source)) return false;
        if (pid > 1) {
            // The target of cat is its standard output and does not appear in the arguments, so
            // descriptor 1 is looked up. If a path is found, it alone decides.
            if (auto out = ProcessInspector::fileDescriptorPath(pid, 1, table))
                return layout.isHistoryTarget(layout.normalized(*out));
            // The process is still there but its output is unknown, so the answer is no. The
            // touched path below is used only once the process has gone, or when no usable pid was
            // given.
            if (table.processExists(pid)) return false;
        }
        return touchedPath && !touchedPath->empty() && layout.isHistoryTarget(layout.normalized(*touchedPath));
    }
    // cp, mv, touch, rm
    const auto operands = plainOperands(arguments);
    if (operands.empty()) return false;
    std::vector<std::string> normalized;
    for (const auto& operand : operands) {
        // One operand outside the history files and folders refuses the command, whichever tool it
        // is.
        normalized.push_back(layout.normalized(operand));
        if (!layout.underRoot(normalized.back())) return false;
    }
    if (tool == "/bin/cp" || tool == "/bin/mv") {
        // A copy or move needs a source and a destination. One of them must be inside a session
        // folder: copying ".zsh_history" to ".zsh_sessions/a.history" passes, while moving
        // ".zsh_history" onto ".bash_history" does not.
        if (normalized.size() < 2) return false;
        for (const auto& path : normalized)
            if (layout.insideSession(path)) return true;
        return false;
    }
    // touch and rm are held to the session folders for every operand, so removing the main history
    // file is not accepted as upkeep.
    for (const auto& path : normalized)
        if (!layout.insideSession(path)) return false;
    return true;
}

// Adds the signature, injection and package-manager tests that the fast form leaves to its caller.
// Those come first, so an actor that fails them costs no look at its arguments.
bool PolicyEngine::isAppleTerminalShellSessionArchiver(const ProcessInfoRecord& actor,
                                                       const std::optional<std::string>& touchedPath,
                                                       const std::string& homeDirectory) {
    const auto& s = actor.codeSignature;
    return s.isSigned && s.isValid && s.isApplePlatformBinary && actor.suspiciousFlags.empty() &&
           !actor.supplyChainManager &&
           isAppleTerminalShellSessionArchiverFast(actor.pid, actor.executablePath, actor.arguments, touchedPath,
                                                   homeDirectory);
}

// Ties a tool to its own credential files in vaults that hold those of many tools, so npm is not
// an owner of the git credentials beside its own. Names are compared exactly and with letter case.
bool PolicyEngine::cliMatchesScopedVaultTarget(std::string_view processName, std::string_view vaultID,
                                               std::string_view touchedPath, const std::string& homeDirectory) {
    const std::string p = normalizePath(touchedPath, homeDirectory);
    auto name = [&](std::initializer_list<std::string_view> names) {
        for (auto n : names)
            if (n == processName) return true;
        return false;
    };
    if (vaultID == "shell.cloudkube") {
        // The first name group that fits returns at once, so a cluster tool asking for the cloud
        // folder gets a plain no.
        if (name({"kubectl", "helm", "k9s"})) return contains(p, "/.kube");
        if (name({"gcloud", "gsutil", "bq"})) return contains(p, "/.config/gcloud");
        return false;
    }
    if (vaultID == "shell.tokens") {
        if (name({"npm", "pnpm", "yarn"})) return endsWith(p, "/.npmrc");
        if (name({"twine"})) return endsWith(p, "/.pypirc");
        // The last test accepts report text in place of a path: the command-line policy describes
        // a git credential request with words that begin this way.
        if (name({"git", "git-credential-osxkeychain"}))
            return endsWith(p, "/.git-credentials") || endsWith(p, "/.netrc") || startsWith(p, "Git credential helper");
        if (name({"docker"})) return contains(p, "/.docker/") || endsWith(p, "/.docker/config.json");
        if (name({"gh"})) return contains(p, "/.config/gh/");
        if (name({"cargo"})) return contains(p, "/.cargo/credentials");
        if (name({"gem", "bundle"})) return contains(p, "/.gem/credentials");
        if (name({"composer"})) return contains(p, "/.composer/auth.json");
        if (name({"psql", "pg_dump", "pg_restore"})) return endsWith(p, "/.pgpass");
        if (name({"mysql", "mysqldump"})) return endsWith(p, "/.my.cnf");
        // In the scoped vaults an unlisted tool is refused, even if the vault's matcher allows its
        // name.
        return false;
    }
    // Other vaults are not split up by tool, so the earlier checks alone decide.
    return true;
}

// Works out whether the path is an agent socket. A caller that already knows can use the overload
// below and save the lookup.
PolicyEngine::OwnerCheckResult PolicyEngine::verifyOwner(const ProcessInfoRecord& actor, const ProtectedVault& vault,
                                                         const std::string& touchedPath,
                                                         const std::string& homeDirectory) const {
    return verifyOwner(actor, vault, touchedPath, homeDirectory,
                       ProcessInspector::isSSHAgentSocketPath(touchedPath, homeDirectory));
}

// Tries kinds of ownership in order, and the first that settles the matter returns. Signed bundles
// come first and command-line tools last. The text is a full sentence for verified and tampered,
// just the manager's name for supplyChain, and empty for notOwner, which callers must allow for.
PolicyEngine::OwnerCheckResult PolicyEngine::verifyOwner(const ProcessInfoRecord& actor, const ProtectedVault& vault,
                                                         const std::string& touchedPath,
                                                         const std::string& homeDirectory,
                                                         bool touchedPathIsAgentSocket) const {
    using R = OwnerCheckResult;
    const auto& s = actor.codeSignature;
    const auto& m = vault.ownerMatcher;
    const std::string& name = actor.processName;
    const std::string& path = actor.executablePath;

    // 1. Bundle owner.
    if (s.bundleID && !m.allowedBundleIDPrefixes.empty()) {
        const std::string& bundle = *s.bundleID;
        // Only a prefix match is needed to make a claim. What the claim is worth is settled by the
        // signature tests that follow.
        bool claimed = false;
        for (const auto& prefix : m.allowedBundleIDPrefixes)
            if (startsWith(bundle, prefix)) claimed = true;
        // Once a bundle id is claimed, each path below returns. A failed claim is reported as
        // tampering and cannot be rescued by a later, weaker check.
        if (claimed) {
            // Built ahead because two of the exits below return it.
            const R verified{OwnerCheck::verified, "Verified signed owner (" + bundle + ") for " + vault.name + "."};
            // The vault's matcher can waive the signature, in which case the bundle id alone is
            // enough.
            if (!m.requireValidCodeSignatureForApps) return verified;
            if (!signedAndValid(s) || s.isAdHoc)
                return {OwnerCheck::tampered, name + " claims bundle ID " + bundle + " for " + vault.name +
                                                  ", but its code signature is invalid or ad-hoc."};
            if (startsWith(bundle, "com.apple.") && !s.isApplePlatformBinary)
                return {OwnerCheck::tampered, name + " claims Apple bundle ID " + bundle + " for " + vault.name +
                                                  ", but is not from a Debian package."};
            // Platform code needs no team id, and an empty team list means the vault sets no such
            // condition. Otherwise the id must be present and listed.
            if (s.isApplePlatformBinary || m.allowedTeamIDs.empty() || (s.teamID && m.allowedTeamIDs.contains(*s.teamID)))
                return verified;
            return {OwnerCheck::tampered, name + " failed Team ID verification for " + vault.name + " (got " +
                                              s.teamID.value_or("none") + "). Possible replaced app binary."};
        }
    }

    // 2. Impersonation of a browser or password manager.
    if ((vault.category == VaultCategory::browser || vault.category == VaultCategory::passwordManager) &&
        vault.id != "pm.keychain") {
        // Reached only if no bundle claim was made, so a process whose name contains the vault's
        // name, in any letter case, has not proved itself its owner.
        const std::string lowerName = unicode::lowercased(name);
        if (contains(lowerName, unicode::lowercased(vault.name)))
            return {OwnerCheck::tampered,
                    "Unverified binary '" + name + "' at " + path + " is impersonating " + vault.name + "."};
    }

    // 3. Apple process names.
    if (m.allowedAppleProcessNames.contains(name) && s.isValid && s.isApplePlatformBinary &&
        (vault.category != VaultCategory::shellCredential || isTrustedCLIInstallLocation(path, name))) {
        // For shell credentials even a genuine tool is not accepted when a package manager stands
        // behind it, because the script that started it decides what it does.
        if (vault.category == VaultCategory::shellCredential && actor.supplyChainManager)
            return {OwnerCheck::supplyChain, *actor.supplyChainManager};
        return {OwnerCheck::verified, "Verified system daemon/tool from a Debian package (" + name + ") for " + vault.name + "."};
    }

    // 4-8. Apple components that legitimately read protected stores.
    if (vault.id == "browser.safari" && s.isValid && s.isApplePlatformBinary && isAppleSafariCryptexOrFrameworkBinary(path))
        return {OwnerCheck::verified, "Verified Safari Cryptex service (" + name + ") for Safari."};
    if (vault.id == "pm.keychain" && isVerifiedInstalledMacAppKeychainClient(actor))
        return {OwnerCheck::verified,
                "Verified signed app (" + s.bundleID.value_or("") + ") accessing " + vault.name + "."};
    // Limited to the vaults that system daemons serve themselves. For other vaults the same daemon
    // goes on to the later checks.
    if (isOneOf(kAppleSystemVaultIDs, vault.id) && isVerifiedAppleLaunchdSystemDaemon(actor))
        return {OwnerCheck::verified, "Verified system daemon from a Debian package (" + name + ") accessing " + vault.name + "."};
    if (vault.id == "shell.history" && s.isSigned && s.isValid && s.isApplePlatformBinary &&
        actor.suspiciousFlags.empty() && !actor.supplyChainManager &&
        isAppleTerminalShellSessionArchiverFast(actor.pid, path, actor.arguments, touchedPath, homeDirectory))
        return {OwnerCheck::verified, "Verified Terminal shell session history manager (" + name + ")."};
    // Asked for any vault, because indexers and backup read files regardless of which vault they
    // belong to.
    if (isVerifiedMacOSSystemFileDaemon(actor, touchedPath))
        return {OwnerCheck::verified, "Verified system service (" + name + ") indexing/scanning metadata."};

    // 9. Signed SSH agent providers serving their own socket.
    if (vault.id == "shell.ssh" && s.bundleID && signedAndValid(s) && !s.isAdHoc && touchedPathIsAgentSocket) {
        const std::string& bundle = *s.bundleID;
        bool onePasswordSocket = false;
        bool verifiedSocket = false;
        if ((startsWith(bundle, "com.1password.") || startsWith(bundle, "com.agilebits.onepassword")) &&
            s.teamID == std::string("2BUA8C4S2C")) {
            if (endsWith(touchedPath, "/2BUA8C4S2C.com.1password/t/agent.sock"))
                verifiedSocket = true;
            else
                onePasswordSocket = endsWith(touchedPath, "/.1password/agent.sock");
        }
        if (!verifiedSocket && startsWith(bundle, kSecretiveAgent.bundlePrefix)) {
            bool vendorTeam = false;
            for (auto team : kSecretiveAgent.teamIDs)
                if (!team.empty() && s.teamID == std::string(team)) vendorTeam = true;
            verifiedSocket = (vendorTeam && endsWith(touchedPath, kSecretiveAgent.socketSuffix)) || onePasswordSocket;
        } else if (!verifiedSocket) {
            verifiedSocket = onePasswordSocket;
        }
        // A failure here is not yet a refusal: the provider can still qualify below as a
        // command-line tool.
        if (verifiedSocket)
            return {OwnerCheck::verified,
                    "Verified signed SSH agent provider (" + bundle + ") for " + touchedPath + "."};
    }

    // 10-14. Command-line tools.
    if (!m.allowedExecutableNames.contains(name)) return {OwnerCheck::notOwner, {}};
    // A package manager in the chain is accepted when it is itself an allowed tool of this vault.
    // With npm allowed, npm's own run may read its file, while another manager's run is reported
    // by name.
    if (actor.supplyChainManager && !m.allowedExecutableNames.contains(*actor.supplyChainManager))
        return {OwnerCheck::supplyChain, *actor.supplyChainManager};
    // An allowed name proves nothing by itself, so the file must also carry that name and lie
    // under an install prefix.
    if (!isTrustedCLIInstallLocation(path, name))
        return {OwnerCheck::tampered, "Untrusted binary '" + name +
                                          "' running outside trusted system/toolchain prefixes (" + path + ")."};
    // The proof required depends on the place: package identity for system folders, a vendor
    // signature for apps, and protected ownership for the remaining prefixes.
    if (isAppleSystemBinaryPath(path)) {
        if (!s.isValid || !s.isApplePlatformBinary || s.isAdHoc)
            return {OwnerCheck::tampered,
                    "Binary '" + name + "' at system path " + path + " lacks a valid Debian package digest."};
    } else if (startsWith(path, "/Applications/")) {
        // Application folders may be writable by users, so the location is not enough and a
        // signature that is not ad-hoc is required.
        if (!signedAndValid(s) || s.isAdHoc)
            return {OwnerCheck::tampered, "App-bundled CLI '" + name + "' at " + path + " lacks a valid vendor signature."};
        // For this tool a signature alone is not enough; it must also come from the expected team.
        if (name == "docker" && s.teamID != std::string("9BNSXJN65R"))
            return {OwnerCheck::tampered,
                    "Docker CLI at " + path + " failed Docker Inc. Team ID verification (9BNSXJN65R)."};
    } else if (!isRootOwnedAndWriteProtected(path)) {
        // Unsigned tools are trusted by where they live, which only holds where users cannot write.
        return {OwnerCheck::tampered, "Unsigned binary '" + name + "' at " + path +
                                          " lies outside a root-owned, write-protected location."};
    }
    // Comes last because it concerns the target and not the tool. A genuine kubectl reading
    // "/.config/gcloud" is merely not the owner, so it is not reported as tampered.
    if (!cliMatchesScopedVaultTarget(name, vault.id, touchedPath, homeDirectory)) return {OwnerCheck::notOwner, {}};
    return {OwnerCheck::verified, "Authorized CLI tool (" + name + ") for " + vault.name + "."};
}

}  // namespace qb
