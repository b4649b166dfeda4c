// The periodic scan of FileAccessMonitor: open vault files and agent sockets of the user's
// processes (without kernel authorization; with it, once after the start and after each vault
// change) and credential tools on the command line (always; while the kernel gate's exec and
// fork reports come, those name the programs started and the processes made, and a pass lists
// no processes and reads only pids of ours it has not seen; without them, where only a few pids
// were handed out since the last pass, it looks at those instead of listing every process). A
// process that did nothing since its last examination is not read again: without kernel
// authorization nothing of its threads, with it nothing of the thread any new program would run
// on.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "engine/FileAccessMonitor.h"
#include "engine/PolicyEngine.h"
#include "engine/TextMatch.h"
#include "platform/Clock.h"

namespace qb {

using namespace text;

namespace {

// The original names, then the Linux debugger, the desktop secret-store tools, password dialogs
// and the file-name index (the activity stamp's suspicious names are the same).
constexpr std::array<std::string_view, 19> kCommandLineGuardNames = {
    "security", "osascript", "gpg", "gpg2", "op", "lldb", "gcore", "mdfind", "ssh", "ssh-add", "scp", "sftp",
    "gdb",      "secret-tool", "kwallet-query", "zenity", "kdialog", "locate", "plocate"};

// Handed out after `from` and up to `to`, in the counter's cycle.
bool handedOutBetween(pid_t pid, pid_t from, pid_t to) {
    return from <= to ? pid > from && pid <= to : pid > from || pid <= to;
}

}  // namespace

bool FileAccessMonitor::isSameProcess(pid_t pid, const CachedPIDState& cached, std::optional<pid_t> previousLastCreated,
                                      std::optional<pid_t> lastCreated) const {
    if (previousLastCreated && lastCreated && !handedOutBetween(pid, *previousLastCreated, *lastCreated)) return true;
    if (cached.probe) return cached.probe->read().has_value();
    const auto info = table_.statInfo(pid);
    if (!info) return false;
    const auto start = splitStartTime(info->startTime);
    return start.sec == cached.startSec && start.usec == cached.startUsec;
}

bool FileAccessMonitor::takeGuardedProgramLocked(pid_t pid, const std::string& executable) {
    if (!isOneOf(kCommandLineGuardNames, lastPathComponent(executable))) return false;
    auto [judged, first] = seenCLIEvents_.try_emplace(pid, executable);
    // An empty program: judged whatever it runs (held while the scan looked).
    if (!first && (judged->second.empty() || judged->second == executable)) return false;
    judged->second = executable;
    return true;
}

void FileAccessMonitor::judgeStartedProgramLocked(pid_t pid, const std::set<pid_t>& held) {
    // Judged here, as every program it starts later will be: another user's new process needs no
    // pass, one of ours is listed by the next.
    reportedNewPIDs_.erase(pid);
    // Another user's process stays another's: only a set-user-ID program of ours could make it
    // ours, and that is no information stealer's road.
    if (pid <= 1 || pid == ownPID_ || knownOtherUIDPIDs_.contains(pid)) return;
    // Judged whatever it ran while it was held: what it starts now is judged. The program judged
    // at this pid is not judged again: a pass found it before its report came.
    if (const auto judged = seenCLIEvents_.find(pid); judged != seenCLIEvents_.end() && judged->second.empty())
        seenCLIEvents_.erase(judged);
    if (held.contains(pid)) return;
    // Whose it is first, then the program's name: most processes here are another user's, most
    // programs no guarded tool, and neither is read further.
    if (table_.isOwnedBy(pid, ownUID_) != true) return;
    reportedNewPIDs_.insert(pid);
    const auto executable = ProcessInspector::executablePath(pid, table_);
    if (!executable) return;
    const std::string name = lastPathComponent(*executable);
    if (name == "ssh-agent" || name == "gpg-agent") agentStarted_ = true;
    if (!isOneOf(kCommandLineGuardNames, name)) return;
    const auto stamp = ProcessInspector::queryActivityStamp(pid, table_);
    if (!stamp || stamp->uid != ownUID_ || !takeGuardedProgramLocked(pid, *executable)) return;
    const auto actor = processInspector_.inspectProcess(pid);
    if (actor && onDetection_)
        (void)(*onDetection_)(*actor, *executable, "executes", "CLI Guard", false, std::nullopt, std::nullopt);
}

bool FileAccessMonitor::isUnchanged(pid_t pid, const CachedPIDState& cached, std::optional<pid_t> previousLastCreated,
                                    std::optional<pid_t> lastCreated, bool& ended) const {
    ended = false;
    if (!cached.cliChecked || cached.unixSyscalls < 0) return false;
    if (cached.probe) {
        // Bound to the process itself: a failed read is its end, whatever runs at the pid now.
        const auto counter = cached.probe->read();
        ended = !counter;
        return counter && counter == cached.probedCounter;
    }
    // The counter alone tells as much as the whole stamp; the start time is needed only where
    // the pid may have been handed out again since the last scan.
    return isSameProcess(pid, cached, previousLastCreated, lastCreated) &&
           ProcessInspector::foldedActivityCounter(table_.activityCounter(pid)) == cached.unixSyscalls;
}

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
    // After lost exec reports every process is read again; while they come, a process seen
    // before has started no program they did not name.
    const bool fullPass = std::exchange(fullPassDue_, false);
    const bool knownSuffice = !fallback && execReportsLive_ && !fullPass && !readsOpenFiles;
    // Without the /proc watcher, whose passes do it otherwise, the scan checks the holds.
    if (!fallback) interceptor_.checkHolds();

    if (scanTickCounter_ % 16 == 0 && sshVaultEnabled_) {
        // An agent's sockets are read from its process only after an exec report or a pass found
        // one: every process that started or did anything since is looked at by one or the other.
        const bool readAgents = std::exchange(agentStarted_, false);
        const auto sockets = ProcessInspector::discoverActiveSSHAgentSockets(activeHomeDirectory_, readAgents);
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
    // With no pid handed out since the last listing no process has started, and while exec and
    // fork reports come they name every one that has: the last list serves, less the processes
    // that have ended since, with those reported.
    const bool noneStarted = previousLastCreated && lastCreated && *previousLastCreated == *lastCreated;
    const bool listingDue = scanPIDs_.empty() || scanTickCounter_ % 64 == 0;
    const bool unchanged = (noneStarted || knownSuffice) && !listingDue;
    // A few pids handed out since: the processes among them are all a listing would add, and a
    // look at each costs a fraction of listing every process.
    std::optional<std::vector<pid_t>> started;
    if (!unchanged && !listingDue && previousLastCreated && lastCreated)
        started = table_.processesHandedOutBetween(*previousLastCreated, *lastCreated, kMaxStartedLookups);
    if (started) {
        // Another user's process at one of these pids has ended: the pid is ours to read again.
        for (pid_t pid : *started) knownOtherUIDPIDs_.erase(pid);
        reportedNewPIDs_.insert(started->begin(), started->end());
    }
    // The list stays in pid order, so that it answers which pids live without a table of its own.
    if ((unchanged || started) && !reportedNewPIDs_.empty()) {
        const auto known = static_cast<std::ptrdiff_t>(scanPIDs_.size());
        scanPIDs_.insert(scanPIDs_.end(), reportedNewPIDs_.begin(), reportedNewPIDs_.end());
        std::inplace_merge(scanPIDs_.begin(), scanPIDs_.begin() + known, scanPIDs_.end());
        scanPIDs_.erase(std::unique(scanPIDs_.begin(), scanPIDs_.end()), scanPIDs_.end());
    } else if (!unchanged && !started) {
        scanPIDs_ = ProcessInspector::listAllPIDs(table_);
        if (!std::is_sorted(scanPIDs_.begin(), scanPIDs_.end())) std::sort(scanPIDs_.begin(), scanPIDs_.end());
    }
    reportedNewPIDs_.clear();
    const std::vector<pid_t>& pids = scanPIDs_;
    if (pids.empty()) return;
    std::vector<pid_t> ended;
    const auto live = [&pids](pid_t pid) { return std::binary_search(pids.begin(), pids.end(), pid); };
    if (scanTickCounter_ % 64 == 0) {
        knownOtherUIDPIDs_.clear();
    } else {
        std::erase_if(knownOtherUIDPIDs_, [&](pid_t pid) { return !live(pid); });
    }
    std::erase_if(pidStateCache_, [&](const auto& entry) { return !live(entry.first); });
    std::erase_if(seenCLIEvents_, [&](const auto& entry) { return !live(entry.first); });
    {
        std::lock_guard guard(reportedLock_);
        std::erase_if(reportedOpenFiles_, [&](const auto& entry) { return !live(std::atoi(entry.first.c_str())); });
    }

    const std::set<pid_t> held = interceptor_.currentlyHeldPIDs();
    std::set<std::string> seen;
    static const DetectionHandler none;
    const DetectionHandler& report = onDetection_ ? *onDetection_ : none;

    for (pid_t pid : pids) {
        if (pid <= 1 || pid == ownPID_ || knownOtherUIDPIDs_.contains(pid)) continue;
        const auto cached = pidStateCache_.find(pid);
        const bool isHeld = held.contains(pid);
        if (readsOpenFiles && isHeld) {
            // A frozen process is neither read nor reported again, and its open files are kept.
            seenCLIEvents_.try_emplace(pid);  // judged, whatever it runs
            if (cached != pidStateCache_.end() && !cached->second.openVaultKeys.empty()) {
                seen.insert(cached->second.openVaultKeys.begin(), cached->second.openVaultKeys.end());
            } else {
                const std::string prefix = std::to_string(pid) + "|";
                for (const auto& key : activeOpenProcessFiles_)
                    if (key.starts_with(prefix)) seen.insert(key);
            }
            continue;
        }
        // A process that has done nothing since its last examination has opened nothing and
        // started no program: its stamp is not even read.
        bool probeEnded = false;
        if (cached != pidStateCache_.end() && !fullPass &&
            (knownSuffice ? isSameProcess(pid, cached->second, previousLastCreated, lastCreated)
                          : isUnchanged(pid, cached->second, previousLastCreated, lastCreated, probeEnded))) {
            seen.insert(cached->second.openVaultKeys.begin(), cached->second.openVaultKeys.end());
            continue;
        }
        // Whether the pid holds a process of ours; one that is gone leaves the listing.
        auto ours = [&](std::optional<bool> owned) {
            if (!owned) {
                ended.push_back(pid);
                return false;
            }
            if (!*owned) {
                knownOtherUIDPIDs_.insert(pid);
                return false;
            }
            return true;
        };
        // A pid seen for the first time: whose it is comes first, so that another user's
        // process costs one read and no probe.
        if (cached == pidStateCache_.end() && !ours(table_.isOwnedBy(pid, ownUID_))) continue;
        // The counter as it stands before anything of the process is read: whatever it does
        // from here on shows at the next scan.
        std::unique_ptr<ActivityProbe> probe;
        if (cached != pidStateCache_.end() && !probeEnded) probe = std::move(cached->second.probe);
        // Under kernel authorization a pass looks only for programs started, and starting one
        // moves the run time of the thread at the pid: any other thread's work is not read.
        if (!probe)
            probe = table_.openActivityProbe(pid, fallback ? ProbedActivity::systemCalls : ProbedActivity::mainThreadRunTime);
        const std::optional<uint64_t> probedCounter = probe ? probe->read() : std::nullopt;
        if (!probedCounter) probe.reset();
        const auto stamp = ProcessInspector::queryActivityStamp(pid, table_);
        if (!ours(stamp ? std::optional<bool>(stamp->uid == ownUID_) : std::nullopt)) continue;
        if (stamp->isAgentComm) agentStarted_ = true;
        // Another process at a known pid: what the guard judged was the one before.
        if (cached != pidStateCache_.end() && (probeEnded || cached->second.startSec != stamp->startSec ||
                                               cached->second.startUsec != stamp->startUsec))
            seenCLIEvents_.erase(pid);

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
        if (stamp->isSuspiciousCLIComm && !isHeld) {
            const auto executable = ProcessInspector::executablePath(pid, table_);
            if (executable && takeGuardedProgramLocked(pid, *executable) && fillActor() && report)
                (void)report(*actor, *executable, "executes", "CLI Guard", false, std::nullopt, std::nullopt);
        }
        pidStateCache_[pid] = CachedPIDState{.startSec = stamp->startSec,
                                             .startUsec = stamp->startUsec,
                                             .unixSyscalls = stamp->unixSyscalls,
                                             .openVaultKeys = std::move(keys),
                                             .cliChecked = true,
                                             .probe = std::move(probe),
                                             .probedCounter = probedCounter};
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
