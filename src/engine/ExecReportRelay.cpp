/*
 * Gathers posted pids in one shared report and hands them to the observer in batches: post()
 * appends under the lock and queues at most one delivery, and deliver() empties the report before
 * calling the observer.
 */
#include "engine/ExecReportRelay.h"

namespace qb {

ExecReportRelay::ExecReportRelay(ExecObserver observer, ExecDeliveryQueue deliverOn)
    : pending_(std::make_shared<Pending>(std::move(observer))), deliverOn_(std::move(deliverOn)) {
    if (pending_->observer && !deliverOn_) {
        queue_ = std::make_unique<DispatchQueue>("pro.quellbarrow.es-execs");
        deliverOn_ = [queue = queue_.get()](std::function<void()> delivery) { queue->async(std::move(delivery)); };
    }
}

ExecReportRelay::~ExecReportRelay() { queue_.reset(); }

void ExecReportRelay::post(const std::vector<pid_t>& processes, const std::vector<pid_t>& forked, bool missed) {
    if (!pending_->observer || (processes.empty() && forked.empty() && !missed)) return;
    {
        std::lock_guard guard(pending_->lock);
        ExecReport& report = pending_->report;
        // Counts both lists together: 65000 held and 600 new make 65600, over 65536, so old and
        // new pids are all dropped and `missed` stands for them.
        if (report.processes.size() + processes.size() + report.forked.size() + forked.size() > kMaxPending) {
            report.processes.clear();
            report.forked.clear();
            report.missed = true;
        } else {
            report.processes.insert(report.processes.end(), processes.begin(), processes.end());
            report.forked.insert(report.forked.end(), forked.begin(), forked.end());
        }
        report.missed = report.missed || missed;
        // The delivery already queued will take what was just appended.
        if (pending_->deliveryQueued) return;
        pending_->deliveryQueued = true;
    }
    deliverOn_([pending = pending_] { pending->deliver(); });
}

void ExecReportRelay::Pending::deliver() {
    ExecReport taken;
    {
        std::lock_guard guard(lock);
        taken = std::move(report);
        report = {};
        // Cleared before the observer runs, so pids posted meanwhile queue a delivery of their
        // own.
        deliveryQueued = false;
    }
    try {
        observer(taken);
    } catch (...) {
        // An observer's failure must not end the queue the reports come by.
    }
}

}  // namespace qb
