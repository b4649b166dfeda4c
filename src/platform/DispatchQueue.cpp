/*
 * Runs closures one at a time on a thread that each queue owns, mixing queued tasks with one-shot
 * and repeating timers. Callers add to the shared State under its lock and signal wake; the
 * thread's loop takes tasks first, then the timer due earliest, and otherwise sleeps. Closures run
 * with the lock released, so they may use the queue themselves. The thread holds its own reference
 * to State, which lets a queue be destroyed by a task running on it. In that case a separate
 * process-wide queue does the join.
 */
#include "platform/DispatchQueue.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace qb {

namespace {

using SteadyClock = std::chrono::steady_clock;

SteadyClock::duration toDuration(double seconds) {
    // Written as a negated comparison so that NaN, like zero and negative values, becomes zero.
    if (!(seconds > 0)) return SteadyClock::duration::zero();
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// The kernel keeps 15 bytes of a thread name: the label without the common reverse-DNS prefix.
std::string threadNameFor(const std::string& label) {
    constexpr std::string_view kPrefix = "pro.quellbarrow.";
    std::string name = label.compare(0, kPrefix.size(), kPrefix) == 0 ? label.substr(kPrefix.size()) : label;
    // Linux rejects a longer name outright, so without the cut the thread would get no name at
    // all.
    if (name.size() > 15) name.resize(15);
    return name;
}

void applyQuality(DispatchQueue::QualityOfService quality) {
    int lower = 0;
    if (quality == DispatchQueue::QualityOfService::utility) lower = 5;
    if (quality == DispatchQueue::QualityOfService::background) lower = 10;
    // The step is added to the nice value the thread inherited and capped at 19, the weakest
    // priority: background gives 10 from 0, but 19 from 12. A refusal is ignored, and the queue
    // then runs at its old priority.
    if (lower != 0) (void)setCurrentThreadNice(std::min(currentThreadNice() + lower, 19));
}

}  // namespace

DispatchQueue& teardownQueue() {
    static DispatchQueue queue("pro.quellbarrow.teardown", DispatchQueue::QualityOfService::utility);
    return queue;
}

bool setCurrentThreadNice(int niceValue) {
    // On Linux, PRIO_PROCESS with a thread id changes that one thread, not the whole process.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceValue) == 0;
}

void nameCurrentThread(const std::string& label) {
    ::pthread_setname_np(::pthread_self(), threadNameFor(label).c_str());
}

int currentThreadNice() {
    // -1 is a valid nice value, so errno is what tells it from a failure, and it must be cleared
    // first.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    return errno == 0 ? nice : 0;
}

// Shared by the queue object and its thread, and freed when both have let go. The lock guards the
// tasks, the timers, runningTimer and stopping.
struct DispatchQueue::State {
    struct Timer {
        SteadyClock::time_point due;
        SteadyClock::duration interval;  // zero for a one-shot timer
        SteadyClock::duration leeway;
        // Shared so that a run holds its own reference: cancel may erase the timer while its
        // closure is still executing.
        std::shared_ptr<Task> task;
    };

    std::string label;
    QualityOfService quality = QualityOfService::standard;
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;  // a timer run ended
    std::deque<Task> tasks;
    std::map<TimerId, Timer> timers;
    // Ids start at 1 because 0 in runningTimer means that no timer is running.
    TimerId nextTimer = 1;
    TimerId runningTimer = 0;
    bool stopping = false;
    std::thread thread;
    std::thread::id threadId;
};

DispatchQueue::DispatchQueue(std::string label, QualityOfService quality) : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    state_->quality = quality;
    // The thread starts under the lock, so that its id is set before it runs anything.
    std::lock_guard guard(state_->lock);
    state_->thread = std::thread([state = state_] { run(state); });
    state_->threadId = state_->thread.get_id();
}

DispatchQueue::~DispatchQueue() {
    {
        // Set under the lock, so the thread cannot check stopping, miss the signal and then go to
        // sleep for good.
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
        state_->timers.clear();
    }
    state_->wake.notify_all();
    if (isCurrent()) {
        // A thread cannot join itself: the teardown queue joins it once the task under way ends.
        if (this == &teardownQueue()) {
            state_->thread.detach();
        } else {
            // A std::function must be copyable and a std::thread is not, hence the shared pointer
            // around it.
            teardownQueue().async([thread = std::make_shared<std::thread>(std::move(state_->thread))] { thread->join(); });
        }
    } else {
        state_->thread.join();
    }
}

const std::string& DispatchQueue::label() const { return state_->label; }

bool DispatchQueue::isCurrent() const { return std::this_thread::get_id() == state_->threadId; }

void DispatchQueue::async(Task task) {
    {
        std::lock_guard guard(state_->lock);
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

void DispatchQueue::sync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    async([&] {
        task();
        // The signal is sent with doneLock held. Otherwise the waiting caller could see done,
        // return and destroy doneSignal before notify_one had finished with it.
        std::lock_guard guard(doneLock);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock wait(doneLock);
    doneSignal.wait(wait, [&] { return done; });
}

DispatchQueue::TimerId DispatchQueue::asyncAfter(double seconds, Task task) {
    return addTimer(seconds, 0, 0, std::move(task));
}

DispatchQueue::TimerId DispatchQueue::scheduleRepeating(double firstDelay, double interval, double leeway, Task task) {
    // A repeating timer needs a period; a millisecond keeps a bad one from spinning the thread.
    return addTimer(firstDelay, interval > 0.001 ? interval : 0.001, leeway, std::move(task));
}

DispatchQueue::TimerId DispatchQueue::addTimer(double firstDelay, double interval, double leeway, Task task) {
    TimerId id = 0;
    {
        std::lock_guard guard(state_->lock);
        id = state_->nextTimer++;
        state_->timers.emplace(id, State::Timer{SteadyClock::now() + toDuration(firstDelay), toDuration(interval),
                                                toDuration(leeway), std::make_shared<Task>(std::move(task))});
    }
    // The thread may be sleeping towards a later timer and has to work out its wake-up time again.
    state_->wake.notify_one();
    return id;
}

void DispatchQueue::cancel(TimerId timer) {
    std::unique_lock guard(state_->lock);
    state_->timers.erase(timer);
    // On the queue's own thread the run under way may be the caller itself, and waiting for it
    // would never end.
    if (isCurrent()) return;
    state_->idle.wait(guard, [&] { return state_->runningTimer != timer; });
}

void DispatchQueue::run(const std::shared_ptr<State>& state) {
    std::unique_lock guard(state->lock);
    nameCurrentThread(state->label);
    applyQuality(state->quality);
    for (;;) {
        if (!state->tasks.empty()) {
            Task task = std::move(state->tasks.front());
            state->tasks.pop_front();
            guard.unlock();
            task();
            task = nullptr;  // what it captured goes outside the lock
            guard.lock();
            continue;
        }
        // Checked once no tasks are left, which is how tasks queued before destruction still get
        // to run.
        if (state->stopping) break;
        if (state->timers.empty()) {
            state->wake.wait(guard);
            continue;
        }
        const auto now = SteadyClock::now();
        auto earliest = state->timers.begin();
        for (auto it = state->timers.begin(); it != state->timers.end(); ++it)
            if (it->second.due < earliest->second.due) earliest = it;
        State::Timer& timer = earliest->second;
        if (timer.due <= now) {
            const TimerId id = earliest->first;
            auto task = timer.task;
            if (timer.interval == SteadyClock::duration::zero()) {
                state->timers.erase(earliest);
            } else {
                // With a 100 ms interval and a run due at 0 but reached at 250, missed is 2 and
                // the next run is due at 300. The new time is always in the future and stays on
                // the original grid.
                const auto missed = (now - timer.due) / timer.interval;
                timer.due += timer.interval * (missed + 1);
            }
            state->runningTimer = id;
            guard.unlock();
            (*task)();
            // If the timer is gone from the map, this frees the closure. It happens outside the
            // lock and before runningTimer is cleared, so a cancel that waited for this run
            // returns after the captured objects were released.
            task.reset();
            guard.lock();
            state->runningTimer = 0;
            state->idle.notify_all();
            continue;
        }
        // Sleep as long as the tightest deadline allows, taking in every timer due before it.
        auto deadline = SteadyClock::time_point::max();
        for (const auto& [id, t] : state->timers) deadline = std::min(deadline, t.due + t.leeway);
        // Suppose one timer is due at 100 with leeway 50 and another at 130 with leeway 100. The
        // deadline is 150, so the thread sleeps until 130 and runs both in one wake-up. An early
        // wake-up does no harm, as the loop looks at everything afresh.
        auto wakeAt = timer.due;
        for (const auto& [id, t] : state->timers)
            if (t.due <= deadline && t.due > wakeAt) wakeAt = t.due;
        state->wake.wait_until(guard, wakeAt);
    }
}

}  // namespace qb
