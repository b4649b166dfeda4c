#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/ProcessEventSource.h"
#include "platform/ProcessTable.h"

namespace qb {

// Linux has no unprivileged process-event feed, so this watcher lists /proc on a period of
// its own. A pid it has not seen that belongs to the user is a fork; a pid younger than two
// seconds whose executable or command line changed is an exec. A pid that is gone has exited
// and is forgotten. Events reach the waiter through an eventfd. A command that starts and
// ends between two passes is never seen, nor is one that takes over the pid of a process that
// ended since the last pass (the pid counter would have to come round to it just then).
// Where the table tells which pid was handed out last, a pass in which none was lists nothing
// and only looks at the young pids again; a known pid that was handed out since the last pass
// belongs to a new process.
class ProcWatcher final : public ProcessEventSource {
public:
    static constexpr double kPeriodSeconds = 0.05;
    static constexpr double kYoungSeconds = 2.0;
    static constexpr size_t kCommandLineBytes = 4096;
    static constexpr size_t kMaxPendingEvents = 8192;  // beyond it, new events are dropped

    explicit ProcWatcher(const ProcessTable& table = ProcessTable::system(), double periodSeconds = kPeriodSeconds);
    ~ProcWatcher() override;

    bool start(uid_t uid) override;
    void stop() override;
    WaitResult wait(std::vector<ProcessEvent>& events, size_t maxEvents, std::chrono::milliseconds timeout) override;
    void wake() override;
    // Every 64th tick forgets the other users' processes, so that one that changed its uid
    // is looked at again.
    void resynchronize(uint64_t tick) override;
    void setPassObserver(std::function<void()> observer) override;

    // Watching without the timer: passes run only through scan(). For tests and benchmarks.
    bool startManual(uid_t uid);
    // One pass over the process table, as the timer runs it.
    void scan();

    size_t watchedCount() const;
    size_t ignoredCount() const;
    size_t pendingCount() const;

private:
    struct Watched {
        uint64_t startTime = 0;   // clock ticks since boot: the age
        uint64_t seenPass = 0;
        bool young = true;        // key re-read on every pass until it is two seconds old
        std::string executable;
        std::string commandLine;
    };

    bool open(uid_t uid);
    void scanLocked(bool baseline);
    void forgetIgnoredLocked();
    // Re-reads a young pid's image, posting an exec when it changed; marks it old at two seconds.
    void checkYoungLocked(pid_t pid, Watched& known, uint64_t now, uint64_t youngTicks, bool baseline);
    void post(ProcessEvent::Kind kind, pid_t pid);

    const ProcessTable& table_;
    const double period_;
    const pid_t self_;

    mutable std::mutex scanLock_;  // the tables below and the pass that reads them
    uid_t uid_ = 0;
    uint64_t pass_ = 0;
    std::map<pid_t, Watched> watched_;
    std::vector<pid_t> youngPIDs_;  // the young ones among them, as the last listing found them
    std::map<pid_t, uint64_t> ignored_;  // other users' pids, with the pass that last saw them
    bool started_ = false;
    // The last pid handed out, as the previous pass read it before and after its listing.
    std::optional<pid_t> lastCreatedBefore_;
    std::optional<pid_t> lastCreatedAfter_;
    bool listNextPass_ = true;          // the tables were emptied: the next pass lists them again
    // A resynchronization that found a pass under way: the next pass forgets the ignored pids.
    std::atomic<bool> forgetIgnoredRequested_ = false;

    mutable std::mutex eventLock_;
    std::deque<ProcessEvent> pending_;
    bool woken_ = false;
    bool stopped_ = false;
    int eventFd_ = -1;

    std::function<void()> passObserver_;  // guarded by eventLock_

    std::unique_ptr<DispatchQueue> queue_;
    DispatchQueue::TimerId timer_ = 0;
};

}  // namespace qb
