#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Pidfd.h"

namespace qb {

// What /proc/PID/stat and /proc/PID/status tell of one process.
struct ProcessBsdInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    uint32_t uid = 0;        // effective uid (second field of "Uid:")
    std::string comm;        // short command name, as the kernel keeps it (at most 15 bytes)
    char state = '?';        // field 3 of stat: 'R', 'S', 'T' (stopped), 'Z', ...
    uint64_t startTime = 0;  // field 22 of stat: clock ticks since boot

    bool isStopped() const { return state == 'T'; }
};

// Start time split as seconds and microseconds since boot.
struct ProcessStartTime {
    uint64_t sec = 0;
    uint64_t usec = 0;
    friend bool operator==(const ProcessStartTime&, const ProcessStartTime&) = default;
};
ProcessStartTime splitStartTime(uint64_t ticks);

enum class DescriptorKind { file, socket, other };

struct DescriptorEntry {
    int fd = -1;
    DescriptorKind kind = DescriptorKind::other;
    std::string path;          // for a file: its path (" (deleted)" dropped when it was unlinked)
    uint64_t socketInode = 0;  // for a socket
};

struct UnixSocketInfo {
    uint64_t inode = 0;
    std::string path;          // its own bound path; empty when unnamed or abstract
    uint64_t peerInode = 0;    // the connected peer; 0 when not connected (or not yet accepted)
    bool listening = false;
};

struct ListeningUnixSocket {
    uint64_t inode = 0;
    std::string path;
};

// What an activity probe counts.
enum class ProbedActivity {
    // The same count as ProcessTable::activityCounter: every thread's reads and writes.
    systemCalls,
    // The run time of the thread at the pid: the main thread, or the one whose exec took its
    // place. It moves whenever a program is started there, at about half the other's cost.
    mainThreadRunTime,
};

// One process's activity counter read through a descriptor kept open on that process: a read
// walks no path, and the descriptor stays bound to the process it was opened on, so once that
// process has ended every read fails, also when its pid was handed out again.
class ActivityProbe {
public:
    virtual ~ActivityProbe() = default;
    // Absent once the process has ended or can no longer be read.
    virtual std::optional<uint64_t> read() const = 0;
};

// The process table: /proc in place of libproc and KERN_PROCARGS2, sock_diag for local
// sockets. Every query answers a failure with absent or an empty list.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    static const ProcessTable& system();

    // The numeric entries of /proc, in the order the kernel lists them.
    virtual std::vector<pid_t> listAllPIDs() const = 0;
    virtual std::optional<ProcessBsdInfo> bsdInfo(pid_t pid) const = 0;
    // The same from /proc/PID/stat alone, at half the cost, with uid left 0: for the parent,
    // the state, the start time and the short name.
    virtual std::optional<ProcessBsdInfo> statInfo(pid_t pid) const = 0;
    // The effective uid alone, for a process whose stat was read already. The default asks
    // bsdInfo.
    virtual std::optional<uint32_t> effectiveUid(pid_t pid) const {
        const auto info = bsdInfo(pid);
        return info ? std::optional<uint32_t>(info->uid) : std::nullopt;
    }
    // The parent and effective uid of the process a pidfd holds, from the kernel's own record of
    // it: absent once that process has been reaped (so an answer also tells that its pid still
    // named it when the answer came), and always where the kernel keeps no such record (the
    // default).
    virtual std::optional<PidfdInfo> heldProcess(int pidfd) const {
        (void)pidfd;
        return std::nullopt;
    }
    // Whether pid names a process now (a zombie not yet reaped counts), also one of another
    // user. The default asks statInfo.
    virtual bool processExists(pid_t pid) const { return statInfo(pid).has_value(); }
    // Whether pid still names the process that started at `startTime` (stat's ticks). Most
    // processes asked after have ended: asking whether one exists costs less than its stat.
    bool stillRuns(pid_t pid, uint64_t startTime) const {
        if (!processExists(pid)) return false;
        const auto info = statInfo(pid);
        return info && info->startTime == startTime;
    }
    // Whose the process at pid is, at the least cost: for telling another user's process before
    // reading anything else of it. The effective uid, or root's for a process that made itself
    // undumpable (whose files only root may read anyway). The default asks bsdInfo.
    virtual std::optional<uid_t> folderOwner(pid_t pid) const {
        const auto info = bsdInfo(pid);
        if (!info) return std::nullopt;
        return info->uid;
    }
    // Whether folderOwner names `uid`, cheaper still for another user's process where `uid` is
    // our own: one our signals cannot reach is another's without a look at its folder. Absent
    // when pid names no process. The default asks folderOwner.
    virtual std::optional<bool> isOwnedBy(pid_t pid, uid_t uid) const {
        const auto owner = folderOwner(pid);
        if (!owner) return std::nullopt;
        return *owner == uid;
    }
    // /proc/PID/exe, with a trailing " (deleted)" dropped.
    virtual std::optional<std::string> executablePath(pid_t pid) const = 0;
    // The argument block in the KERN_PROCARGS2 layout, rebuilt from exe, cmdline and environ:
    // argc (4 bytes, little-endian), the executable path, NUL padding, the NUL-terminated
    // arguments, the NUL-terminated environment. A block longer than maxBytes comes back cut at
    // maxBytes + 1 bytes, so that its reader sees it is too long. An unreadable environment
    // (another user's process) leaves the environment out.
    virtual std::optional<std::string> argumentBlock(pid_t pid, size_t maxBytes) const = 0;
    // The same for a caller that has read the executable's path already. The default reads it.
    virtual std::optional<std::string> argumentBlock(pid_t pid, size_t maxBytes, std::string_view executablePath) const {
        (void)executablePath;
        return argumentBlock(pid, maxBytes);
    }
    virtual std::optional<std::string> currentWorkingDirectory(pid_t pid) const = 0;
    // The raw /proc/PID/cmdline (NUL-terminated strings), at most maxBytes of it. The default
    // cuts the argument block, environment included, which serves as well for telling images apart.
    virtual std::optional<std::string> commandLine(pid_t pid, size_t maxBytes) const {
        auto block = argumentBlock(pid, maxBytes);
        if (block && block->size() > maxBytes) block->resize(maxBytes);
        return block;
    }
    virtual std::vector<pid_t> childPIDs(pid_t pid, size_t limit) const = 0;
    // The pid handed out last (to a process or a thread) in the PID namespace that the listing
    // shows; absent where that is unknown. Unchanged between two reads, no process has started.
    virtual std::optional<pid_t> lastCreatedPID() const { return std::nullopt; }
    // The processes, not threads, among the pids handed out after `after` up to `upTo` (two of
    // lastCreatedPID's readings): every process a listing now shows that one at `after` did
    // not. Absent where more than `limit` pids lie between, the count wrapped, or the table
    // cannot tell (the default).
    virtual std::optional<std::vector<pid_t>> processesHandedOutBetween(pid_t after, pid_t upTo, size_t limit) const {
        (void)after;
        (void)upTo;
        (void)limit;
        return std::nullopt;
    }
    virtual std::optional<uint32_t> openDescriptorCount(pid_t pid) const = 0;
    // syscr + syscw of /proc/PID/io where readable, else the run time of /proc/PID/schedstat.
    virtual std::optional<uint64_t> activityCounter(pid_t pid) const = 0;
    // A probe on the process now at pid; absent where the table keeps no descriptors (the
    // default), when the counter cannot be read, or when the probes already open would take more
    // than a share of the descriptors the process may open.
    virtual std::unique_ptr<ActivityProbe> openActivityProbe(pid_t pid, ProbedActivity counted) const {
        (void)pid;
        (void)counted;
        return nullptr;
    }
    // The first `limit` open descriptors, in descriptor order; absent when the list is unreadable.
    virtual std::optional<std::vector<DescriptorEntry>> descriptors(pid_t pid, size_t limit) const = 0;
    // The path of one descriptor when it refers to a file.
    virtual std::optional<std::string> descriptorPath(pid_t pid, int fd) const = 0;
    virtual std::optional<UnixSocketInfo> unixSocket(uint64_t inode) const = 0;
    // Listening sockets bound to a path (abstract names left out), from /proc/net/unix.
    virtual std::vector<ListeningUnixSocket> listeningUnixSockets() const = 0;
};

// Builds the KERN_PROCARGS2 layout from the parts /proc gives; cmdline and environ are the raw
// files (NUL-terminated strings). argc counts the strings of cmdline, empty ones included.
std::string buildArgumentBlock(std::string_view executablePath, std::string_view cmdline,
                               std::string_view environ);

// Parses /proc/PID/stat: the command name between the first "(" and the last ")", the fields
// after it. Absent when the text is malformed.
std::optional<ProcessBsdInfo> parseProcStat(std::string_view text);

// Listening sockets with a path from the text of /proc/net/unix.
std::vector<ListeningUnixSocket> parseProcNetUnix(std::string_view text);

}  // namespace qb
