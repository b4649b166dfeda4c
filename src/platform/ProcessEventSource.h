#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qb {

// A new process of the watched user (fork), or a young one that replaced its image (exec).
struct ProcessEvent {
    enum class Kind : uint8_t { fork, exec };
    Kind kind = Kind::fork;
    pid_t pid = 0;

    friend bool operator==(const ProcessEvent&, const ProcessEvent&) = default;
};

// Process lifecycle events of one user's processes, waited for by one worker thread.
class ProcessEventSource {
public:
    enum class WaitResult { events, timedOut, woken, failed };

    virtual ~ProcessEventSource() = default;

    // Starts watching the processes of uid; the processes alive now raise no event. False when
    // the source cannot run.
    virtual bool start(uid_t uid) = 0;
    // Ends watching and wakes a waiter. Safe to call more than once.
    virtual void stop() = 0;
    // Waits up to `timeout` and moves at most maxEvents pending events, oldest first, into
    // `events` (which it clears first). `woken` after wake() or stop(): the waiter should end.
    virtual WaitResult wait(std::vector<ProcessEvent>& events, size_t maxEvents, std::chrono::milliseconds timeout) = 0;
    virtual void wake() = 0;
    // The lifecycle monitor's periodic housekeeping, tick counted from 1.
    virtual void resynchronize(uint64_t tick) = 0;
    // Run after every pass over the process table, on the source's own thread (a source that
    // makes no passes never runs it). Set before start.
    virtual void setPassObserver(std::function<void()> observer) { (void)observer; }
};

}  // namespace qb
