#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/GateMarks.h"
#include "engine/ProcessIdentities.h"
#include "platform/OpenPermissionGroup.h"
#include "platform/PermissionEvent.h"

namespace qb {

// The opens of marked files waiting for their judgement, each until its deadline, and the
// workers that serve them. A new open is prepared first (who opened it, by which path, under
// which mark), ahead of every judgement, so that its opener is known early should its deadline
// come; then the processes' opens are judged in turn, one open of each at a time, so one
// process's flood never holds up another's open. An idle worker may wait for the group's events
// itself: the one they wake takes them and serves the first, with no hand-off from the reader.
class OpenScheduler {
public:
    using SteadyClock = std::chrono::steady_clock;

    struct Open {
        uint64_t id = 0;
        std::shared_ptr<PermissionEvent> event;  // held by every part that still reads it
        pid_t pid = 0;
        FileId file;
        bool folder = false;
        SteadyClock::time_point receivedAt;
        SteadyClock::time_point deadline;
        // Set by the preparation.
        bool prepared = false;
        std::optional<ProcessIdentity> opener;
        std::string path;  // where the file is now; empty when unreadable
        std::optional<GateMarks::Mark> mark;
    };
    // Runs on a worker with no lock held; the preparation fills the three fields it sets.
    using Step = std::function<void(Open& open)>;

    // How idle workers wait. Without newWaiter each waits for work alone.
    struct Waiting {
        std::function<std::unique_ptr<OpenPermissionGroup::Waiter>()> newWaiter;
        // On the worker whose wait the group's events ended: takes them (and adds their opens).
        std::function<void()> takeEvents;
        // Called when the last worker waiting for events stops waiting: the group is nobody's now.
        std::function<void()> noneWaits;
    };

    OpenScheduler(size_t workers, int workerNice, Step prepare, Step judge, Waiting waiting = {});
    ~OpenScheduler();
    OpenScheduler(const OpenScheduler&) = delete;
    OpenScheduler& operator=(const OpenScheduler&) = delete;

    // `wakeWorker` false: the caller is a worker that looks for work next. True when whoever
    // answers deadlines sleeps past this open's and must be woken.
    bool add(Open open, bool wakeWorker = true);
    // The opens whose deadline has come, in deadline order; they wait no more.
    std::vector<Open> takeExpired(SteadyClock::time_point now);
    // Every open still waiting, at a stop.
    std::vector<Open> takeAll();
    std::optional<SteadyClock::time_point> nextDeadline() const;
    // When the one answering deadlines wakes next: at the next deadline; with none, once more
    // `quiet` after opens came since its last wake (so a stream of opens judged in time wakes it
    // about once a budget, not once each); else never. Later adds compare their deadline to it.
    std::optional<SteadyClock::time_point> nextWake(SteadyClock::time_point now, SteadyClock::duration quiet);
    size_t waiting() const;
    size_t workerCount() const { return workers_.size(); }
    // Whether some idle worker waits for the group's events now.
    bool workerWaitsForEvents() const;
    // No step starts any more; the steps under way end first.
    void stop();

private:
    void serveOnWorker(size_t worker);
    // The next step for a worker: a preparation first, else the next process's next open.
    bool nextLocked(Open& open, bool& prepare, pid_t& queueKey);
    void runStep(Open& open, bool prepare, pid_t queueKey);

    const Step prepare_;
    const Step judge_;
    const Waiting waiting_;
    const int workerNice_;
    mutable std::mutex lock_;  // everything below but the workers and their waiters
    bool stopping_ = false;
    std::map<uint64_t, Open> pending_;  // ids grow with their deadlines
    std::deque<uint64_t> unprepared_;
    std::map<pid_t, std::deque<uint64_t>> queues_;  // by opener; present while queued or being judged
    std::deque<pid_t> ready_;                       // queues waiting for a worker, in turn
    std::vector<size_t> idleWorkers_;
    size_t waitingForEvents_ = 0;
    SteadyClock::time_point wakeAt_ = SteadyClock::time_point::max();
    bool addedSinceWake_ = false;
    std::vector<std::unique_ptr<OpenPermissionGroup::Waiter>> waiters_;
    std::vector<std::thread> workers_;
};

}  // namespace qb
