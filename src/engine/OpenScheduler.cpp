#include "engine/OpenScheduler.h"

namespace qb {

OpenScheduler::OpenScheduler(size_t workers, int workerNice, Step prepare, Step judge)
    : prepare_(std::move(prepare)), judge_(std::move(judge)) {
    const size_t count = workers == 0 ? 1 : workers;
    for (size_t i = 0; i < count; ++i) {
        workers_.push_back(std::make_unique<DispatchQueue>("pro.quellbarrow.es-worker"));
        workers_.back()->async([workerNice] { (void)setCurrentThreadNice(workerNice); });
        idleWorkers_.push_back(i);
    }
}

OpenScheduler::~OpenScheduler() { stop(); }

void OpenScheduler::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        unprepared_.clear();
        queues_.clear();
        ready_.clear();
    }
    workers_.clear();
}

void OpenScheduler::add(Open open) {
    std::optional<size_t> worker;
    {
        std::lock_guard guard(lock_);
        if (stopping_) return;  // answered as it goes
        const uint64_t id = open.id;
        pending_.emplace(id, std::move(open));
        unprepared_.push_back(id);
        if (!idleWorkers_.empty()) {
            worker = idleWorkers_.back();
            idleWorkers_.pop_back();
        }
    }
    if (worker) workers_[*worker]->async([this, w = *worker] { serveOnQueue(w); });
}

bool OpenScheduler::nextLocked(Open& open, bool& prepare, pid_t& queueKey) {
    while (!unprepared_.empty()) {
        const uint64_t id = unprepared_.front();
        unprepared_.pop_front();
        const auto it = pending_.find(id);
        if (it == pending_.end()) continue;  // its deadline came first
        open = it->second;
        prepare = true;
        return true;
    }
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

void OpenScheduler::serveOnQueue(size_t worker) {
    for (;;) {
        Open open;
        bool prepare = false;
        pid_t queueKey = 0;
        {
            std::lock_guard guard(lock_);
            if (stopping_ || !nextLocked(open, prepare, queueKey)) {
                idleWorkers_.push_back(worker);
                return;
            }
        }
        if (prepare) {
            prepare_(open);
            std::lock_guard guard(lock_);
            const auto it = pending_.find(open.id);
            if (it == pending_.end() || stopping_) continue;
            it->second.prepared = true;
            it->second.opener = std::move(open.opener);
            it->second.path = std::move(open.path);
            it->second.mark = std::move(open.mark);
            auto [queue, created] = queues_.try_emplace(open.pid);
            queue->second.push_back(open.id);
            if (created) ready_.push_back(open.pid);
            continue;
        }
        judge_(open);
        std::lock_guard guard(lock_);
        // Answered now: its deadline has nothing left to answer, and the reader need not wake for it.
        pending_.erase(open.id);
        const auto it = queues_.find(queueKey);
        if (it == queues_.end()) continue;  // cleared by a stop
        if (it->second.empty())
            queues_.erase(it);
        else
            ready_.push_back(queueKey);
    }
}

std::vector<OpenScheduler::Open> OpenScheduler::takeExpired(SteadyClock::time_point now) {
    std::vector<Open> due;
    std::lock_guard guard(lock_);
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

size_t OpenScheduler::waiting() const {
    std::lock_guard guard(lock_);
    return pending_.size();
}

}  // namespace qb
