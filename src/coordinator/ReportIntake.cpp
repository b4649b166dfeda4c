#include "coordinator/ReportIntake.h"

namespace qb {

std::shared_ptr<ReportIntake> ReportIntake::make(std::shared_ptr<MainQueue> mainQueue, TakeIn takeIn) {
    return std::shared_ptr<ReportIntake>(new ReportIntake(std::move(mainQueue), std::move(takeIn)));
}

void ReportIntake::push(Report report) {
    {
        std::lock_guard guard(lock_);
        reports_.push_back(std::move(report));
        // A task is on its way already: it takes this one too.
        if (reports_.size() > 1) return;
    }
    mainQueue_->async([self = shared_from_this()] { self->takeInOnQueue(); });
}

void ReportIntake::takeInOnQueue() {
    std::vector<Report> reports;
    {
        std::lock_guard guard(lock_);
        reports.swap(reports_);
    }
    takeIn_(std::move(reports));
}

}  // namespace qb
