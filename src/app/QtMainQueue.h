#pragma once

#include <QObject>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/MainQueue.h"

class QTimer;

namespace qb {

// The main queue on the Qt event loop of the thread that makes it (the GUI thread). `async`
// posts a queued invocation, so tasks run in the order they were posted; each timer is a
// single-shot precise QTimer known by its id.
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

private:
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
};

}  // namespace qb
