// The access-time sentinel of the lifecycle monitor: which files it tracks, and the poll that
// reports their reads.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/FileSystem.h"
#include "engine/ProcessLifecycleMonitor.h"
#include "engine/PolicyEngine.h"
#include "platform/ProcessNames.h"

namespace qb {

namespace {

// The length is tested first because the subtraction on unsigned sizes would wrap for a text
// shorter than the suffix.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The root folder already ends in a slash: "/" and "etc" give "/etc", not "//etc". Tracked paths
// serve as map keys and are compared as plain strings, so a doubled slash would count as another
// file.
std::string childPath(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

// Decides by the last path component alone, without touching the file: "id_rsa" is tracked,
// "id_rsa.pub" and "zsh_history" are not.
bool ProcessLifecycleMonitor::isTrackableSecretFile(const std::string& path) {
    const std::string name = ProcessInspector::fastLastPathComponent(path);
    if (name == ".DS_Store" || name == ".metadata_never_index" || name == "known_hosts" || name == "known_hosts.old")
        return false;
    return !endsWith(name, ".pub") && !endsWith(name, "_history");
}

// Appends the trackable files at the path itself, directly in it, or one folder further down;
// folders below that are left out. Links are followed for the path and for the innermost entries,
// and a missing path adds nothing. Up to 64 entries are taken per folder, so one folder can
// contribute at most 64 files directly and 64 from each subfolder.
void ProcessLifecycleMonitor::collectTrackedFiles(const std::string& path, std::vector<std::string>& out) const {
    const auto st = fileStatus(path, LinkPolicy::follow);
    if (!st) return;
    if (!S_ISDIR(st->st_mode)) {
        if (isTrackableSecretFile(path)) out.push_back(path);
        return;
    }
    const auto entries = firstFolderEntries(path, kMaxEntriesPerLevel);
    if (!entries) return;
    for (const auto& name : *entries) {
        const std::string child = childPath(path, name);
        if (!isFolder(child)) {
            if (isTrackableSecretFile(child)) out.push_back(child);
            continue;
        }
        // A subfolder such as ".zsh_sessions" is skipped whole, whatever its files are called.
        if (endsWith(name, "_sessions")) continue;
        const auto inner = firstFolderEntries(child, kMaxEntriesPerLevel);
        if (!inner) continue;
        for (const auto& innerName : *inner) {
            const std::string file = childPath(child, innerName);
            const auto status = fileStatus(file, LinkPolicy::follow);
            if (status && !S_ISDIR(status->st_mode) && isTrackableSecretFile(file)) out.push_back(file);
        }
    }
}

// Copies the file list under the state lock, then looks at the files without it and retakes it
// briefly for each one. The handler runs with the lock released, so a handler that calls back into
// the monitor does not deadlock, and slow file access does not hold up other threads.
void ProcessLifecycleMonitor::pollSecretFileAtimes(const AtimeReadHandler& onAtimeSecretRead) {
    std::vector<std::string> files;
    std::shared_ptr<AccessNotificationGroup> readStamps;
    {
        std::lock_guard guard(stateLock_);
        if (!isRunning_) return;
        files = trackedAtimeFiles_;
        // The copied pointer keeps the group alive for this poll even if the member is reset
        // meanwhile.
        readStamps = readStamps_;
    }
    // Taken before the access times, so that a read of ours that moved one is already stamped.
    const AccessNotificationGroup::Reads reads = readStamps ? readStamps->takeReads() : AccessNotificationGroup::Reads{};
    const double now = services_.clock.uptime();

    for (const auto& path : files) {
        const auto status = fileStatus(path, LinkPolicy::refuse);
        // A file that is missing at this tick keeps its old baseline, so when it reappears its
        // access time is compared with the last one seen.
        if (!status) continue;
        const struct stat& st = *status;
        // The seconds are widened to 64 bits before the multiplication: 1700000000 s and 5 ns
        // become 1700000000000000005.
        const int64_t atime = static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
        if (readStamps) readStamps->refreshIfReplaced(path, st);
        const auto stamp = reads.stamps.find(path);
        const bool readByOthers = stamp != reads.stamps.end() && stamp->second.byOthers;
        const bool readByUs = stamp != reads.stamps.end() && stamp->second.byThisProcess;

        std::vector<RecentExecEntry> recent;
        {
            std::lock_guard guard(stateLock_);
            const auto previous = lastObservedAtimeNS_.find(path);
            const bool hadBaseline = previous != lastObservedAtimeNS_.end();
            const bool moved = hadBaseline && atime > previous->second;
            const bool wentBack = hadBaseline && atime < previous->second;
            // Both comparisons above must come before this assignment: the iterator points at the
            // very entry that is overwritten here, and afterwards the access time would equal its
            // own baseline.
            lastObservedAtimeNS_[path] = atime;
            // The first sight only sets the baseline; an access time set back (a file
            // replaced, times restored) only moves it.
            if (!hadBaseline || wentBack) continue;
            // A moved access time is someone else's read unless the stamps say it was ours;
            // a stamp alone is a repeat read that relatime did not record.
            const bool wasRead = readByOthers || (moved && (!readByUs || reads.overflowed));
            // With a moved access time and a stamp of ours alone, nothing is reported; if the
            // stamps overflowed, the same case counts as a read, because the record can no longer
            // rule out another reader.
            if (!wasRead) continue;
            const auto handled = recentlyHandledPaths_.find(path);
            // A path handled at uptime 10.0 stays quiet at 12.9 and is reported again from 13.0.
            // The baseline has already moved on, so a read swallowed here is not reported later
            // from its access time.
            if (handled != recentlyHandledPaths_.end() && now - handled->second < kHandledWindowSeconds) continue;
            recentlyHandledPaths_[path] = now;
            // Newest first.
            for (auto entry = recentExecRing_.rbegin(); entry != recentExecRing_.rend(); ++entry)
                if (now - entry->timestamp <= kReaderWindowSeconds) recent.push_back(*entry);
        }
        const ProcessInfoRecord actor = findEvidencedReader(path, recent);
        if (onAtimeSecretRead) onAtimeSecretRead(actor, path);
    }
}

ProcessInfoRecord ProcessLifecycleMonitor::unidentifiedReader() {
    ProcessInfoRecord record;
    record.processName = "unidentified reader";
    return record;
}

// False also when the descriptors cannot be read, so a false answer does not prove that the file
// is closed. Both spellings are compared because a descriptor may show the path with its links
// resolved.
bool ProcessLifecycleMonitor::hasFileOpen(pid_t pid, const std::string& path, const std::string& resolvedPath) const {
    const auto descriptors = services_.table.descriptors(pid, kMaxDescriptorsChecked);
    if (!descriptors) return false;
    return std::any_of(descriptors->begin(), descriptors->end(), [&](const DescriptorEntry& entry) {
        return entry.kind == DescriptorKind::file && (entry.path == path || entry.path == resolvedPath);
    });
}

// Goes from the strongest evidence to the weakest: a command line naming the path, a recent
// command holding it open, then a shell holding it open. The recent entries come newest first, so
// the latest command wins within a pass.
ProcessInfoRecord ProcessLifecycleMonitor::findEvidencedReader(const std::string& path,
                                                               const std::vector<RecentExecEntry>& recent) const {
    // A read stamp from the notification group names no process, and a command started just
    // before the read is no evidence: an unrelated one would be named and judged in its place.
    for (const auto& entry : recent)
        for (const auto& target : entry.targetedPaths)
            if (PolicyEngine::pathMatchesVaultPrefix(path, target)) return entry.actor;

    const std::string resolved = resolvedPath(path).value_or(path);
    // An actor without a real process, such as one with pid 0, has no descriptors worth asking
    // for.
    for (const auto& entry : recent)
        if (entry.actor.pid > 1 && hasFileOpen(entry.actor.pid, path, resolved)) return entry.actor;

    static const std::array<std::string_view, 4> kShells = {"zsh", "bash", "fish", "sh"};
    for (const pid_t pid : ProcessInspector::listUserPIDs(services_.uid, services_.table)) {
        // The monitor's own process is not a candidate for the reader.
        if (pid == ::getpid()) continue;
        const auto executable = services_.table.executablePath(pid);
        if (!executable) continue;
        const std::string name = canonicalProcessName(ProcessInspector::fastLastPathComponent(*executable));
        if (std::find(kShells.begin(), kShells.end(), name) == kShells.end()) continue;
        if (!hasFileOpen(pid, path, resolved)) continue;
        // When the inspection yields no record, the search goes on with the next shell instead of
        // ending.
        if (auto record = processInspector_.inspectProcess(pid)) return *record;
    }
    return unidentifiedReader();
}

}  // namespace qb
