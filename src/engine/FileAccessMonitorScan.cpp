// The periodic scan of FileAccessMonitor: open vault files and agent sockets of the user's
// processes (without kernel authorization; with it, once after the start and after each vault
// change) and credential tools on the command line (always).
#include <unistd.h>

#include <algorithm>
#include <array>

#include "engine/FileAccessMonitor.h"
#include "engine/PolicyEngine.h"
#include "engine/TextMatch.h"
#include "platform/Clock.h"

namespace qb {

using namespace text;

namespace {

// The original names, then the Linux debugger and the desktop secret-store tools (the activity
// stamp's suspicious names are the same).
constexpr std::array<std::string_view, 15> kCommandLineGuardNames = {
    "security", "osascript", "gpg", "gpg2", "op", "lldb", "gcore", "mdfind", "ssh", "ssh-add", "scp", "sftp",
    "gdb",      "secret-tool", "kwallet-query"};

std::string keyFor(pid_t pid, const std::string& path) { return std::to_string(pid) + "|" + path; }

}  // namespace

void FileAccessMonitor::performProcessScanLocked() {
    if (!running_ || watchedPrefixes_.empty()) return;
    lastScanUptime_ = SystemClock::shared().uptime();
    ++scanTickCounter_;
    const bool fallback = inFallbackMode();
    // Without kernel authorization every scan reads open files; with it, the scan after the
    // start and after each vault change does.
    const bool readsOpenFiles = fallback || openFileScanDue_;
    openFileScanDue_ = false;
    // Without the /proc watcher, whose passes do it otherwise, the scan checks the holds.
    if (!fallback) interceptor_.restopResumedProcesses();

    if (scanTickCounter_ % 16 == 0 && sshVaultEnabled_) {
        const auto sockets = ProcessInspector::discoverActiveSSHAgentSockets(activeHomeDirectory_);
        bool appended = false;
        for (const auto& socket : sockets)
            if (std::find(watchedPrefixes_.begin(), watchedPrefixes_.end(), socket) == watchedPrefixes_.end()) {
                watchedPrefixes_.push_back(socket);
                appended = true;
            }
        if (appended) {
            rebuildPrefixFormsLocked();
            lifecycle_->addWatchedSocketPaths(sockets);
        }
    }

    // Folders made deep inside a vault raise no file event here: every 16th scan marks them.
    if (!fallback && scanTickCounter_ % 16 == 0) bridge_->updateMarkedPaths(watchedPrefixes_);

    const auto pids = ProcessInspector::listAllPIDs(table_);
    if (pids.empty()) return;
    const std::set<pid_t> live(pids.begin(), pids.end());
    if (scanTickCounter_ % 64 == 0) {
        knownOtherUIDPIDs_.clear();
    } else {
        std::erase_if(knownOtherUIDPIDs_, [&](pid_t pid) { return !live.contains(pid); });
    }
    std::erase_if(pidStateCache_, [&](const auto& entry) { return !live.contains(entry.first); });
    std::erase_if(seenCLIEvents_, [&](pid_t pid) { return !live.contains(pid); });

    const uid_t ownUID = ::getuid();
    const pid_t ownPID = ::getpid();
    const std::set<pid_t> held = interceptor_.currentlyHeldPIDs();
    std::set<std::string> seen;
    const DetectionHandler& report = onDetection_;

    for (pid_t pid : pids) {
        if (pid <= 1 || pid == ownPID || knownOtherUIDPIDs_.contains(pid)) continue;
        const auto cached = pidStateCache_.find(pid);
        const bool isHeld = held.contains(pid);
        if (readsOpenFiles && isHeld) {
            // A frozen process is neither read nor reported again, and its open files are kept.
            seenCLIEvents_.insert(pid);
            if (cached != pidStateCache_.end() && !cached->second.openVaultKeys.empty()) {
                seen.insert(cached->second.openVaultKeys.begin(), cached->second.openVaultKeys.end());
            } else {
                const std::string prefix = std::to_string(pid) + "|";
                for (const auto& key : activeOpenProcessFiles_)
                    if (key.starts_with(prefix)) seen.insert(key);
            }
            continue;
        }
        const auto stamp = ProcessInspector::queryActivityStamp(pid, table_);
        if (!stamp) continue;
        if (stamp->uid != ownUID) {
            knownOtherUIDPIDs_.insert(pid);
            continue;
        }
        if (fallback && cached != pidStateCache_.end() && cached->second.startSec == stamp->startSec &&
            cached->second.startUsec == stamp->startUsec && cached->second.cliChecked && stamp->unixSyscalls >= 0 &&
            cached->second.unixSyscalls == stamp->unixSyscalls) {
            seen.insert(cached->second.openVaultKeys.begin(), cached->second.openVaultKeys.end());
            continue;
        }

        std::set<std::string> keys;
        std::optional<ProcessInfoRecord> actor;
        bool inspected = false;
        auto fillActor = [&] {
            if (!inspected) actor = processInspector_.inspectProcess(pid);
            inspected = true;
            return actor.has_value();
        };
        if (readsOpenFiles) {
            for (const auto& open : ProcessInspector::openCandidateVaultPaths(pid, stamp->openFDCount, watchedCPrefixes_, table_)) {
                const std::string seenPath = canonicalizeSQLiteSidecar(PolicyEngine::normalizePath(open, ""));
                if (!matchesWatchedPrefix(seenPath)) continue;
                const std::string path = toWatchedForm(seenPath);
                const std::string key = keyFor(pid, path);
                keys.insert(key);
                const bool firstSight = seen.insert(key).second;
                if (!firstSight || activeOpenProcessFiles_.contains(key) || !fillActor()) continue;
                lifecycle_->recordHandledPathAccess(path);
                const bool socket = ProcessInspector::isSSHAgentSocketPath(path, activeHomeDirectory_);
                if (report)
                    (void)report(*actor, path, socket ? "connects" : "reads",
                                 socket ? "UNIX Socket/libproc" : "VNode/libproc", false, std::nullopt);
            }
        }
        if (stamp->isSuspiciousCLIComm && !seenCLIEvents_.contains(pid) && !isHeld) {
            const auto executable = ProcessInspector::executablePath(pid, table_);
            if (executable && isOneOf(kCommandLineGuardNames, lastPathComponent(*executable))) {
                seenCLIEvents_.insert(pid);
                if (fillActor() && report)
                    (void)report(*actor, *executable, "executes", "CLI Guard", false, std::nullopt);
            }
        }
        pidStateCache_[pid] = CachedPIDState{stamp->startSec, stamp->startUsec, stamp->unixSyscalls, std::move(keys), true};
    }
    if (readsOpenFiles) activeOpenProcessFiles_ = std::move(seen);
    publishStatusLocked();
}

}  // namespace qb
