#include "coordinator/ReportIntake.h"

#include <algorithm>

namespace qb {

std::shared_ptr<ReportIntake> ReportIntake::make(std::shared_ptr<MainQueue> mainQueue, TakeIn takeIn,
                                                 RoutineWindow routine) {
    return std::shared_ptr<ReportIntake>(new ReportIntake(std::move(mainQueue), std::move(takeIn), std::move(routine)));
}

bool ReportIntake::isRoutine(const Report& report) const {
    const auto* detected = std::get_if<DetectedEvent>(&report);
    return detected && routine_.raisesAlert && !routine_.raisesAlert(detected->event);
}

void ReportIntake::push(Report report) {
    const bool routine = isRoutine(report);
    {
        std::lock_guard guard(lock_);
        reports_.push_back(std::move(report));
        // A task is on its way already: it takes this one too.
        if (taskPosted_) return;
        // Inside a routine window the window's end takes it in.
        if (sweepArmed_ && routine) return;
        taskPosted_ = true;
    }
    mainQueue_->async([self = shared_from_this()] { self->takeInOnQueue(); });
}

std::vector<ReportIntake::Report> ReportIntake::takeQueuedLocked() {
    std::vector<Report> reports;
    reports.swap(reports_);
    // Room for as many again: the engine's threads then queue the next ones without the queue
    // growing, and moving every report, as it fills.
    reports_.reserve(reports.size());
    return reports;
}

void ReportIntake::takeInOnQueue() {
    std::vector<Report> reports;
    {
        std::lock_guard guard(lock_);
        taskPosted_ = false;
        reports = takeQueuedLocked();
    }
    // A routine report taken in at once opens a window for those that follow it.
    if (std::any_of(reports.begin(), reports.end(), [&](const Report& r) { return isRoutine(r); })) armSweepOnQueue();
    // Taken by a window's end that came first.
    if (!reports.empty()) takeIn_(std::move(reports));
}

void ReportIntake::armSweepOnQueue() {
    if (routine_.seconds <= 0) return;
    {
        std::lock_guard guard(lock_);
        if (sweepArmed_) return;
        sweepArmed_ = true;
    }
    mainQueue_->asyncAfter(routine_.seconds, [self = shared_from_this()] { self->sweepOnQueue(); });
}

void ReportIntake::sweepOnQueue() {
    std::vector<Report> reports;
    {
        std::lock_guard guard(lock_);
        sweepArmed_ = false;
        reports = takeQueuedLocked();
    }
    // A window that found nothing is the last: the next report is taken in at once.
    if (reports.empty()) return;
    armSweepOnQueue();
    takeIn_(std::move(reports));
}

}  // namespace qb
