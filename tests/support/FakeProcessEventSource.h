#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/ProcessEventSource.h"

namespace qb::test {

// An event source the test feeds by hand, in place of the /proc watcher.
class FakeProcessEventSource final : public ProcessEventSource {
public:
    bool start(uid_t uid) override;
    void stop() override;
    WaitResult wait(std::vector<ProcessEvent>& events, size_t maxEvents, std::chrono::milliseconds timeout) override;
    void wake() override;
    void resynchronize(uint64_t tick) override;

    void post(ProcessEvent event);
    void postExec(pid_t pid) { post({ProcessEvent::Kind::exec, pid}); }
    void postFork(pid_t pid) { post({ProcessEvent::Kind::fork, pid}); }
    // Waits until every posted event was taken and the worker waits again, that is until it
    // handled them all. False after the timeout.
    bool waitUntilHandled(int timeoutMs = 5000);
    std::vector<uint64_t> resynchronizedTicks() const;
    bool isStarted() const;

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<ProcessEvent> pending_;
    std::vector<uint64_t> ticks_;
    bool started_ = false;
    bool woken_ = false;
    bool waiting_ = false;
};

}  // namespace qb::test
