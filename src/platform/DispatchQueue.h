#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qb {

// A named serial queue on a thread of its own: tasks and timers run one at a time on that
// thread, tasks in the order they were queued. Times are monotonic (steady clock).
class DispatchQueue {
public:
    using Task = std::function<void()>;
    using TimerId = uint64_t;
    // Utility and background lower the thread's nice value; the others leave it as it is (an
    // unprivileged process cannot raise it).
    enum class QualityOfService { userInteractive, userInitiated, standard, utility, background };

    explicit DispatchQueue(std::string label, QualityOfService quality = QualityOfService::standard);
    // Runs the tasks already queued, drops every timer and joins the thread. Destroyed from its
    // own thread, the queue lets that thread end after the task under way, and the teardown
    // queue joins it.
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const;

    void async(Task task);
    // Runs the task on the queue and returns when it ran. Called on the queue itself it runs
    // the task at once, since a serial queue waiting for itself would never return.
    void sync(const Task& task);
    // Runs the task once, `seconds` from now, unless cancelled first.
    TimerId asyncAfter(double seconds, Task task);
    // Runs the task `firstDelay` from now and then every `interval`. A run may come up to
    // `leeway` late so that timers due close together share one wake-up; it never comes early.
    // Periods missed while the queue was busy are not made up.
    TimerId scheduleRepeating(double firstDelay, double interval, double leeway, Task task);
    // The timer runs no more. Called off the queue, it also waits for a run under way to end.
    void cancel(TimerId timer);
    bool isCurrent() const;

private:
    struct State;
    TimerId addTimer(double firstDelay, double interval, double leeway, Task task);
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

// A queue that lives as long as the process, for an end that cannot wait on the thread that
// let go of the last reference (joining a thread from itself): what it is given is done before
// the process ends.
DispatchQueue& teardownQueue();

// Sets the calling thread's nice value (below its current one needs CAP_SYS_NICE); false when
// refused, which leaves it as it was.
bool setCurrentThreadNice(int niceValue);
int currentThreadNice();
// Names the calling thread as tools show it: the label without "pro.quellbarrow.", cut to the
// system's 15 characters.
void nameCurrentThread(const std::string& label);

}  // namespace qb
