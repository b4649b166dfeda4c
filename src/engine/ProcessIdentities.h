#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/InodeStamp.h"
#include "platform/OpenPermissionGroup.h"
#include "platform/Pidfd.h"
#include "platform/ProcessTable.h"

namespace qb {

// One process lifetime running one executable: a recycled pid or an exec is another key.
struct ProcessKey {
    pid_t pid = 0;
    uint64_t startTime = 0;  // field 22 of /proc/PID/stat: clock ticks, so not unique alone
    uint64_t serial = 0;     // the pidfd's inode where each process has its own, else 0
    dev_t executableDevice = 0;
    ino_t executableInode = 0;
    friend auto operator<=>(const ProcessKey&, const ProcessKey&) = default;
};

struct ProcessKeyHash {
    size_t operator()(const ProcessKey& key) const noexcept {
        uint64_t h = static_cast<uint64_t>(key.pid);
        for (const uint64_t part : {key.startTime, key.serial, static_cast<uint64_t>(key.executableDevice),
                                    static_cast<uint64_t>(key.executableInode)})
            h = (h ^ part) * 0x100000001b3ull;
        return static_cast<size_t>(h);
    }
};

// What identifying a process read of it, read once: its inspection takes it from here.
struct IdentifiedProcess {
    std::string executablePath;  // as /proc/PID/exe showed it; empty when unreadable
    pid_t ppid = 0;
    uint32_t uid = 0;  // effective
    std::string comm;  // the kernel's command name
    InodeStamp executable;  // the executable as it was then: the same, unchanged file as another's?
    friend bool operator==(const IdentifiedProcess&, const IdentifiedProcess&) = default;
};

// A process as identified while one of its opens waited: its pidfd keeps the pid from naming
// another process while it lives.
struct ProcessIdentity {
    ProcessHandle handle;
    ProcessKey key;
    IdentifiedProcess facts;
    // What was decided or read of this process under its key before still applies: it was kept
    // from an earlier open with no exec of it reported since, or there are no exec reports (then
    // nothing tells an exec of the same file, and reuse goes by the key alone). Where reports
    // exist, a process identified afresh may have started another program, from the same file too.
    bool mayReuse = false;
};

// The openers the kernel gate knows by pid: identified once, kept while their pidfd shows them
// alive and no exec of them was reported. Without exec reports no pid is kept: each open is
// identified again.
class ProcessIdentities {
public:
    static constexpr size_t kMaxKnown = 4096;  // each keeps a pidfd open

    explicit ProcessIdentities(const ProcessTable& table);

    // The process known at this pid, while it lives.
    std::optional<ProcessIdentity> known(pid_t pid);
    std::optional<ProcessKey> knownKey(pid_t pid);
    // The process known at this pid, or identified now (and kept, unless it started a new
    // program while it was read).
    std::optional<ProcessIdentity> identify(pid_t pid);
    // Before the opens read with them are taken: forgets each pid that started a new program,
    // every pid when reports were lost. True when the group has just lost its source of exec
    // reports.
    bool forgetExecs(const OpenPermissionGroup::Execs& execs);

private:
    std::optional<ProcessIdentity> read(pid_t pid) const;
    const ProcessIdentity* knownLocked(pid_t pid);
    std::optional<ProcessIdentity> knownCopyLocked(pid_t pid);

    const ProcessTable& table_;
    const bool pidfdSerials_;
    std::mutex lock_;  // the three below
    std::unordered_map<pid_t, ProcessIdentity> known_;  // used only while execsWatched_
    std::unordered_map<pid_t, bool> identifying_;       // pids read now: true once one exec'd
    // Until a wait reports no exec source; never again after.
    bool execsWatched_ = true;
};

}  // namespace qb
