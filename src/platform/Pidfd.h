#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace qb {

// An owned pidfd, shared like AuditToken::pidfd: closed when the last copy goes.
using ProcessHandle = std::shared_ptr<const int>;

// Takes ownership of fd; an fd below 0 gives an empty handle.
ProcessHandle adoptProcessHandle(int fd);

// glibc 2.36's <sys/pidfd.h> lacks extern "C", so these go through syscall(2).
// Each returns what the system call returns: a descriptor or 0 on success, -1 with errno set.
int pidfdOpen(pid_t pid, unsigned flags = 0);
int pidfdSendSignal(int pidfd, int signal);

// True once the process behind the pidfd has ended (the pidfd polls readable).
bool pidfdHasExited(int pidfd);

// What the kernel's own record of the process behind the pidfd tells (PIDFD_GET_INFO, Linux
// 6.13): absent where the kernel has no such request, and once the process has been reaped, so
// an answer also tells that its pid did not name another process before it was asked.
struct PidfdInfo {
    pid_t ppid = 0;
    uint32_t euid = 0;
};
std::optional<PidfdInfo> pidfdInfo(int pidfd);

}  // namespace qb
