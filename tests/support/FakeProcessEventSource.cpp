/*
 * Hands events posted by a test to the worker thread that calls wait, with one mutex and one
 * condition variable between them. post appends to a queue and wait takes from its front, so order
 * is kept. waiting_ tells whether the worker is back in wait, which is how waitUntilHandled learns
 * that the last batch is done.
 */
#include "support/FakeProcessEventSource.h"

namespace qb::test {

bool FakeProcessEventSource::start(uid_t) {
    std::lock_guard guard(lock_);
    started_ = true;
    woken_ = false;
    return true;
}

void FakeProcessEventSource::stop() {
    std::lock_guard guard(lock_);
    started_ = false;
    woken_ = true;
    changed_.notify_all();
}

void FakeProcessEventSource::wake() {
    std::lock_guard guard(lock_);
    woken_ = true;
    changed_.notify_all();
}

ProcessEventSource::WaitResult FakeProcessEventSource::wait(std::vector<ProcessEvent>& events, size_t maxEvents,
                                                            std::chrono::milliseconds timeout) {
    events.clear();
    std::unique_lock guard(lock_);
    waiting_ = true;
    changed_.notify_all();
    changed_.wait_for(guard, timeout, [&] { return woken_ || !pending_.empty(); });
    waiting_ = false;
    if (woken_) {
        // A wake goes ahead of pending events, which stay queued. An ordinary wake counts once,
        // but after stop the flag stays set, so later waits return at once until start clears it.
        woken_ = !started_;
        return WaitResult::woken;
    }
    while (!pending_.empty() && events.size() < maxEvents) {
        events.push_back(pending_.front());
        pending_.pop_front();
    }
    return events.empty() ? WaitResult::timedOut : WaitResult::events;
}

void FakeProcessEventSource::resynchronize(uint64_t tick) {
    std::lock_guard guard(lock_);
    ticks_.push_back(tick);
}

void FakeProcessEventSource::post(ProcessEvent event) {
    std::lock_guard guard(lock_);
    pending_.push_back(event);
    waiting_ = false;  // not idle until the worker comes back for more
    changed_.notify_all();
}

bool FakeProcessEventSource::waitUntilHandled(int timeoutMs) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return pending_.empty() && waiting_; });
}

std::vector<uint64_t> FakeProcessEventSource::resynchronizedTicks() const {
    std::lock_guard guard(lock_);
    return ticks_;
}

bool FakeProcessEventSource::isStarted() const {
    std::lock_guard guard(lock_);
    return started_;
}

}  // namespace qb::test
