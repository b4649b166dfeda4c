/*
 * Remembers what was reported and queues only first reports, outside the lock.
 */
#include "engine/BudgetReports.h"

namespace qb {

void BudgetReports::post(pid_t pid, uint64_t startTime, uint32_t vault, std::function<void()> report) {
    {
        std::lock_guard guard(lock_);
        // Emptying a full set bounds memory; processes already reported may be reported again.
        if (reported_.size() >= kMaxRemembered) reported_.clear();
        if (!reported_.emplace(pid, startTime, vault).second) return;
    }
    queue_.async(std::move(report));
}

void BudgetReports::forgetAll() {
    std::lock_guard guard(lock_);
    reported_.clear();
}

}  // namespace qb
