#pragma once

#include <sys/types.h>

#include <memory>
#include <vector>

#include "platform/Descriptor.h"

namespace qb {

// The kernel's exec reports (the process events connector, NETLINK_CONNECTOR): the tgid of
// every process that starts a new program, and of every new process a fork makes. The kernel
// queues each report from inside execve (or fork), before the new program (or process) runs,
// so it is in the socket before anything that program does. Only those two kinds are asked for
// where the kernel filters by event type. Reports name pids of the initial pid namespace; the
// kernel serves no listener in another one.
class ExecEventSocket {
public:
    // Subscribed and acknowledged by the kernel; nullptr with `error` set to the errno of the
    // refusal (ETIMEDOUT: the kernel never acknowledged, as in another pid namespace).
    static std::unique_ptr<ExecEventSocket> open(int& error);
    ~ExecEventSocket();
    ExecEventSocket(const ExecEventSocket&) = delete;
    ExecEventSocket& operator=(const ExecEventSocket&) = delete;

    // For poll: readable when reports (or an overflow) wait.
    int descriptor() const { return socket_.get(); }

    struct Drained {
        bool missed = false;  // the socket overflowed since the last drain: reports were lost
        int error = 0;        // errno of a failure after which the socket reports nothing more
    };
    // Appends the tgids of every exec, and of every new process (a fork that made no thread),
    // reported since the last drain, without waiting.
    Drained drain(std::vector<pid_t>& started, std::vector<pid_t>& forked);

private:
    explicit ExecEventSocket(Descriptor socket) : socket_(std::move(socket)) {}

    Descriptor socket_;
    alignas(8) char buffer_[8192];
};

}  // namespace qb
