#include "app/QtMainQueue.h"

#include <QMetaObject>
#include <QElapsedTimer>
#include <QTimer>

#include <cmath>
#include <limits>

namespace qb {

QtMainQueue::QtMainQueue()
    : context_(new QObject), owner_(std::this_thread::get_id()), nextSlice_(new QTimer(context_)),
      gather_(new QTimer(context_)) {
    // A timer, not a posted event: posted events queued meanwhile would run in the same turn.
    nextSlice_->setSingleShot(true);
    QObject::connect(nextSlice_, &QTimer::timeout, context_, [this] { runSliceOnQueue(); });
    gather_->setSingleShot(true);
    gather_->setTimerType(Qt::PreciseTimer);
    QObject::connect(gather_, &QTimer::timeout, context_, [this] { runSliceOnQueue(); });
}

QtMainQueue::~QtMainQueue() {
    // The tasks not run yet go first, while the queue is whole: the last reference to a part they
    // hold may post again as it goes. Deleting the context then drops every timer.
    for (;;) {
        std::deque<Queued> pending;
        {
            std::lock_guard guard(lock_);
            pending.swap(tasks_);
        }
        if (pending.empty()) break;
    }
    delete context_;
}

void QtMainQueue::async(Task task) {
    const bool here = isCurrent();
    {
        std::lock_guard guard(lock_);
        tasks_.push_back(Queued{.task = std::move(task), .fromOtherThread = !here});
        if (gathering_ && here) {
            // The main thread is awake anyway: its own task does not wait for the window.
            gathering_ = false;
            gather_->stop();
        } else if (slicePosted_) {
            return;
        }
        slicePosted_ = true;
    }
    QMetaObject::invokeMethod(context_, [this] { runSliceOnQueue(); }, Qt::QueuedConnection);
}

void QtMainQueue::runSliceOnQueue() {
    QElapsedTimer slice;
    slice.start();
    bool ranOthers = false;
    for (size_t ran = 0;; ++ran) {
        Task task;
        {
            std::lock_guard guard(lock_);
            gathering_ = false;
            if (tasks_.empty()) {
                // Only the main thread's own tasks: no stream to gather, and no window to wake for.
                if (!ranOthers) {
                    slicePosted_ = false;
                    return;
                }
                // Tasks that other threads post in the next few milliseconds (a stream of events)
                // share one turn of the loop instead of waking it one by one.
                gathering_ = true;
                gather_->start(gatherMilliseconds);
                return;
            }
            if (ran > 0 && slice.elapsed() >= sliceMilliseconds) {
                nextSlice_->start(0);
                return;
            }
            task = std::move(tasks_.front().task);
            ranOthers = ranOthers || tasks_.front().fromOtherThread;
            tasks_.pop_front();
        }
        task();
    }
}

MainQueue::TimerId QtMainQueue::asyncAfter(double seconds, Task task) {
    const TimerId id = nextTimer_++;
    double ms = std::ceil((seconds > 0 ? seconds : 0) * 1000);
    if (!(ms <= std::numeric_limits<int>::max())) ms = std::numeric_limits<int>::max();
    const int milliseconds = int(ms);
    if (isCurrent()) {
        armOnQueue(id, milliseconds, std::move(task));
    } else {
        {
            std::lock_guard guard(lock_);
            toArm_.insert(id);
        }
        QMetaObject::invokeMethod(
            context_, [this, id, milliseconds, task = std::move(task)]() mutable { armOnQueue(id, milliseconds, std::move(task)); },
            Qt::QueuedConnection);
    }
    return id;
}

void QtMainQueue::cancel(TimerId timer) {
    if (isCurrent()) {
        cancelOnQueue(timer);
    } else {
        QMetaObject::invokeMethod(context_, [this, timer] { cancelOnQueue(timer); }, Qt::QueuedConnection);
    }
}

bool QtMainQueue::isCurrent() const { return std::this_thread::get_id() == owner_; }

size_t QtMainQueue::pendingTimers() const {
    std::lock_guard guard(lock_);
    return timers_.size();
}

void QtMainQueue::armOnQueue(TimerId id, int milliseconds, Task task) {
    {
        std::lock_guard guard(lock_);
        // Posted from another thread: arm it only when no cancel came first.
        if (toArm_.count(id) == 0 && cancelledBeforeArming_.erase(id) == 1) return;
        toArm_.erase(id);
    }
    auto* timer = new QTimer(context_);
    timer->setSingleShot(true);
    // Coarse timers may fire up to 5 % early or late, which would reorder close deadlines.
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, context_, [this, id, timer, task = std::move(task)] {
        {
            std::lock_guard guard(lock_);
            timers_.erase(id);
        }
        timer->deleteLater();
        task();
    });
    {
        std::lock_guard guard(lock_);
        timers_.emplace(id, timer);
    }
    timer->start(milliseconds);
}

void QtMainQueue::cancelOnQueue(TimerId id) {
    QTimer* timer = nullptr;
    {
        std::lock_guard guard(lock_);
        auto it = timers_.find(id);
        if (it == timers_.end()) {
            if (toArm_.erase(id) == 1) cancelledBeforeArming_.insert(id);
            return;
        }
        timer = it->second;
        timers_.erase(it);
    }
    timer->stop();
    timer->deleteLater();
}

}  // namespace qb
