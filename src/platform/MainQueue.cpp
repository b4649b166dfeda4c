/*
 * Runs queued tasks and timers by hand against a virtual clock. async and asyncAfter only store
 * work under the lock; drain and advance run it on the calling thread, with the lock released.
 */
#include "platform/MainQueue.h"

namespace qb {

ManualMainQueue::ManualMainQueue(std::shared_ptr<VirtualClock> clock)
    : clock_(std::move(clock)), owner_(std::this_thread::get_id()) {}

void ManualMainQueue::async(Task task) {
    std::lock_guard guard(lock_);
    tasks_.push_back(std::move(task));
}

MainQueue::TimerId ManualMainQueue::asyncAfter(double seconds, Task task) {
    std::lock_guard guard(lock_);
    const TimerId id = nextTimer_++;
    // A negative or NaN delay counts as zero.
    timers_.emplace(id, Timer{clock_->uptime() + (seconds > 0 ? seconds : 0), id, std::move(task)});
    return id;
}

void ManualMainQueue::cancel(TimerId timer) {
    std::lock_guard guard(lock_);
    timers_.erase(timer);
}

bool ManualMainQueue::isCurrent() const { return std::this_thread::get_id() == owner_; }

size_t ManualMainQueue::drain() {
    size_t ran = 0;
    for (;;) {
        std::vector<Task> batch;
        {
            std::lock_guard guard(lock_);
            // Taking the whole batch out lets a task call async without deadlock; what it adds
            // runs in the next round.
            batch.swap(tasks_);
        }
        if (batch.empty()) return ran;
        for (auto& task : batch) {
            task();
            ++ran;
        }
    }
}

bool ManualMainQueue::popDueTimer(double until, Timer& out) {
    std::lock_guard guard(lock_);
    auto best = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        // The strict comparison keeps the first of equal due times, which is the lowest id, since
        // the map is ordered by id.
        if (it->second.due <= until && (best == timers_.end() || it->second.due < best->second.due)) best = it;
    }
    if (best == timers_.end()) return false;
    out = std::move(best->second);
    // Erased before it runs, so cancelling it from then on does nothing.
    timers_.erase(best);
    return true;
}

void ManualMainQueue::advance(double seconds) {
    drain();
    // Fixed before any timer runs: from 0, advance(10) runs a timer due at 3, and one it sets 4
    // seconds later at 7, but leaves one due at 11.
    const double target = clock_->uptime() + seconds;
    Timer timer;
    while (popDueTimer(target, timer)) {
        const double step = timer.due - clock_->uptime();
        if (step > 0) clock_->advance(step);
        timer.task();
        drain();
    }
    const double rest = target - clock_->uptime();
    if (rest > 0) clock_->advance(rest);
    drain();
}

size_t ManualMainQueue::pendingTimers() const {
    std::lock_guard guard(lock_);
    return timers_.size();
}

}  // namespace qb
