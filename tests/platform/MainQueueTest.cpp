/*
 * Checks a main queue driven by hand and a value that tells others about its changes. Nothing runs
 * on the queue until the test drains it or moves its virtual clock, so half an hour of timers
 * passes without real waiting.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/MainQueue.h"

namespace qb {
namespace {

TEST(ManualMainQueueTest, RunsTasksInOrderIncludingTasksTheyQueue) {
    ManualMainQueue queue;
    std::vector<int> order;
    queue.async([&] {
        order.push_back(1);
        queue.async([&] { order.push_back(3); });
    });
    queue.async([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    // The count includes the task queued during the drain, which runs behind those already
    // waiting.
    EXPECT_EQ(queue.drain(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ManualMainQueueTest, TimersFireAtTheirVirtualTimeAndCancelledOnesNever) {
    ManualMainQueue queue;
    std::vector<std::pair<int, double>> fired;
    const double start = queue.clock().uptime();
    queue.asyncAfter(1800, [&] { fired.push_back({30, queue.clock().uptime() - start}); });
    queue.asyncAfter(0.35, [&] { fired.push_back({0, queue.clock().uptime() - start}); });
    const auto cancelled = queue.asyncAfter(1, [&] { fired.push_back({-1, 0}); });
    queue.cancel(cancelled);

    // One second short of the long timer, so just the 0.35 s one fires; the next step lands
    // exactly on 1800.
    queue.advance(1799);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_NEAR(fired[0].second, 0.35, 1e-9);
    queue.advance(1);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[1].first, 30);
    EXPECT_NEAR(fired[1].second, 1800, 1e-9);
    EXPECT_EQ(queue.pendingTimers(), 0u);
}

TEST(ManualMainQueueTest, OnlyTheCreatingThreadIsMain) {
    ManualMainQueue queue;
    EXPECT_TRUE(queue.isCurrent());
    // Starts as true, so the check passes only if the other thread really stored false.
    bool otherIsMain = true;
    std::thread([&] { otherIsMain = queue.isCurrent(); }).join();
    EXPECT_FALSE(otherIsMain);
}

TEST(PublishedTest, SubscribersSeeTheNewValueBeforeItIsStoredAndOnChangeAfter) {
    std::vector<std::string> log;
    Published<int> value(1);
    value.setOnChange([&] { log.push_back("changed to " + std::to_string(value.get())); });
    // Subscribing delivers the current value at once, hence "got 1". A later set calls the
    // subscriber first, then stores, then runs the change handler. Setting 2 twice notifies twice,
    // as equal values are not filtered out.
    const auto id = value.subscribe([&](const int& v) {
        log.push_back("got " + std::to_string(v) + " while holding " + std::to_string(value.get()));
    });
    value.set(2);
    value.set(2);
    value.unsubscribe(id);
    value.set(3);
    EXPECT_EQ(log, (std::vector<std::string>{"got 1 while holding 1", "got 2 while holding 1", "changed to 2",
                                             "got 2 while holding 2", "changed to 2", "changed to 3"}));
}

}  // namespace
}  // namespace qb
