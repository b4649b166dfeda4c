#pragma once

#include <QObject>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/MainQueue.h"

class QTimer;

namespace qb {

// The main queue on the Qt event loop of the thread that makes it (the GUI thread). Tasks run in
// the order they were posted, in slices of a few milliseconds: a burst of them (a storm of
// events) gives the loop back between slices to paint and read input, so no burst stalls the
// screen; and after a slice that ran tasks of other threads, their next tasks are gathered for a
// few milliseconds, so a stream of events wakes the loop a few dozen times a second, not once per
// event (the first task after a quiet spell, and every task the main thread posts, runs one turn
// later as before). A slice of the main thread's own tasks opens no window: it would only wake the
// loop for nothing. Each timer is a single-shot precise QTimer known by its id.
class QtMainQueue final : public MainQueue {
public:
    QtMainQueue();
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    void async(Task task) override;
    TimerId asyncAfter(double seconds, Task task) override;
    void cancel(TimerId timer) override;
    bool isCurrent() const override;

    // Timers armed and not yet fired or cancelled.
    size_t pendingTimers() const;

    // A slice of tasks ends once it has run this long; the rest follow after the loop's next turn.
    static constexpr int sliceMilliseconds = 8;
    // After a slice, tasks from other threads are gathered this long before the next one runs: two
    // frames, so a stream of events is taken in and published some thirty times a second.
    static constexpr int gatherMilliseconds = 32;

private:
    void runSliceOnQueue();
    void armOnQueue(TimerId id, int milliseconds, Task task);
    void cancelOnQueue(TimerId id);

    QObject* context_;
    std::thread::id owner_;
    std::atomic<TimerId> nextTimer_{1};
    // Only the main thread touches the timers; the lock lets other threads count them.
    mutable std::mutex lock_;
    std::map<TimerId, QTimer*> timers_;
    // Timers posted from another thread and not armed yet, and those of them already cancelled.
    std::set<TimerId> toArm_;
    std::set<TimerId> cancelledBeforeArming_;
    // Tasks not run yet, and whether a slice is on its way to run them.
    struct Queued {
        Task task;
        bool fromOtherThread = false;
    };
    std::deque<Queued> tasks_;
    bool slicePosted_ = false;
    bool gathering_ = false;
    QTimer* nextSlice_;
    QTimer* gather_;
};

}  // namespace qb
