/*
 * Builds a record of one process from a pid or an audit token: its name, arguments, flags,
 * ancestry, agent socket and code signature. The inspectProcess overloads differ in where the
 * basic facts come from and how firmly they are tied to one process; they share snapshot, which
 * reads the argument block and derives the rest from it. The token overloads look at the
 * executable again after the snapshot and drop the record if it no longer matches. The static
 * methods are smaller queries over a process table given by the caller. Electron answers are
 * cached for the whole program behind one mutex, and the static agent-socket calls go to the
 * shared registry.
 */
#include "engine/ProcessInspector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>
#include <set>

#include "platform/FileSystem.h"
#include "engine/PolicyEngine.h"
#include "engine/TextMatch.h"
#include "models/Unicode.h"
#include "platform/Pidfd.h"
#include "platform/ProcessExecutable.h"
#include "platform/ProcessNames.h"

namespace qb {

using namespace text;

namespace {

// A block claiming more arguments than this is refused as a whole, not cut short.
constexpr int32_t kMaxArgc = 4095;
// Counted only to end the parse: once the arguments are complete and this many variables are held,
// the rest of the block is not looked at.
constexpr size_t kMaxEnvironmentStrings = 256;
constexpr size_t kMaxAncestors = 6;
constexpr size_t kMaxChildren = 64;
constexpr size_t kMaxOpenFilePaths = 256;
constexpr size_t kMaxCandidateDescriptors = 512;
constexpr size_t kMaxSocketPrefix = 103;
constexpr size_t kMaxFilePrefix = 1023;
// Compared with ">" before an insert, so the cache can reach 257 bundles before it is emptied.
constexpr size_t kElectronCacheBound = 256;

// The loader's injection variables: the DYLD ones, then the Linux loader's.
constexpr std::array<std::string_view, 7> kDyldInjectionEnvPrefixes = {
    "DYLD_INSERT_LIBRARIES=", "DYLD_FRAMEWORK_PATH=", "DYLD_LIBRARY_PATH=", "SSLKEYLOGFILE=",
    "LD_PRELOAD=",            "LD_AUDIT=",            "LD_LIBRARY_PATH="};
// Matched as prefixes and with case, so the value has to begin with 1 or true; a value of 0 raises
// no flag.
constexpr std::array<std::string_view, 2> kElectronNodeEnvPrefixes = {"ELECTRON_RUN_AS_NODE=1",
                                                                      "ELECTRON_RUN_AS_NODE=true"};
// Ordinary settings in themselves: one is flagged only when its value mentions a staging folder.
// The "=" keeps PYTHONPATH from matching a longer variable name and is cut off for the flag.
constexpr std::array<std::string_view, 8> kUntrustedStagingHookEnvKeys = {
    "PYTHONPATH=",  "PYTHONSTARTUP=", "RUBYOPT=",      "PERL5OPT=",
    "GIT_ASKPASS=", "SSH_ASKPASS=",   "SUDO_ASKPASS=", "GIT_SSH_COMMAND="};
// Looked for anywhere in a value, not just at its start, so "/Users/u/Downloads/a.js" matches
// through "/Downloads/". The closing slash keeps "/tmpfiles" out.
constexpr std::array<std::string_view, 6> kStagingFolders = {"/tmp/",      "/private/tmp/", "/var/tmp/",
                                                             "/private/var/tmp/", "/Downloads/", "/dev/shm/"};
// Browser remote-control arguments: Chromium's, then the pipe form and Firefox's single-dash ones.
constexpr std::array<std::string_view, 7> kDangerousArgSubstrings = {
    "--remote-debugging-port", "--remote-allow-origins", "--headless", "--remote-debugging-pipe",
    "-marionette",             "-start-debugger-server", "-headless"};
// Compared whole with a lowercased process name, so a new entry must be in lower case to match.
constexpr std::array<std::string_view, 15> kPackageManagers = {"npm",    "npx",   "pnpm", "yarn",  "bun",
                                                               "pip",    "pip3",  "uv",   "poetry", "conda",
                                                               "cargo",  "gem",   "bundle", "composer", "go"};
// The original tools, then the Linux debugger, the desktop secret-store tools, password dialogs
// and the file-name index (the command-line guard's names).
constexpr std::array<std::string_view, 19> kSuspiciousCLIComms = {
    "gpg", "gpg2",    "gcore", "lldb", "mdfind", "osascript",     "op",     "security", "ssh",    "ssh-add",
    "scp", "sftp",    "gdb",   "secret-tool",   "kwallet-query", "zenity", "kdialog",  "locate", "plocate"};

// Keeps the order in which flags were first found. The linear search suits lists bounded by the
// few flag names above.
void appendOnce(std::vector<std::string>& list, std::string_view flag) {
    for (const auto& existing : list)
        if (existing == flag) return;
    list.emplace_back(flag);
}

// "--headless" also contains "-headless": an argument is flagged once, by the first entry that
// holds the later one.
bool matchesEarlierEntry(std::string_view arg, size_t index) {
    // For "--headless" and the entry "-headless" (index 6), the entry at index 2 contains
    // "-headless" and is in the argument, so the later one is skipped. For a plain "-headless" no
    // earlier entry is in the argument, and it is flagged under its own name. This works only
    // while the longer entry stands before the one it contains.
    for (size_t i = 0; i < index; ++i)
        if (contains(kDangerousArgSubstrings[i], kDangerousArgSubstrings[index]) &&
            contains(arg, kDangerousArgSubstrings[i]))
            return true;
    return false;
}

bool mentionsStagingFolder(std::string_view value) {
    for (auto folder : kStagingFolders)
        if (contains(value, folder)) return true;
    return false;
}

// The name a process goes by: its executable's base name with Debian's alternative names
// mapped back, or the kernel's short name when the path gives none.
std::string processNameFor(const std::string& executablePath, const std::string& comm) {
    const std::string base = lastPathComponent(executablePath);
    // No usable base name means no alternative name to map back, so the kernel's name is returned
    // as it is.
    if (base.empty() || base == "/") return comm;
    return canonicalProcessName(base);
}

// Shared reading of the argument block: argc, then the strings after the executable path.
class ArgumentBlockReader {
public:
    // Only a view is kept: the block must outlive the reader and the strings that next returns.
    explicit ArgumentBlockReader(std::string_view block) : block_(block) {}

    // argc when the block is well formed and argc lies in [minArgc, 4095].
    std::optional<int32_t> open(int32_t minArgc) {
        // Four bytes of argc and at least one byte after them, or there is nothing to read.
        if (block_.size() < 5 || block_.size() > ProcessInspector::kMaxArgumentBlockBytes) return std::nullopt;
        uint32_t raw = 0;
        // Least significant byte first: 02 00 00 00 gives 2. The step through unsigned char keeps
        // a byte of 0x80 or more from being sign-extended over the higher bits.
        for (int i = 0; i < 4; ++i) raw |= static_cast<uint32_t>(static_cast<unsigned char>(block_[i])) << (8 * i);
        const auto argc = static_cast<int32_t>(raw);
        // An argc with the top bit set has become negative by now and is refused here too, since
        // callers pass a minimum of 0 or 1.
        if (argc < minArgc || argc > kMaxArgc) return std::nullopt;
        // Passes over the executable path and its padding. With "/bin/ls" at offset 4 and three
        // NULs after it, find stops at 11 and the first argument starts at 14.
        size_t pos = block_.find('\0', 4);
        if (pos == std::string_view::npos) return std::nullopt;
        while (pos < block_.size() && block_[pos] == '\0') ++pos;
        // A block that ends with the path is refused, so after a successful open there is at least
        // one string to read.
        if (pos >= block_.size()) return std::nullopt;
        pos_ = pos;
        return argc;
    }

    // Meaningful only after open has succeeded; until then the position is still at the argc
    // bytes.
    bool atEnd() const { return pos_ >= block_.size(); }

    // The next string, and the NUL run after it skipped; absent when it is not valid UTF-8.
    std::optional<std::string_view> next() {
        // The last string may lack its NUL: find then gives npos, and min turns that into the end
        // of the block.
        const size_t end = std::min(block_.find('\0', pos_), block_.size());
        const std::string_view text = block_.substr(pos_, end - pos_);
        // The position moves on before the text is checked, so a string that is not valid UTF-8 is
        // still consumed and a caller's loop cannot stall on it.
        pos_ = end;
        while (pos_ < block_.size() && block_[pos_] == '\0') ++pos_;
        if (!unicode::isValidUtf8(text)) return std::nullopt;
        return text;
    }

private:
    std::string_view block_;
    size_t pos_ = 0;
};

// The block's arguments as texts of their own and its environment as views into it: the
// environment is only looked through, never kept.
struct BlockStrings {
    std::vector<std::string> args;
    std::vector<std::string_view> env;
};

// The views in env point into the caller's block, which must stay alive for as long as they are
// used. A malformed block gives two empty lists.
BlockStrings parseBlockStrings(std::string_view block) {
    BlockStrings result;
    ArgumentBlockReader reader(block);
    // An argc of 0 is accepted here, and every string then counts as environment;
    // parseArgumentsOnly asks for at least 1.
    const auto argc = reader.open(0);
    if (!argc) return result;
    const auto wanted = static_cast<size_t>(*argc);
    while (!reader.atEnd()) {
        if (const auto text = reader.next()) {
            if (result.args.size() < wanted) {
                result.args.emplace_back(*text);
            } else {
                result.env.push_back(*text);
            }
        }
        // Both conditions are needed: the arguments must be complete first, however many there
        // are, and only then does the environment limit end the loop.
        if (result.args.size() == wanted && result.env.size() >= kMaxEnvironmentStrings) break;
    }
    return result;
}

// A template so that snapshot can pass views into the block and the public wrapper its own
// strings, without copying either. Flags come out in the order of the environment, once each.
template <class Environment>
std::vector<std::string> environmentFlags(const Environment& environment, bool isElectronExec) {
    std::vector<std::string> flags;
    for (const std::string_view entry : environment) {
        // An empty value loads nothing, hence the size test: "LD_PRELOAD=" alone is not flagged,
        // "LD_PRELOAD=/x.so" gives the flag "LD_PRELOAD".
        for (auto prefix : kDyldInjectionEnvPrefixes)
            if (startsWith(entry, prefix) && entry.size() > prefix.size())
                appendOnce(flags, prefix.substr(0, prefix.size() - 1));
        // The variable matters only to an Electron program, so for others it is ignored.
        // NODE_OPTIONS below is checked for every process.
        if (isElectronExec) {
            for (auto prefix : kElectronNodeEnvPrefixes)
                if (startsWith(entry, prefix)) appendOnce(flags, "ELECTRON_RUN_AS_NODE");
        }
        constexpr std::string_view kNodeOptions = "NODE_OPTIONS=";
        if (startsWith(entry, kNodeOptions)) {
            const std::string_view value = entry.substr(kNodeOptions.size());
            // Lowered for the option names only. The folder test below takes the original value,
            // because "/Downloads/" in the list has a capital letter and would not be found in
            // lowered text.
            const std::string lowered = unicode::lowercased(value);
            const bool preloads = contains(lowered, "--require") || contains(lowered, "--import") || contains(lowered, "-r ");
            // Both halves are needed: "--require /tmp/hook.js" is flagged, while "--require
            // /opt/app/hook.js" and "--max-old-space-size=4096" are not.
            if (preloads && mentionsStagingFolder(value)) appendOnce(flags, "NODE_OPTIONS");
        }
        for (auto key : kUntrustedStagingHookEnvKeys)
            if (startsWith(entry, key) && mentionsStagingFolder(entry.substr(key.size())))
                appendOnce(flags, key.substr(0, key.size() - 1));
    }
    return flags;
}

// Must be held around each use of electronCache. As function-local statics, lock and map are built
// on first use, whatever the order in which other statics start.
std::mutex& electronCacheLock() {
    static std::mutex lock;
    return lock;
}
std::map<std::string, bool>& electronCache() {
    static std::map<std::string, bool> cache;
    return cache;
}

// Whether the process the token names still holds its pid: its pidfd has not ended (a pid is
// not handed out again while its process lives), or without one the start time is the token's.
bool tokenStillNamesProcess(const AuditToken& token, const ProcessTable& table) {
    if (token.pidfd) return !pidfdHasExited(token.pidfdValue());
    // With neither a pidfd nor a start time there is nothing to compare, so the pid alone decides.
    if (token.startTime == 0) return true;
    const auto info = table.statInfo(token.pid);
    return info && info->startTime == token.startTime;
}

// Absent both when the process is gone and when its path cannot be read, so callers treat the two
// alike. The token overloads call it before and after their reads and compare the results.
std::optional<std::string> tokenExecutablePath(const AuditToken& token, const ProcessTable& table) {
    if (!tokenStillNamesProcess(token, table)) return std::nullopt;
    auto path = table.executablePath(token.pid);
    if (!path || path->empty()) return std::nullopt;
    return path;
}

}  // namespace

ProcessInspector::ProcessInspector(CodeSignatureInspector& signatureInspector, const ProcessTable& table,
                                   SSHAgentSocketRegistry& agentSockets)
    : signatureInspector_(signatureInspector), table_(table), agentSockets_(agentSockets), ancestors_(table) {}

ProcessInspector& ProcessInspector::shared() {
    static ProcessInspector instance(CodeSignatureInspector::shared());
    return instance;
}

// --- records -------------------------------------------------------------------------------------

std::optional<ProcessInfoRecord> ProcessInspector::inspectProcess(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    const auto info = table_.bsdInfo(pid);
    if (!info) return std::nullopt;
    // When the path cannot be read the kernel's name stands in for it, so executablePath in the
    // record may be a bare name.
    std::string path = executablePath(pid, table_).value_or(info->comm);
    // The one call that lets snapshot register an agent socket; the token overloads pass false.
    auto record = snapshot(pid, *info, std::move(path), true);
    if (record) record->codeSignature = signatureInspector_.inspect(record->executablePath, false);
    return record;
}

std::optional<ProcessInfoRecord> ProcessInspector::inspectProcess(const AuditToken& auditToken) const {
    const pid_t pid = auditToken.pid;
    if (pid <= 0) return std::nullopt;
    // Read before everything else: it is the value that the path read at the end must equal.
    const auto firstPath = tokenExecutablePath(auditToken, table_);
    if (!firstPath) return std::nullopt;
    const auto info = table_.bsdInfo(pid);
    if (!info) return std::nullopt;
    auto record = snapshot(pid, *info, *firstPath, false);
    if (!record) return std::nullopt;
    record->codeSignature = signatureInspector_.inspectAuditToken(auditToken);
    // The process exited or replaced its image meanwhile: the snapshot describes no one.
    const auto secondPath = tokenExecutablePath(auditToken, table_);
    if (!secondPath || *secondPath != *firstPath) return std::nullopt;
    return record;
}

std::optional<ProcessInfoRecord> ProcessInspector::inspectProcess(const AuditToken& auditToken,
                                                                  const IdentifiedProcess& identified) const {
    const pid_t pid = auditToken.pid;
    // Reusing the identified facts relies on the pidfd to show that the process still lives, and
    // on a known path to compare at the end. Without either, everything is read afresh.
    if (pid <= 0 || !auditToken.pidfd || identified.executablePath.empty()) return inspectProcess(auditToken);
    // Stands in for a bsdInfo read with the facts already known. snapshot uses only ppid, uid and
    // comm, so the '?' given as state reaches no record.
    const ProcessBsdInfo info{.pid = pid,
                              .ppid = identified.ppid,
                              .uid = identified.uid,
                              .comm = identified.comm,
                              .state = '?',
                              .startTime = auditToken.startTime};
    auto record = snapshot(pid, info, identified.executablePath, false);
    if (!record) return std::nullopt;
    record->codeSignature = signatureInspector_.inspectAuditToken(auditToken, identified.executable);
    // The process exited or replaced its image since it was identified (before the snapshot as
    // well: neither can be undone): the snapshot describes no one. The running inode too, since
    // the signature verdict is that inode's.
    const auto path = tokenExecutablePath(auditToken, table_);
    if (!path || *path != identified.executablePath) return std::nullopt;
    // The path alone would miss an exec of a new file put at the same place: the path is equal,
    // but the inode is, say, 57 where 41 was identified.
    const auto running = executableStatus(pid);
    if (!running || static_cast<uint64_t>(running->st_dev) != identified.executable.dev ||
        static_cast<uint64_t>(running->st_ino) != identified.executable.ino)
        return std::nullopt;
    return record;
}

std::optional<ProcessInfoRecord> ProcessInspector::snapshot(pid_t pid, const ProcessBsdInfo& info,
                                                            std::string path, bool registerAgentSocket) const {
    ProcessInfoRecord record;
    record.pid = pid;
    record.ppid = info.ppid;
    record.uid = info.uid;
    // Derived before the path is moved into the record on the next line; the other order would
    // read a moved-from string.
    record.processName = processNameFor(path, info.comm);
    record.executablePath = std::move(path);
    const auto block = table_.argumentBlock(pid, kMaxArgumentBlockBytes, record.executablePath);
    // A block that cannot be read leaves arguments and environment empty, and the record is still
    // built. The block has to stay in scope until environmentFlags has run, since env only points
    // into it.
    auto [args, env] = block ? parseBlockStrings(*block) : BlockStrings{};

    constexpr std::string_view kAuthSock = "SSH_AUTH_SOCK=";
    // Takes the first SSH_AUTH_SOCK that is not blank and stops there; blank ones are passed over.
    for (const std::string_view entry : env) {
        if (!startsWith(entry, kAuthSock)) continue;
        const std::string value = unicode::trimmed(entry.substr(kAuthSock.size()));
        if (value.empty()) continue;
        std::string normalized = PolicyEngine::normalizePath(value, "");
        if (registerAgentSocket) {
            // Only a socket of the current user names an agent: another user's socket in a
            // variable the process chose would otherwise join the SSH vault.
            auto st = fileStatus(value, LinkPolicy::refuse);
            // The path is tried as the process wrote it, then in its normalized form. The
            // normalized form is what gets registered, whichever of the two was found.
            if (!st) st = fileStatus(normalized, LinkPolicy::refuse);
            if (st && S_ISSOCK(st->st_mode) && st->st_uid == agentSockets_.currentUid())
                agentSockets_.registerPath(normalized, "");
        }
        // Recorded even when the socket was not registered: the record tells what the process was
        // given, not whether it was accepted.
        record.sshAuthSockPath = std::move(normalized);
        break;
    }

    // An assignment, so it has to come before the argument loop, which appends to the same list.
    record.suspiciousFlags = environmentFlags(env, isElectronBundleExecutable(record.executablePath));
    for (const auto& arg : args)
        for (size_t i = 0; i < kDangerousArgSubstrings.size(); ++i)
            if (contains(arg, kDangerousArgSubstrings[i]) && !matchesEarlierEntry(arg, i))
                appendOnce(record.suspiciousFlags, kDangerousArgSubstrings[i]);

    record.ancestry = buildAncestry(info.ppid);
    // Needs the ancestry from the line above and the arguments before they are moved into the
    // record below.
    record.supplyChainManager = detectSupplyChain(record.processName, args, record.ancestry);
    record.arguments = std::move(args);
    return record;
}

// --- arguments and flags -------------------------------------------------------------------------

ArgumentsAndEnvironment ProcessInspector::argumentsAndEnvironment(pid_t pid, const ProcessTable& table) {
    const auto block = table.argumentBlock(pid, kMaxArgumentBlockBytes);
    if (!block) return {};
    return parseArgumentBlock(*block);
}

std::vector<std::string> ProcessInspector::argumentsOnly(pid_t pid, const ProcessTable& table) {
    const auto block = table.argumentBlock(pid, kMaxArgumentBlockBytes);
    if (!block) return {};
    return parseArgumentsOnly(*block);
}

ArgumentsAndEnvironment ProcessInspector::parseArgumentBlock(std::string_view block) {
    // The environment is copied into strings for the result, as the views would dangle once the
    // caller's block is gone.
    auto [args, env] = parseBlockStrings(block);
    return {std::move(args), std::vector<std::string>(env.begin(), env.end())};
}

std::vector<std::string> ProcessInspector::parseArgumentsOnly(std::string_view block) {
    std::vector<std::string> args;
    ArgumentBlockReader reader(block);
    const auto argc = reader.open(1);
    if (!argc) return args;
    const auto wanted = static_cast<size_t>(*argc);
    // The claimed count can be as high as 4095, so only a small part is reserved up front; the
    // vector grows if more arguments really follow.
    args.reserve(std::min<size_t>(wanted, 32));
    while (!reader.atEnd() && args.size() < wanted)
        if (const auto text = reader.next()) args.emplace_back(*text);
    return args;
}

std::vector<std::string> ProcessInspector::detectSuspiciousEnvironmentFlags(const std::vector<std::string>& environment,
                                                                            bool isElectronExec) {
    return environmentFlags(environment, isElectronExec);
}

bool ProcessInspector::isElectronBundleExecutable(const std::string& executablePath) {
    if (executablePath.empty() || contains(executablePath, "/Contents/Resources/")) return false;
    if (!contains(executablePath, ".app/Contents/MacOS/")) return false;
    // Cut at the first ".app/": for "/Applications/Foo.app/Contents/Frameworks/Foo
    // Helper.app/Contents/MacOS/Foo Helper" the bundle is "/Applications/Foo.app". A helper thus
    // shares the answer, and the cache entry, of the application around it.
    const std::string bundle = executablePath.substr(0, executablePath.find(".app/")) + ".app";
    {
        std::lock_guard guard(electronCacheLock());
        const auto it = electronCache().find(bundle);
        if (it != electronCache().end()) return it->second;
    }
    // Looked up with the lock released, so slow file access does not hold up other threads. Two
    // threads may look up the same bundle at once; the later one just writes its answer over the
    // other.
    const bool electron = pathExists(bundle + "/Contents/Frameworks/Electron Framework.framework");
    std::lock_guard guard(electronCacheLock());
    // Emptied as a whole rather than by age; a dropped bundle costs one more file lookup. Until
    // then an answer, yes or no, is kept.
    if (electronCache().size() > kElectronCacheBound) electronCache().clear();
    electronCache()[bundle] = electron;
    return electron;
}

std::optional<std::string> ProcessInspector::executablePath(pid_t pid, const ProcessTable& table) {
    auto path = table.executablePath(pid);
    if (!path || path->empty()) return std::nullopt;
    return path;
}

std::string ProcessInspector::fastLastPathComponent(std::string_view path) { return lastPathComponent(path); }

std::vector<AncestorProcess> ProcessInspector::buildAncestry(pid_t startingFromPPID) const {
    std::vector<AncestorProcess> ancestry;
    // Parents 0 and 1 are not listed: the chain ends below them.
    if (startingFromPPID < 2) return ancestry;
    std::set<pid_t> visited;
    pid_t current = startingFromPPID;
    // The parents are read one after another while processes come and go, so a reused pid could
    // close a loop; a pid seen before ends the walk.
    while (ancestry.size() < kMaxAncestors && visited.insert(current).second) {
        auto ancestor = ancestors_.read(current);
        // An ancestor that cannot be read ends the chain, and those nearer to the process are
        // kept.
        if (!ancestor) break;
        std::string path = ancestor->executablePath.empty() ? ancestor->comm : std::move(ancestor->executablePath);
        std::string name = processNameFor(path, ancestor->comm);
        // Put in front, so the list runs from the farthest ancestor to the direct parent: starting
        // at 300, whose parent is 200, whose parent is 1, the result is 200, 300.
        ancestry.insert(ancestry.begin(), AncestorProcess{current, std::move(name), std::move(path)});
        current = ancestor->ppid;
        if (current < 2) break;
    }
    return ancestry;
}

std::optional<std::string> ProcessInspector::detectSupplyChain(const std::string& actorName,
                                                               const std::vector<std::string>& actorArgs,
                                                               const std::vector<AncestorProcess>& ancestry) {
    // The process itself comes first, then its ancestors, then its arguments. Names are lowered
    // only for the comparison; the result keeps the name as it was.
    if (isOneOf(kPackageManagers, unicode::lowercased(actorName))) return actorName;
    // The list starts with the farthest ancestor, so with cargo above npm the answer is cargo.
    for (const auto& ancestor : ancestry)
        if (isOneOf(kPackageManagers, unicode::lowercased(ancestor.name))) return ancestor.name;
    // The weakest sign, used last: a path or script name in the arguments tells of a package but
    // not of its manager, hence the general name.
    for (const auto& arg : actorArgs)
        if (contains(arg, "node_modules/.bin") || contains(arg, "postinstall") || contains(arg, "site-packages"))
            return std::string("package-script");
    return std::nullopt;
}

// --- process table and open files ----------------------------------------------------------------

std::optional<ProcessActivityStamp> ProcessInspector::queryActivityStamp(pid_t pid, const ProcessTable& table) {
    if (pid <= 1) return std::nullopt;
    const auto info = table.bsdInfo(pid);
    if (!info) return std::nullopt;
    ProcessActivityStamp stamp;
    stamp.uid = info->uid;
    const auto start = splitStartTime(info->startTime);
    stamp.startSec = start.sec;
    stamp.startUsec = start.usec;
    // An unreadable count becomes 0 and looks the same as no open descriptors; the stamp is still
    // returned.
    stamp.openFDCount = table.openDescriptorCount(pid).value_or(0);
    stamp.unixSyscalls = foldedActivityCounter(table.activityCounter(pid));
    // Compared exactly with the kernel's name, which Linux cuts to 15 characters: a longer entry
    // in the list would not match there.
    stamp.isSuspiciousCLIComm = isOneOf(kSuspiciousCLIComms, info->comm);
    stamp.isAgentComm = info->comm == "ssh-agent" || info->comm == "gpg-agent";
    return stamp;
}

std::vector<pid_t> ProcessInspector::listAllPIDs(const ProcessTable& table) { return table.listAllPIDs(); }

std::vector<pid_t> ProcessInspector::listUserPIDs(uint32_t uid, const ProcessTable& table) {
    const auto all = table.listAllPIDs();
    const pid_t self = ::getpid();
    std::vector<pid_t> pids;
    pids.reserve(all.size() / 2);
    for (pid_t pid : all) {
        if (pid <= 1 || pid == self) continue;
        const auto info = table.bsdInfo(pid);
        // A process that ended after the listing has no info any more and is left out.
        if (info && info->uid == uid) pids.push_back(pid);
    }
    return pids;
}

std::vector<pid_t> ProcessInspector::listChildPIDs(pid_t pid, const ProcessTable& table) {
    std::vector<pid_t> children;
    for (pid_t child : table.childPIDs(pid, kMaxChildren))
        if (child >= 2 && children.size() < kMaxChildren) children.push_back(child);
    return children;
}

std::optional<std::string> ProcessInspector::fileDescriptorPath(pid_t pid, int fd, const ProcessTable& table) {
    if (pid <= 1 || fd < 0) return std::nullopt;
    auto path = table.descriptorPath(pid, fd);
    if (!path || path->empty()) return std::nullopt;
    return path;
}

std::optional<std::string> ProcessInspector::currentWorkingDirectory(pid_t pid, const ProcessTable& table) {
    auto path = table.currentWorkingDirectory(pid);
    if (!path || path->empty()) return std::nullopt;
    return path;
}

std::vector<std::string> ProcessInspector::openFilePaths(pid_t pid, const ProcessTable& table) {
    std::vector<std::string> paths;
    // The limit is on the descriptors asked for, and the filter for files comes after it, so fewer
    // paths than the limit may come back. A file open twice is listed twice.
    const auto descriptors = table.descriptors(pid, kMaxOpenFilePaths);
    if (!descriptors) return paths;
    for (const auto& d : *descriptors)
        if (d.kind == DescriptorKind::file && !d.path.empty()) paths.push_back(d.path);
    return paths;
}

std::vector<std::string> ProcessInspector::buildWatchedCPrefixes(const std::vector<std::string>& paths) {
    std::vector<std::string> prefixes;
    prefixes.reserve(paths.size() + 4);
    for (const auto& path : paths) {
        if (path.empty()) continue;
        prefixes.push_back(path);
        // On macOS /var and /tmp are links into /private, and an open file may show under the
        // resolved path. "/var/db/x" is therefore watched as "/private/var/db/x" too, while
        // "/variable" is not doubled.
        if (path == "/var" || path == "/tmp" || startsWith(path, "/var/") || startsWith(path, "/tmp/"))
            prefixes.push_back("/private" + path);
    }
    return prefixes;
}

std::vector<std::string> ProcessInspector::openCandidateVaultPaths(pid_t pid, uint32_t /*hintFDCount*/,
                                                                   const std::vector<std::string>& cPrefixes,
                                                                   const ProcessTable& table) {
    std::vector<std::string> candidates;
    if (cPrefixes.empty()) return candidates;
    const auto descriptors = table.descriptors(pid, kMaxCandidateDescriptors);
    if (!descriptors) return candidates;

    // A prefix matches itself or a name that goes on with one of four separators: "/home/u/login"
    // covers "/home/u/login-journal" and "/home/u/login/x" but not "/home/u/logins". The limit
    // applies to the prefix's length, not to the candidate's.
    auto matches = [&](const std::string& candidate, size_t fieldLimit) {
        for (const auto& prefix : cPrefixes) {
            if (prefix.empty() || prefix.size() > fieldLimit || !startsWith(candidate, prefix)) continue;
            if (candidate.size() == prefix.size()) return true;
            const char next = candidate[prefix.size()];
            if (next == '-' || next == '.' || next == '/' || next == '_') return true;
        }
        return false;
    };

    for (const auto& d : *descriptors) {
        if (d.kind == DescriptorKind::socket) {
            // The path a connected local socket leads to is its peer's, the listener's.
            const auto socket = table.unixSocket(d.socketInode);
            // Two lookups are needed: a descriptor with socket inode 900 gives peer 901, and the
            // entry for 901 holds the path. A socket with no peer leads nowhere and is skipped.
            if (!socket || socket->peerInode == 0) continue;
            const auto peer = table.unixSocket(socket->peerInode);
            if (!peer || peer->path.empty()) continue;
            if (matches(peer->path, kMaxSocketPrefix)) candidates.push_back(peer->path);
        } else if (d.kind == DescriptorKind::file) {
            if (!d.path.empty() && matches(d.path, kMaxFilePrefix)) candidates.push_back(d.path);
        }
    }
    return candidates;
}

// --- SSH-agent sockets ---------------------------------------------------------------------------

void ProcessInspector::registerSSHAgentSocketPath(std::string_view path, std::string_view homeDirectory) {
    // This and the static calls below use the shared registry, while snapshot uses the one given
    // to the constructor; an inspector built with another registry does not see what is registered
    // here.
    SSHAgentSocketRegistry::shared().registerPath(path, homeDirectory);
}

void ProcessInspector::unregisterSSHAgentSocketPath(std::string_view path, std::string_view homeDirectory) {
    SSHAgentSocketRegistry::shared().unregisterPath(path, homeDirectory);
}

std::vector<std::string> ProcessInspector::activeSSHAgentSocketPaths() {
    return SSHAgentSocketRegistry::shared().activePaths();
}

bool ProcessInspector::isSSHAgentSocketPath(std::string_view path, std::string_view homeDirectory) {
    return SSHAgentSocketRegistry::shared().isAgentSocketPath(path, homeDirectory);
}

std::vector<std::string> ProcessInspector::discoverActiveSSHAgentSockets(std::string_view homeDirectory,
                                                                        bool readAgentProcesses) {
    return SSHAgentSocketRegistry::shared().discover(homeDirectory, readAgentProcesses);
}

}  // namespace qb
