/*
 * Declares a process table that answers from a /proc tree whose root is given at construction. Its
 * queries are const and take a pid, a pidfd or a socket inode. Many return an optional, so a
 * caller can tell "no answer" from a zero or an empty result.
 */
#pragma once

#include "platform/ProcessTable.h"

namespace qb {

// The process table read from /proc (and sock_diag for local sockets).
class LinuxProcessTable final : public ProcessTable {
public:
    // Explicit, so a plain string never turns into a process table by accident.
    explicit LinuxProcessTable(std::string procRoot = "/proc");

    // A plain list cannot carry a failure: an empty result is all the caller could see of one.
    std::vector<pid_t> listAllPIDs() const override;
    std::optional<ProcessBsdInfo> bsdInfo(pid_t pid) const override;
    std::optional<ProcessBsdInfo> statInfo(pid_t pid) const override;
    std::optional<uint32_t> effectiveUid(pid_t pid) const override;
    // A pidfd stays bound to one process, while a pid number can pass to another process once its
    // owner has been reaped.
    std::optional<PidfdInfo> heldProcess(int pidfd) const override;
    bool processExists(pid_t pid) const override;
    // The owner of /proc/PID: one stat.
    std::optional<uid_t> folderOwner(pid_t pid) const override;
    // Signal 0 first: a tenth of the stat, and no entry made in /proc for a process of another.
    std::optional<bool> isOwnedBy(pid_t pid, uid_t uid) const override;
    std::optional<std::string> executablePath(pid_t pid) const override;
    std::optional<std::string> argumentBlock(pid_t pid, size_t maxBytes) const override;
    std::optional<std::string> argumentBlock(pid_t pid, size_t maxBytes, std::string_view executablePath) const override;
    std::optional<std::string> currentWorkingDirectory(pid_t pid) const override;
    std::optional<std::string> commandLine(pid_t pid, size_t maxBytes) const override;
    std::vector<pid_t> childPIDs(pid_t pid, size_t limit) const override;
    std::optional<pid_t> lastCreatedPID() const override;
    // Pid numbers wrap around at the kernel's limit, so upTo can be numerically smaller than
    // after.
    std::optional<std::vector<pid_t>> processesHandedOutBetween(pid_t after, pid_t upTo, size_t limit) const override;
    std::optional<uint32_t> openDescriptorCount(pid_t pid) const override;
    std::optional<uint64_t> activityCounter(pid_t pid) const override;
    std::unique_ptr<ActivityProbe> openActivityProbe(pid_t pid, ProbedActivity counted) const override;
    std::optional<std::vector<DescriptorEntry>> descriptors(pid_t pid, size_t limit) const override;
    std::optional<std::string> descriptorPath(pid_t pid, int fd) const override;
    // The inode is the number in a socket's descriptor link under /proc, for instance 4242 in
    // "socket:[4242]".
    std::optional<UnixSocketInfo> unixSocket(uint64_t inode) const override;
    std::vector<ListeningUnixSocket> listeningUnixSockets() const override;

private:
    std::string pidPath(pid_t pid, const char* leaf) const;

    std::string root_;
    bool hasChildrenFiles_;
    bool hasDescriptorCount_;
    bool keepsRunTimes_;  // schedstat shows run times (CONFIG_SCHED_INFO)
};

}  // namespace qb
