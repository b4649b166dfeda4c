#include "engine/ExecReportRelay.h"

namespace qb {

ExecReportRelay::ExecReportRelay(ExecObserver observer)
    : observer_(std::move(observer)),
      queue_(observer_ ? std::make_unique<DispatchQueue>("pro.quellbarrow.es-execs") : nullptr) {}

ExecReportRelay::~ExecReportRelay() { queue_.reset(); }

void ExecReportRelay::post(const std::vector<pid_t>& processes, const std::vector<pid_t>& forked, bool missed) {
    if (!queue_ || (processes.empty() && forked.empty() && !missed)) return;
    {
        std::lock_guard guard(lock_);
        if (pending_.processes.size() + processes.size() + pending_.forked.size() + forked.size() > kMaxPending) {
            pending_.processes.clear();
            pending_.forked.clear();
            pending_.missed = true;
        } else {
            pending_.processes.insert(pending_.processes.end(), processes.begin(), processes.end());
            pending_.forked.insert(pending_.forked.end(), forked.begin(), forked.end());
        }
        pending_.missed = pending_.missed || missed;
        if (deliveryQueued_) return;
        deliveryQueued_ = true;
    }
    queue_->async([this] { deliverOnQueue(); });
}

void ExecReportRelay::deliverOnQueue() {
    ExecReport report;
    {
        std::lock_guard guard(lock_);
        report = std::move(pending_);
        pending_ = {};
        deliveryQueued_ = false;
    }
    try {
        observer_(report);
    } catch (...) {
        // An observer's failure must not end the queue the reports come by.
    }
}

}  // namespace qb
