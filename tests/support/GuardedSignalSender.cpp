#include "support/GuardedSignalSender.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qb::test {

void GuardedSignalSender::allow(pid_t pid) {
    std::lock_guard guard(lock_);
    allowed_.insert(pid);
}

std::vector<GuardedSignalSender::Sent> GuardedSignalSender::sent() const {
    std::lock_guard guard(lock_);
    return sent_;
}

std::vector<GuardedSignalSender::Sent> GuardedSignalSender::refused() const {
    std::lock_guard guard(lock_);
    return refused_;
}

SignalSender::Opened GuardedSignalSender::openHandle(pid_t pid) {
    {
        std::lock_guard guard(lock_);
        if (!allowed_.count(pid)) return {{}, EPERM};
    }
    return real_.openHandle(pid);
}

int GuardedSignalSender::send(pid_t pid, const ProcessHandle& handle, int signal) {
    {
        std::lock_guard guard(lock_);
        if (!allowed_.count(pid)) {
            refused_.push_back({pid, signal});
            ADD_FAILURE() << "signal " << signal << " to pid " << pid << ", which this test did not start";
            return EPERM;
        }
        sent_.push_back({pid, signal});
    }
    return real_.send(pid, handle, signal);
}

}  // namespace qb::test
