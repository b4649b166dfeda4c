#include "engine/ProcessIdentities.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/Descriptor.h"
#include "platform/FileSystem.h"
#include "platform/ProcessExecutable.h"

namespace qb {

namespace {

// Whether each process's pidfd has an inode of its own (a pidfd file system): then that inode
// names one process lifetime, never reused.
bool pidfdsNameProcesses() {
    const Descriptor own(pidfdOpen(::getpid()));
    const Descriptor parent(pidfdOpen(::getppid()));
    const auto a = descriptorStatus(own.get());
    const auto b = descriptorStatus(parent.get());
    return a && b && a->st_ino != b->st_ino;
}

}  // namespace

ProcessIdentities::ProcessIdentities(const ProcessTable& table) : table_(table), pidfdSerials_(pidfdsNameProcesses()) {}

std::optional<ProcessIdentity> ProcessIdentities::read(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    ProcessHandle handle = adoptProcessHandle(pidfdOpen(pid));
    if (!handle) return std::nullopt;
    const auto info = table_.statInfo(pid);
    const auto executable = executableStatus(pid);
    auto path = table_.executablePath(pid);
    if (!info || !executable) return std::nullopt;
    // Asked after the reads: the kernel tells of the held process only until it is reaped, so
    // what was read is this process's. Where it keeps no such record, the status text tells
    // the uid and a look at the pidfd the rest.
    std::optional<uint32_t> uid;
    if (const auto held = table_.heldProcess(*handle))
        uid = held->euid;
    else if (!(uid = table_.effectiveUid(pid)) || pidfdHasExited(*handle))
        return std::nullopt;
    // A pid reused within one clock tick would otherwise be taken for the process before it.
    const auto pidfdStatus = pidfdSerials_ ? descriptorStatus(*handle) : std::nullopt;
    const uint64_t serial = pidfdStatus ? static_cast<uint64_t>(pidfdStatus->st_ino) : 0;
    const struct stat& st = *executable;
    return ProcessIdentity{
        .handle = std::move(handle),
        .key = ProcessKey{.pid = pid,
                          .startTime = info->startTime,
                          .serial = serial,
                          .executableDevice = st.st_dev,
                          .executableInode = st.st_ino},
        .facts = IdentifiedProcess{.executablePath = path ? std::move(*path) : std::string(),
                                   .ppid = info->ppid,
                                   .uid = *uid,
                                   .comm = info->comm,
                                   .executable = InodeStamp::of(st)},
    };
}

const ProcessIdentity* ProcessIdentities::knownLocked(pid_t pid) {
    if (!execsWatched_) return nullptr;
    const auto it = known_.find(pid);
    if (it == known_.end()) return nullptr;
    // The pid of an opener waiting for our answer cannot be another process's while the one we
    // know is alive.
    if (pidfdHasExited(*it->second.handle)) {
        known_.erase(it);
        return nullptr;
    }
    return &it->second;
}

std::optional<ProcessIdentity> ProcessIdentities::knownCopyLocked(pid_t pid) {
    const ProcessIdentity* identity = knownLocked(pid);
    if (!identity) return std::nullopt;
    ProcessIdentity copy = *identity;
    copy.mayReuse = true;
    return copy;
}

std::optional<ProcessIdentity> ProcessIdentities::known(pid_t pid) {
    std::lock_guard guard(lock_);
    return knownCopyLocked(pid);
}

std::optional<ProcessKey> ProcessIdentities::knownKey(pid_t pid) {
    std::lock_guard guard(lock_);
    const ProcessIdentity* identity = knownLocked(pid);
    return identity ? std::optional<ProcessKey>(identity->key) : std::nullopt;
}

std::optional<ProcessIdentity> ProcessIdentities::identify(pid_t pid) {
    {
        std::lock_guard guard(lock_);
        if (auto identity = knownCopyLocked(pid)) return identity;
        // An exec reported while it is read tells that what was read may be the program
        // before: used for this open, it is not kept.
        identifying_.insert_or_assign(pid, false);
    }
    auto identity = read(pid);
    std::lock_guard guard(lock_);
    const auto reading = identifying_.find(pid);
    const bool stale = reading == identifying_.end() || reading->second;
    if (reading != identifying_.end()) identifying_.erase(reading);
    if (!identity) return identity;
    identity->mayReuse = !execsWatched_;
    if (stale || !execsWatched_) return identity;
    if (known_.size() >= kMaxKnown) {
        std::erase_if(known_, [](const auto& entry) { return pidfdHasExited(*entry.second.handle); });
        if (known_.size() >= kMaxKnown) known_.clear();
    }
    known_.insert_or_assign(pid, *identity);
    return identity;
}

bool ProcessIdentities::forgetExecs(const OpenPermissionGroup::Execs& execs) {
    if (execs.watched && !execs.missed && execs.processes.empty()) return false;
    std::lock_guard guard(lock_);
    const bool lost = !execs.watched && execsWatched_;
    if (lost) execsWatched_ = false;
    if (execs.missed || lost) {
        known_.clear();
        for (auto& entry : identifying_) entry.second = true;
        return lost;
    }
    for (const pid_t pid : execs.processes) {
        known_.erase(pid);
        if (const auto it = identifying_.find(pid); it != identifying_.end()) it->second = true;
    }
    return false;
}

}  // namespace qb
