/*
 * Takes waiting opens through two steps on worker threads, `prepare_` and then `judge_`. An open
 * stays in `pending_` until it is judged or taken by `takeExpired` or `takeAll`; the other queues
 * hold only ids or pids, and an id gone from `pending_` is skipped. Prepared opens queue by pid,
 * so those of one process are judged one at a time while other processes' opens run beside them.
 * Steps and callbacks run with `lock_` released. After `stop`, `takeAll` fetches what is left.
 */
#include "engine/OpenScheduler.h"

#include <algorithm>

#include "platform/DispatchQueue.h"

namespace qb {

OpenScheduler::OpenScheduler(size_t workers, int workerNice, Step prepare, Step judge, Waiting waiting)
    : prepare_(std::move(prepare)), judge_(std::move(judge)), waiting_(std::move(waiting)), workerNice_(workerNice) {
    const size_t count = workers == 0 ? 1 : workers;
    for (size_t i = 0; i < count; ++i)
        waiters_.push_back(waiting_.newWaiter ? waiting_.newWaiter() : OpenPermissionGroup::wakeOnlyWaiter());
    // The destructor does not run when the constructor throws, and destroying a thread that is
    // still joinable would end the program.
    try {
        for (size_t i = 0; i < count; ++i) workers_.emplace_back([this, i] { serveOnWorker(i); });
    } catch (...) {
        stop();  // the workers already started end before the failure goes on to the caller
        throw;
    }
}

OpenScheduler::~OpenScheduler() { stop(); }

// Lets steps in progress finish, keeps `pending_` for `takeAll`, and may be called again. A step
// must not call it, since a worker cannot join itself.
void OpenScheduler::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        unprepared_.clear();
        queues_.clear();
        ready_.clear();
    }
    for (auto& waiter : waiters_) waiter->wake();
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
}

bool OpenScheduler::add(Open open, bool wakeWorker) {
    std::optional<size_t> worker;
    bool wakeAnswerer = false;
    {
        std::lock_guard guard(lock_);
        if (stopping_) return false;  // answered as it goes
        const uint64_t id = open.id;
        // True asks the caller to wake the answerer sooner. With a wake planned for 100, a
        // deadline of 90 gives true and lowers `wakeAt_` to 90; 95 after that gives false.
        wakeAnswerer = open.deadline < wakeAt_;
        if (wakeAnswerer) wakeAt_ = open.deadline;
        addedSinceWake_ = true;
        pending_.emplace(id, std::move(open));
        unprepared_.push_back(id);
        if (wakeWorker && !idleWorkers_.empty()) {
            worker = idleWorkers_.back();
            idleWorkers_.pop_back();
        }
    }
    if (worker) waiters_[*worker]->wake();
    return wakeAnswerer;
}

bool OpenScheduler::nextLocked(Open& open, bool& prepare, pid_t& queueKey) {
    while (!unprepared_.empty()) {
        const uint64_t id = unprepared_.front();
        unprepared_.pop_front();
        const auto it = pending_.find(id);
        if (it == pending_.end()) continue;  // its deadline came first
        // Copied, not moved: the entry must stay whole in `pending_` so that its deadline can
        // still take it while the step runs.
        open = it->second;
        prepare = true;
        return true;
    }
    // Reached only when nothing is left to prepare. The pid leaves `ready_`, but its queue stays
    // in `queues_`, even empty, to show that the pid is being judged.
    while (!ready_.empty()) {
        queueKey = ready_.front();
        ready_.pop_front();
        auto queue = queues_.find(queueKey);
        while (queue != queues_.end() && !queue->second.empty()) {
            const uint64_t id = queue->second.front();
            queue->second.pop_front();
            const auto it = pending_.find(id);
            if (it == pending_.end()) continue;
            open = it->second;
            prepare = false;
            return true;
        }
        if (queue != queues_.end()) queues_.erase(queue);
    }
    return false;
}

void OpenScheduler::serveOnWorker(size_t worker) {
    nameCurrentThread("pro.quellbarrow.es-worker");
    (void)setCurrentThreadNice(workerNice_);
    OpenPermissionGroup::Waiter& waiter = *waiters_[worker];
    const bool watchesEvents = waiter.watchesEvents() && waiting_.takeEvents;
    for (;;) {
        Open open;
        bool prepare = false;
        pid_t queueKey = 0;
        bool found = false;
        {
            std::lock_guard guard(lock_);
            if (stopping_) return;
            found = nextLocked(open, prepare, queueKey);
            if (!found) {
                idleWorkers_.push_back(worker);
                if (watchesEvents) ++waitingForEvents_;
            }
        }
        if (found) {
            runStep(open, prepare, queueKey);
            continue;
        }
        const bool events = waiter.wait();
        bool nobodyWaits = false;
        {
            std::lock_guard guard(lock_);
            // An add that woke it took it off the list already.
            std::erase(idleWorkers_, worker);
            // The count drops on each return from the wait. With two workers waiting, the first to
            // leave makes it 1, the second 0, and only then is `noneWaits` called.
            if (watchesEvents) nobodyWaits = --waitingForEvents_ == 0 && !stopping_;
        }
        if (nobodyWaits && waiting_.noneWaits) waiting_.noneWaits();
        if (events && watchesEvents) waiting_.takeEvents();
    }
}

void OpenScheduler::runStep(Open& open, bool prepare, pid_t queueKey) {
    if (prepare) {
        prepare_(open);
        std::lock_guard guard(lock_);
        const auto it = pending_.find(open.id);
        if (it == pending_.end() || stopping_) return;
        it->second.prepared = true;
        it->second.opener = std::move(open.opener);
        it->second.path = std::move(open.path);
        it->second.mark = std::move(open.mark);
        auto [queue, created] = queues_.try_emplace(open.pid);
        queue->second.push_back(open.id);
        // An existing queue means the pid is in `ready_` or being judged. If open 2 of pid 7 is
        // prepared while open 1 is judged, the worker finishing open 1 puts 7 back.
        if (created) ready_.push_back(open.pid);
        return;
    }
    judge_(open);
    std::lock_guard guard(lock_);
    // Answered now: its deadline has nothing left to answer, and the reader need not wake for it.
    pending_.erase(open.id);
    const auto it = queues_.find(queueKey);
    if (it == queues_.end()) return;  // cleared by a stop
    if (it->second.empty())
        queues_.erase(it);
    else
        ready_.push_back(queueKey);
}

std::vector<OpenScheduler::Open> OpenScheduler::takeExpired(SteadyClock::time_point now) {
    std::vector<Open> due;
    std::lock_guard guard(lock_);
    // Looks only at the front, so it relies on `pending_` being in deadline order. A deadline
    // equal to `now` is due.
    while (!pending_.empty() && pending_.begin()->second.deadline <= now) {
        due.push_back(std::move(pending_.begin()->second));
        pending_.erase(pending_.begin());
    }
    return due;
}

std::vector<OpenScheduler::Open> OpenScheduler::takeAll() {
    std::vector<Open> all;
    std::lock_guard guard(lock_);
    for (auto& [id, open] : pending_) all.push_back(std::move(open));
    pending_.clear();
    return all;
}

std::optional<OpenScheduler::SteadyClock::time_point> OpenScheduler::nextDeadline() const {
    std::lock_guard guard(lock_);
    if (pending_.empty()) return std::nullopt;
    return pending_.begin()->second.deadline;
}

// With nothing pending but something added since the last call, asks for one more wake after
// `quiet`, so that quickly answered opens need not each wake the answerer. If nothing was added
// either, there is no wake, and `wakeAt_` at its maximum makes the next add ask for one.
std::optional<OpenScheduler::SteadyClock::time_point> OpenScheduler::nextWake(SteadyClock::time_point now,
                                                                               SteadyClock::duration quiet) {
    std::lock_guard guard(lock_);
    std::optional<SteadyClock::time_point> wake;
    if (!pending_.empty())
        wake = pending_.begin()->second.deadline;
    else if (addedSinceWake_)
        wake = now + quiet;
    addedSinceWake_ = false;
    wakeAt_ = wake.value_or(SteadyClock::time_point::max());
    return wake;
}

size_t OpenScheduler::waiting() const {
    std::lock_guard guard(lock_);
    return pending_.size();
}

bool OpenScheduler::workerWaitsForEvents() const {
    std::lock_guard guard(lock_);
    return waitingForEvents_ > 0;
}

}  // namespace qb
