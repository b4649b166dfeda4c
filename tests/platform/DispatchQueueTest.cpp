/*
 * Checks a serial queue with its own thread: task order, nested sync calls, timers, cancelling and
 * destruction. Tasks write to variables of the test, and the test reads them after a sync, under a
 * lock or through atomics. Timing is checked mostly by lower bounds, because a loaded machine can
 * delay a run but must not make it early. Where two calls have to take effect together, they are
 * made inside one task on the queue.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/DispatchQueue.h"

namespace qb {
namespace {

using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Polls about once a millisecond until the predicate holds or the time is up. The predicate is
// tested before the deadline, so a condition that came true late still counts.
template <class Predicate>
bool eventually(Predicate predicate, int timeoutMs = 3000) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        if (SteadyClock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(DispatchQueueTest, RunsTasksInOrderOnOneNamedThread) {
    DispatchQueue queue("pro.quellbarrow.atime-sentinel", DispatchQueue::QualityOfService::utility);
    EXPECT_EQ(queue.label(), "pro.quellbarrow.atime-sentinel");
    std::vector<int> order;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 100; ++i)
        queue.async([&, i] {
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    std::string threadName;
    bool onQueue = false;
    // This waits behind the hundred tasks above, so afterwards order and threads can be read
    // without a lock.
    queue.sync([&] {
        onQueue = queue.isCurrent();
        // The kernel lists a thread's name under its own id, so the file has to be read from the
        // queue's thread.
        std::ifstream comm("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
        std::getline(comm, threadName);
    });
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
    // The kernel keeps 15 bytes: the label without its common prefix.
    EXPECT_EQ(threadName, "atime-sentinel");
}

TEST(DispatchQueueTest, SyncOnItsOwnQueueRunsAtOnce) {
    DispatchQueue queue("test.sync");
    std::vector<int> order;
    queue.sync([&] {
        order.push_back(1);
        // Waiting for its own queue would deadlock here, since the thread is busy with the outer
        // task. The 2 between 1 and 3 shows that the inner task ran inline.
        queue.sync([&] { order.push_back(2); });
        order.push_back(3);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DispatchQueueTest, OneShotTimersNeverEarlyAndCancelledOnesNever) {
    DispatchQueue queue("test.after");
    const auto start = SteadyClock::now();
    // A negative value stands for not fired yet, since a measured time is zero or more.
    std::atomic<double> firedAt{-1};
    std::atomic<bool> cancelledRan{false};
    queue.asyncAfter(0.06, [&] { firedAt = secondsSince(start); });
    // Cancelled on the queue, so a loaded machine cannot let it come due before the cancel.
    queue.sync([&] {
        const auto cancelled = queue.asyncAfter(0.03, [&] { cancelledRan = true; });
        queue.cancel(cancelled);
    });
    ASSERT_TRUE(eventually([&] { return firedAt >= 0; }, 10000));
    EXPECT_GE(firedAt.load(), 0.06);
    // Gives a timer that was wrongly kept some more time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(cancelledRan);
}

TEST(DispatchQueueTest, RepeatingTimerKeepsItsPeriodAndStopsWhenCancelled) {
    DispatchQueue queue("test.repeat");
    const auto start = SteadyClock::now();
    std::mutex lock;
    std::vector<double> runs;
    // First run after 0.05 s, then every 0.02 s, with no leeway.
    const auto timer = queue.scheduleRepeating(0.05, 0.02, 0, [&] {
        std::lock_guard guard(lock);
        runs.push_back(secondsSince(start));
    });
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard guard(lock);
            return runs.size() >= 6;
        },
        10000));
    queue.cancel(timer);
    std::vector<double> seen;
    {
        std::lock_guard guard(lock);
        // The copy is taken after the cancel, so a run that still came later would make runs
        // longer than seen.
        seen = runs;
    }
    // For the sixth run the bound below is 0.05 + 0.02 * 5 = 0.15 s, less a microsecond for
    // rounding.
    EXPECT_GE(seen[0], 0.05);
    // Due times step from the first one, so lateness does not add up.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], 0.05 + 0.02 * static_cast<double>(i) - 1e-6);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::lock_guard guard(lock);
    EXPECT_EQ(runs.size(), seen.size());
}

TEST(DispatchQueueTest, CancelWaitsForARunUnderWay) {
    DispatchQueue queue("test.cancel");
    std::atomic<bool> entered{false}, finished{false};
    // It starts at once, and the period of 10 s keeps a second run out of the way.
    const auto timer = queue.scheduleRepeating(0, 10, 0, [&] {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        finished = true;
    });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    // The task is probably still in its 80 ms sleep. If cancel returned without waiting for it,
    // finished would still be false.
    queue.cancel(timer);
    EXPECT_TRUE(finished);
}

TEST(DispatchQueueTest, LeewayLetsNearbyTimersShareAWakeUp) {
    DispatchQueue queue("test.leeway");
    SteadyClock::time_point start;
    std::atomic<double> early{-1}, late{-1};
    DispatchQueue::TimerId shared = 0;
    // The first may wait up to 400 ms: it runs with the second, 200 ms after its own due time.
    // Both are set on the queue, so its thread plans its sleep knowing both, however late a loaded
    // machine lets it run.
    queue.sync([&] {
        start = SteadyClock::now();
        queue.scheduleRepeating(0.7, 10, 0, [&] { late = secondsSince(start); });
        // Its window reaches from 0.5 to 0.9 s, so the wake-up at 0.7 s falls inside.
        shared = queue.scheduleRepeating(0.5, 10, 0.4, [&] { early = secondsSince(start); });
    });
    ASSERT_TRUE(eventually([&] { return late >= 0 && early >= 0; }, 10000));
    queue.cancel(shared);
    EXPECT_GE(late.load(), 0.7);
    // Running at its own due time would give about 0.5 here.
    EXPECT_GE(early.load(), 0.7 - 1e-6);
}

TEST(DispatchQueueTest, DestroyingRunsWhatIsQueuedAndMayHappenOnItsOwnThread) {
    std::vector<int> ran;
    {
        DispatchQueue queue("test.drain");
        // The sleep keeps the thread busy, so the five tasks are normally still waiting when the
        // block ends and the destructor has to run them.
        queue.async([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        for (int i = 0; i < 5; ++i) queue.async([&ran, i] { ran.push_back(i); });
        // A repeating timer has no last run, so the destructor must not wait for one.
        queue.scheduleRepeating(0, 0.001, 0, [] {});
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));

    // The queue's owner sits in shared storage and the task holds a share of it, so the storage
    // outlives the reset. That reset destroys the queue on its own thread, which cannot wait for
    // itself to end.
    auto owned = std::make_shared<std::unique_ptr<DispatchQueue>>(std::make_unique<DispatchQueue>("test.self"));
    std::atomic<bool> released{false};
    (*owned)->async([owned, &released] {
        owned->reset();
        released = true;
    });
    EXPECT_TRUE(eventually([&] { return released.load(); }));
}

}  // namespace
}  // namespace qb
