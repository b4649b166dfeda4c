#include "platform/SignalSender.h"

#include <fcntl.h>

#include <cerrno>
#include <csignal>

namespace qb {

SignalSender& SignalSender::system() {
    static LinuxSignalSender instance;
    return instance;
}

SignalSender::Opened LinuxSignalSender::openHandle(pid_t pid) {
    if (pid <= 0) return {{}, EINVAL};
    const int fd = pidfdOpen(pid, 0);
    if (fd < 0) return {{}, errno};
    // pidfd_open sets close-on-exec itself; make sure on older kernels too.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return {adoptProcessHandle(fd), 0};
}

int LinuxSignalSender::send(pid_t pid, const ProcessHandle& handle, int signal) {
    // Never a group: kill(0) and kill(-1) would reach whole groups.
    if (pid <= 0) return EPERM;
    const int r = handle ? pidfdSendSignal(*handle, signal) : ::kill(pid, signal);
    return r == 0 ? 0 : errno;
}

}  // namespace qb
