#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/QtMainQueue.h"

namespace qb {
namespace {

// Runs the event loop until `done` or a generous deadline; false on the deadline.
bool runUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

TEST(QtMainQueueTest, RunsTasksInPostingOrderIncludingTasksTheyPost) {
    QtMainQueue queue;
    std::vector<int> order;
    queue.async([&] {
        order.push_back(1);
        queue.async([&] { order.push_back(4); });
    });
    queue.async([&] { order.push_back(2); });
    queue.async([&] { order.push_back(3); });
    EXPECT_TRUE(order.empty());  // never inline
    ASSERT_TRUE(runUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(QtMainQueueTest, ABurstOfTasksGivesTheLoopBackBetweenSlices) {
    QtMainQueue queue;
    int ran = 0;
    for (int i = 0; i < 200; ++i)
        queue.async([&] {
            QElapsedTimer busy;
            busy.start();
            while (busy.elapsed() < 1) {
            }
            ++ran;
        });
    // Posted after the burst: it waits for a slice, not for the whole burst.
    QObject other;
    int ranBeforeOther = -1;
    QMetaObject::invokeMethod(&other, [&] { ranBeforeOther = ran; }, Qt::QueuedConnection);
    ASSERT_TRUE(runUntil([&] { return ran == 200; }));
    ASSERT_GE(ranBeforeOther, 1);
    EXPECT_LE(ranBeforeOther, 2 * QtMainQueue::sliceMilliseconds);
}

TEST(QtMainQueueTest, TasksFromAnotherThreadRunOnTheMainThreadInOrder) {
    QtMainQueue queue;
    std::vector<int> order;
    std::atomic<bool> allOnMain{true};
    std::thread worker([&] {
        EXPECT_FALSE(queue.isCurrent());
        for (int i = 0; i < 200; ++i)
            queue.async([&, i] {
                if (!queue.isCurrent()) allOnMain = false;
                order.push_back(i);
            });
    });
    worker.join();
    EXPECT_TRUE(queue.isCurrent());
    ASSERT_TRUE(runUntil([&] { return order.size() == 200; }));
    EXPECT_TRUE(allOnMain);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[size_t(i)], i);
}

TEST(QtMainQueueTest, TasksGatheredAfterASliceRunInOrderAndTheMainThreadsOwnDoNotWaitForTheWindow) {
    QtMainQueue queue;
    std::vector<int> order;
    // A slice of the main thread's own tasks opens no window: another thread's task runs next turn.
    bool own = false;
    queue.async([&] { own = true; });
    ASSERT_TRUE(runUntil([&] { return own; }));
    bool prompt = false;
    std::thread([&] { queue.async([&] { prompt = true; }); }).join();
    QCoreApplication::processEvents();
    EXPECT_TRUE(prompt);
    // That slice ran another thread's task: what other threads post now is gathered.
    std::thread([&] {
        queue.async([&] { order.push_back(1); });
        queue.async([&] { order.push_back(2); });
    }).join();
    queue.async([&] { order.push_back(3); });
    // One turn runs them all, the gathered ones first: the main thread's task ended the window.
    QCoreApplication::processEvents();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // Gathered alone, they run once the window is up.
    std::thread([&] { queue.async([&] { order.push_back(4); }); }).join();
    ASSERT_TRUE(runUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order.back(), 4);
}

TEST(QtMainQueueTest, TimersFireInTimeOrderAndCancelledOnesNever) {
    QtMainQueue queue;
    std::vector<int> fired;
    queue.asyncAfter(0.30, [&] { fired.push_back(3); });
    queue.asyncAfter(0.10, [&] { fired.push_back(1); });
    const auto cancelled = queue.asyncAfter(0.15, [&] { fired.push_back(-1); });
    queue.asyncAfter(0.20, [&] { fired.push_back(2); });
    queue.asyncAfter(-5, [&] { fired.push_back(0); });  // past: as soon as possible
    EXPECT_EQ(queue.pendingTimers(), 5u);
    queue.cancel(cancelled);
    queue.cancel(cancelled);  // twice is harmless
    EXPECT_EQ(queue.pendingTimers(), 4u);
    ASSERT_TRUE(runUntil([&] { return fired.size() == 4; }));
    // Past the last deadline and a while more: the cancelled one stays silent.
    bool settled = false;
    QTimer::singleShot(400, [&] { settled = true; });
    ASSERT_TRUE(runUntil([&] { return settled; }));
    EXPECT_EQ(fired, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(queue.pendingTimers(), 0u);
}

TEST(QtMainQueueTest, ATimerWaitsAtLeastItsDelay) {
    QtMainQueue queue;
    QElapsedTimer clock;
    clock.start();
    qint64 firedAfter = -1;
    queue.asyncAfter(0.2, [&] { firedAfter = clock.elapsed(); });
    ASSERT_TRUE(runUntil([&] { return firedAfter >= 0; }));
    EXPECT_GE(firedAfter, 195);
}

TEST(QtMainQueueTest, TimersArmedAndCancelledFromAnotherThread) {
    QtMainQueue queue;
    std::vector<int> fired;
    std::thread worker([&] {
        queue.asyncAfter(0.05, [&] { fired.push_back(1); });
        const auto id = queue.asyncAfter(0.02, [&] { fired.push_back(-1); });
        queue.cancel(id);  // before the main thread has even armed it
    });
    worker.join();
    // Armed from the worker, cancelled on the main thread before the arming was run.
    std::optional<MainQueue::TimerId> late;
    std::thread([&] { late = queue.asyncAfter(0.02, [&] { fired.push_back(-2); }); }).join();
    queue.cancel(*late);
    bool settled = false;
    QTimer::singleShot(300, [&] { settled = true; });
    ASSERT_TRUE(runUntil([&] { return settled; }));
    EXPECT_EQ(fired, (std::vector<int>{1}));
    EXPECT_EQ(queue.pendingTimers(), 0u);
}

TEST(QtMainQueueTest, AReleasedQueueRunsNothingMore) {
    int ran = 0;
    {
        QtMainQueue queue;
        queue.async([&] { ++ran; });
        queue.asyncAfter(0.01, [&] { ++ran; });
    }
    bool settled = false;
    QTimer::singleShot(100, [&] { settled = true; });
    ASSERT_TRUE(runUntil([&] { return settled; }));
    EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace qb
