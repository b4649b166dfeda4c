/*
 * Stands between the code under test and the real signal sender, and lets a pid through only if
 * the test allowed it or, once allowDescendants was called, if it descends from the test process.
 * Opening a handle and sending a signal both ask isAllowed anew.
 */
#include "support/GuardedSignalSender.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/ProcessTableOverlay.h"

namespace qb::test {

void GuardedSignalSender::allow(pid_t pid) {
    std::lock_guard guard(lock_);
    allowed_.insert(pid);
}

void GuardedSignalSender::allowDescendants() {
    std::lock_guard guard(lock_);
    descendants_ = true;
}

bool GuardedSignalSender::isAllowed(pid_t pid) const {
    bool descendants = false;
    {
        std::lock_guard guard(lock_);
        if (allowed_.count(pid)) return true;
        descendants = descendants_;
    }
    // The flag was copied out so that this lookup runs without holding the lock.
    return descendants && isDescendantOfThisProcess(pid);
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
    // A refused open neither fails the test nor enters the refused list; only send does that.
    if (!isAllowed(pid)) return {{}, EPERM};
    auto opened = real_.openHandle(pid);
    // The pid may have changed hands before the open: the pidfd must name a process of ours.
    if (opened.handle && !isAllowed(pid)) return {{}, EPERM};
    return opened;
}

int GuardedSignalSender::send(pid_t pid, const ProcessHandle& handle, int signal) {
    const bool allowed = isAllowed(pid);
    {
        std::lock_guard guard(lock_);
        if (!allowed) {
            refused_.push_back({pid, signal});
            ADD_FAILURE() << "signal " << signal << " to pid " << pid << ", which this test did not start";
            return EPERM;
        }
        // Logged before the real send, so an entry means that the signal was passed on, whatever
        // result comes back.
        sent_.push_back({pid, signal});
    }
    return real_.send(pid, handle, signal);
}

}  // namespace qb::test
