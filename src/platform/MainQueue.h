#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"

namespace qb {

// The thread that owns published state and every user verdict. The application runs it on
// the Qt event loop; tests run ManualMainQueue on a virtual clock.
class MainQueue {
public:
    using Task = std::function<void()>;
    using TimerId = uint64_t;

    virtual ~MainQueue() = default;
    // Callable from any thread; the task runs later on the main thread, in order.
    virtual void async(Task task) = 0;
    // Runs the task once, `seconds` after now, unless cancelled first.
    virtual TimerId asyncAfter(double seconds, Task task) = 0;
    virtual void cancel(TimerId timer) = 0;
    // Whether the caller is on the main thread.
    virtual bool isCurrent() const = 0;
};

// A main queue for tests: the creating thread is the main thread, and tasks run only when the
// test drains the queue or advances the clock.
class ManualMainQueue final : public MainQueue {
public:
    explicit ManualMainQueue(std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>());

    void async(Task task) override;
    TimerId asyncAfter(double seconds, Task task) override;
    void cancel(TimerId timer) override;
    bool isCurrent() const override;

    // Runs queued tasks, including those they queue, until none is left; returns how many ran.
    size_t drain();
    // Moves the clock forward, running each timer at its due time and draining after each.
    void advance(double seconds);
    size_t pendingTimers() const;
    VirtualClock& clock() { return *clock_; }
    std::shared_ptr<VirtualClock> sharedClock() const { return clock_; }

private:
    struct Timer {
        double due;
        TimerId id;
        Task task;
    };
    bool popDueTimer(double until, Timer& out);

    std::shared_ptr<VirtualClock> clock_;
    std::thread::id owner_;
    mutable std::mutex lock_;
    std::vector<Task> tasks_;
    std::map<TimerId, Timer> timers_;
    TimerId nextTimer_ = 1;
};

// A value owned by the main thread. set() first hands the new value to every subscriber, then
// stores it, then runs the on-change action, so a subscriber sees the new value before the store.
template <class T>
class Published {
public:
    using Subscriber = std::function<void(const T&)>;
    using SubscriptionId = uint64_t;

    explicit Published(T initial = T{}, std::function<void()> onChange = {})
        : value_(std::move(initial)), onChange_(std::move(onChange)) {}

    const T& get() const { return value_; }

    void set(T value) {
        // Copy-then-call at the price of a pointer: a subscriber that subscribes or unsubscribes
        // during the calls makes a new map, and these calls go on over the one taken here.
        const auto subscribers = subscribers_;
        for (const auto& [id, fn] : *subscribers) fn(value);
        value_ = std::move(value);
        if (onChange_) onChange_();
    }

    // Delivers the current value at once and every later set.
    SubscriptionId subscribe(Subscriber fn) {
        const SubscriptionId id = nextId_++;
        fn(value_);
        auto more = std::make_shared<Subscribers>(*subscribers_);
        more->emplace(id, std::move(fn));
        subscribers_ = std::move(more);
        return id;
    }

    void unsubscribe(SubscriptionId id) {
        if (!subscribers_->contains(id)) return;
        auto fewer = std::make_shared<Subscribers>(*subscribers_);
        fewer->erase(id);
        subscribers_ = std::move(fewer);
    }
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

private:
    T value_;
    std::function<void()> onChange_;
    using Subscribers = std::map<SubscriptionId, Subscriber>;
    std::shared_ptr<const Subscribers> subscribers_ = std::make_shared<const Subscribers>();
    SubscriptionId nextId_ = 1;
};

}  // namespace qb
