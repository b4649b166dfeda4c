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

    static std::shared_ptr<ReportIntake> make(std::shared_ptr<MainQueue> mainQueue, TakeIn takeIn);

    // Any thread; never waits for the main thread.
    void push(Report report);

private:
    ReportIntake(std::shared_ptr<MainQueue> mainQueue, TakeIn takeIn)
        : mainQueue_(std::move(mainQueue)), takeIn_(std::move(takeIn)) {}
    void takeInOnQueue();

    const std::shared_ptr<MainQueue> mainQueue_;
    const TakeIn takeIn_;
    std::mutex lock_;
    std::vector<Report> reports_;
};

}  // namespace qb
