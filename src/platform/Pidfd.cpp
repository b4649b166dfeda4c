#include "platform/Pidfd.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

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

// The first published layout of the kernel's struct pidfd_info (64 bytes); later kernels fill
// the same fields of a request this size.
struct PidfdInfo {
    uint64_t mask;
    uint64_t cgroupid;
    uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
    uint32_t spare0;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr uint64_t kPidfdInfoCredentials = 1u << 1;
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

}  // namespace

ProcessHandle adoptProcessHandle(int fd) {
    if (fd < 0) return {};
    auto shared = std::make_shared<const SharedPidfd>(SharedPidfd{Descriptor(fd), fd});
    return ProcessHandle(shared, &shared->fd);
}

int pidfdOpen(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }

int pidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

bool pidfdHasExited(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    const int r = ::poll(&p, 1, 0);
    return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int pidfdEffectiveUid(int pidfd, uid_t& uid) {
    PidfdInfo info{};
    info.mask = kPidfdInfoCredentials;
    if (::ioctl(pidfd, kPidfdGetInfo, &info) != 0) return errno;
    if ((info.mask & kPidfdInfoCredentials) == 0) return EINVAL;
    uid = info.euid;
    return 0;
}

}  // namespace qb
