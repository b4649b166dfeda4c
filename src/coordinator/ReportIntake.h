#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "engine/ProcessInterception.h"
#include "models/AccessEvent.h"
#include "platform/MainQueue.h"
#include "platform/ProcessTable.h"
#include "platform/Uuid.h"

namespace qb {

// What the engine's threads report to the coordinator, on its way to the main queue in the order
// it came. One main-queue task takes every report queued by the time it runs, so a stream of
// events is taken in, and published, once per turn instead of once per event. A hold change goes
// the same way, so it is never taken in before an event reported ahead of it.
//
// With a routine window, a stream of reports that raise no alert (allowed and watched accesses)
// is taken in once per window rather than once per turn, which spares the main thread most of its
// wake-ups: the first report after a quiet spell, every hold change and every report that raises
// an alert are still taken in at once, with everything queued before them.
class ReportIntake : public std::enable_shared_from_this<ReportIntake> {
public:
    struct DetectedEvent {
        AccessEvent event;
        std::optional<Uuid> matchedRuleID;
        // The start time of the process the interceptor held for this event, when it held one.
        std::optional<ProcessStartTime> heldStart;
    };
    struct HoldChanged {
        int32_t pid = 0;
        ProcessStartTime start;
        ProcessInterception::HoldChange change = ProcessInterception::HoldChange::ended;
    };
    using Report = std::variant<DetectedEvent, HoldChanged>;
    // Runs on the main queue with the reports in their order.
    using TakeIn = std::function<void(std::vector<Report>)>;

    // Whether a detected event raises an alert, so that it is never kept waiting.
    using RaisesAlert = std::function<bool(const AccessEvent&)>;
    struct RoutineWindow {
        double seconds = 0;  // 0: every report is taken in at the next turn
        RaisesAlert raisesAlert;
    };

    static std::shared_ptr<ReportIntake> make(std::shared_ptr<MainQueue> mainQueue, TakeIn takeIn,
                                              RoutineWindow routine);

    // Any thread; never waits for the main thread.
    void push(Report report);

private:
    ReportIntake(std::shared_ptr<MainQueue> mainQueue, TakeIn takeIn, RoutineWindow routine)
        : mainQueue_(std::move(mainQueue)), takeIn_(std::move(takeIn)), routine_(std::move(routine)) {}
    bool isRoutine(const Report& report) const;
    void takeInOnQueue();
    // The end of a routine window: what waited is taken in, and while reports keep coming the
    // next window starts.
    void sweepOnQueue();
    void armSweepOnQueue();
    std::vector<Report> takeQueuedLocked();

    const std::shared_ptr<MainQueue> mainQueue_;
    const TakeIn takeIn_;
    const RoutineWindow routine_;
    std::mutex lock_;
    std::vector<Report> reports_;
    bool taskPosted_ = false;  // a take-in task is on its way: it takes every report queued
    bool sweepArmed_ = false;  // a routine window is open: routine reports wait for its end
};

}  // namespace qb
