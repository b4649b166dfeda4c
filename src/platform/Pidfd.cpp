/*
 * Wraps the pidfd system calls and gives a pidfd shared ownership. An adopted descriptor lives in
 * a shared block that closes it with the last handle, while the other functions take a bare number
 * and leave its ownership alone.
 */
#include "platform/Pidfd.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include "platform/Descriptor.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace qb {

namespace {

// What a ProcessHandle points into: the descriptor's number beside its owner.
struct SharedPidfd {
    Descriptor owner;
    int fd;
};

}  // namespace

ProcessHandle adoptProcessHandle(int fd) {
    if (fd < 0) return {};
    auto shared = std::make_shared<const SharedPidfd>(SharedPidfd{Descriptor(fd), fd});
    // The aliasing constructor: the handle points at the int but keeps the whole SharedPidfd
    // alive, and so its Descriptor.
    return ProcessHandle(shared, &shared->fd);
}

int pidfdOpen(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }

int pidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

namespace {

// The first layout of PIDFD_GET_INFO's answer; later kernels fill only what fits.
struct PidfdInfoReply {
    uint64_t mask;
    uint64_t cgroupid;
    uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
    uint32_t spare;
};
// _IOWR encodes this size in the request number, so a changed layout would be a different request.
// The sum is 8 + 8 + 11 * 4 + 4 = 64.
static_assert(sizeof(PidfdInfoReply) == 64);
constexpr uint64_t kPidfdInfoPid = 1u << 0;
constexpr uint64_t kPidfdInfoCreds = 1u << 1;
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfoReply);

}  // namespace

std::optional<PidfdInfo> pidfdInfo(int pidfd) {
    if (pidfd < 0) return std::nullopt;
    PidfdInfoReply info{};
    info.mask = kPidfdInfoCreds;
    if (::ioctl(pidfd, kPidfdGetInfo, &info) != 0) return std::nullopt;
    // The kernel sets a bit for each group it filled in; without both, ppid or euid could be a
    // mere zero.
    if ((info.mask & (kPidfdInfoPid | kPidfdInfoCreds)) != (kPidfdInfoPid | kPidfdInfoCreds)) return std::nullopt;
    return PidfdInfo{.ppid = static_cast<pid_t>(info.ppid), .euid = info.euid};
}

bool pidfdHasExited(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    const int r = ::poll(&p, 1, 0);
    // A poll that fails counts as not exited, and so does a negative pidfd, which poll skips.
    return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace qb
