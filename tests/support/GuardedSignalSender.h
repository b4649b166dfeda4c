#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>
#include <vector>

#include "platform/SignalSender.h"

namespace qb::test {

// The only sender an engine test may hand the interceptor: it passes signals to processes the
// test started and allowed, and fails the test, sending nothing, for any other pid.
class GuardedSignalSender final : public SignalSender {
public:
    struct Sent {
        pid_t pid;
        int signal;
        friend bool operator==(const Sent&, const Sent&) = default;
    };

    void allow(pid_t pid);
    // Also passes every descendant of this test process (a child's children included), for
    // monitors that freeze what the test's children start. Checked when the pidfd is opened
    // and again when a signal is sent.
    void allowDescendants();
    std::vector<Sent> sent() const;
    // Signals refused because the pid was not allowed (each one also failed the test).
    std::vector<Sent> refused() const;

    Opened openHandle(pid_t pid) override;
    int send(pid_t pid, const ProcessHandle& handle, int signal) override;

private:
    mutable std::mutex lock_;
    bool isAllowed(pid_t pid) const;

    std::set<pid_t> allowed_;
    bool descendants_ = false;
    std::vector<Sent> sent_;
    std::vector<Sent> refused_;
    LinuxSignalSender real_;
};

}  // namespace qb::test
