#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/DispatchQueue.h"

namespace qb {

// What the exec reports named since the last delivery: each pid in `processes` started a new
// program, each in `forked` is a new process. `missed`: reports were lost (or their source
// failed), so any process may have started, or be new.
struct ExecReport {
    std::vector<pid_t> processes;  // tgids, in report order; a pid may come more than once
    std::vector<pid_t> forked;     // tgids, in report order
    bool missed = false;
    friend bool operator==(const ExecReport&, const ExecReport&) = default;
};
using ExecObserver = std::function<void(const ExecReport& report)>;
// Runs a delivery on the observer's own queue, later, never in place (and may drop it once the
// observer is gone).
using ExecDeliveryQueue = std::function<void(std::function<void()> delivery)>;

// Carries the exec reports the kernel gate's reader takes to an observer, on the observer's
// queue where it names one, else on a queue of the relay's own: the reader only appends under a
// short lock, and one delivery at a time takes everything that gathered meanwhile, so a slow
// observer never holds up an answer.
class ExecReportRelay {
public:
    // Past this many undelivered pids the relay keeps none and reports a loss instead.
    static constexpr size_t kMaxPending = 65536;

    explicit ExecReportRelay(ExecObserver observer, ExecDeliveryQueue deliverOn = {});
    // On a queue of its own: delivers what was posted before, then joins it. On the observer's,
    // a delivery still queued there runs after.
    ~ExecReportRelay();
    ExecReportRelay(const ExecReportRelay&) = delete;
    ExecReportRelay& operator=(const ExecReportRelay&) = delete;

    // Never waits for the observer.
    void post(const std::vector<pid_t>& processes, const std::vector<pid_t>& forked, bool missed);

private:
    // Shared with the deliveries queued, which may outlive the relay on the observer's queue.
    struct Pending {
        explicit Pending(ExecObserver observer) : observer(std::move(observer)) {}
        void deliver();

        const ExecObserver observer;
        std::mutex lock;  // the two below
        ExecReport report;
        bool deliveryQueued = false;
    };

    const std::shared_ptr<Pending> pending_;
    ExecDeliveryQueue deliverOn_;
    // Last, so it is joined while the rest still exists; none without an observer.
    std::unique_ptr<DispatchQueue> queue_;
};

}  // namespace qb
