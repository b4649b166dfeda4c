// The periodic scan of FileAccessMonitor: open vault files and agent sockets of the user's
// processes (without kernel authorization; with it, once after the start and after each vault
// change) and credential tools on the command line (always).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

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

// Handed out after `from` and up to `to`, in the counter's cycle.
bool handedOutBetween(pid_t pid, pid_t from, pid_t to) {
    return from <= to ? pid > from && pid <= to : pid > from || pid <= to;
}

}  // namespace

bool FileAccessMonitor::isSameProcess(pid_t pid, const CachedPIDState& cached, std::optional<pid_t> previousLastCreated,
                                      std::optional<pid_t> lastCreated) const {
    if (previousLastCreated && lastCreated && !handedOutBetween(pid, *previousLastCreated, *lastCreated)) return true;
    const auto info = table_.statInfo(pid);
    if (!info) return false;
    const auto start = splitStartTime(info->startTime);
    return start.sec == cached.startSec && start.usec == cached.startUsec;
}

namespace {

}  // namespace

void FileAccessMonitor::performProcessScanLocked() {
    if (!running_ || watchedPrefixes_.empty()) return;
    lastScanUptime_ = SystemClock::shared().uptime();
    ++scanTickCounter_;
    scanTick_.store(scanTickCounter_);
    const bool fallback = inFallbackMode();
    // Without kernel authorization every scan reads open files; with it, the scan after the
    // start and after each vault change does.
    const bool readsOpenFiles = fallback || openFileScanDue_;
    openFileScanDue_ = false;
    // Without the /proc watcher, whose passes do it otherwise, the scan checks the holds.
    if (!fallback) interceptor_.checkHolds();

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

    const std::optional<pid_t> previousLastCreated = scanLastCreatedPID_;
    scanLastCreatedPID_ = table_.lastCreatedPID();
    const std::optional<pid_t> lastCreated = scanLastCreatedPID_;
    // With no pid handed out since the last listing, no process has started: the last list
    // serves, less the processes that have ended since.
    const bool unchanged = previousLastCreated && lastCreated && *previousLastCreated == *lastCreated &&
                           !scanPIDs_.empty() && scanTickCounter_ % 64 != 0;
    if (!unchanged) scanPIDs_ = ProcessInspector::listAllPIDs(table_);
    const std::vector<pid_t>& pids = scanPIDs_;
    if (pids.empty()) return;
    std::vector<pid_t> ended;
    const std::set<pid_t> live(pids.begin(), pids.end());
    if (scanTickCounter_ % 64 == 0) {
        knownOtherUIDPIDs_.clear();
    } else {
        std::erase_if(knownOtherUIDPIDs_, [&](pid_t pid) { return !live.contains(pid); });
    }
    std::erase_if(pidStateCache_, [&](const auto& entry) { return !live.contains(entry.first); });
    std::erase_if(seenCLIEvents_, [&](pid_t pid) { return !live.contains(pid); });
    {
        std::lock_guard guard(reportedLock_);
        std::erase_if(reportedOpenFiles_, [&](const auto& entry) { return !live.contains(std::atoi(entry.first.c_str())); });
    }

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
        // A cached process whose activity counter stands still is skipped below once its
        // whole stamp is read; the counter alone tells as much, and the start time is needed
        // only where the pid may have been handed out again since the last scan.
        if (fallback && cached != pidStateCache_.end() && cached->second.cliChecked &&
            cached->second.unixSyscalls >= 0 &&
            isSameProcess(pid, cached->second, previousLastCreated, lastCreated) &&
            ProcessInspector::foldedActivityCounter(table_.activityCounter(pid)) == cached->second.unixSyscalls) {
            seen.insert(cached->second.openVaultKeys.begin(), cached->second.openVaultKeys.end());
            continue;
        }
        const auto stamp = ProcessInspector::queryActivityStamp(pid, table_);
        if (!stamp) {
            ended.push_back(pid);
            continue;
        }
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
                const std::string key = openFileKey(pid, path);
                keys.insert(key);
                const bool firstSight = seen.insert(key).second;
                if (!firstSight || activeOpenProcessFiles_.contains(key) || !fillActor() ||
                    !claimOpenFileReport(key, actor->executablePath, scanTickCounter_))
                    continue;
                lifecycle_->recordHandledPathAccess(path);
                const bool socket = ProcessInspector::isSSHAgentSocketPath(path, activeHomeDirectory_);
                if (report)
                    (void)report(*actor, path, socket ? "connects" : "reads",
                                 socket ? "UNIX Socket/libproc" : "VNode/libproc", false, std::nullopt, std::nullopt);
            }
        }
        if (stamp->isSuspiciousCLIComm && !seenCLIEvents_.contains(pid) && !isHeld) {
            const auto executable = ProcessInspector::executablePath(pid, table_);
            if (executable && isOneOf(kCommandLineGuardNames, lastPathComponent(*executable))) {
                seenCLIEvents_.insert(pid);
                if (fillActor() && report)
                    (void)report(*actor, *executable, "executes", "CLI Guard", false, std::nullopt, std::nullopt);
            }
        }
        pidStateCache_[pid] = CachedPIDState{stamp->startSec, stamp->startUsec, stamp->unixSyscalls, std::move(keys), true};
    }
    if (!ended.empty()) std::erase_if(scanPIDs_, [&](pid_t pid) { return std::find(ended.begin(), ended.end(), pid) != ended.end(); });
    if (readsOpenFiles) {
        // Closed since: a reopening is reported again. What the descriptor check reported while
        // this scan ran stays.
        std::lock_guard guard(reportedLock_);
        std::erase_if(reportedOpenFiles_, [&](const auto& entry) {
            return entry.second.tick < scanTickCounter_ && !seen.contains(entry.first);
        });
        activeOpenProcessFiles_ = std::move(seen);
    }
    publishStatusLocked();
}

}  // namespace qb
