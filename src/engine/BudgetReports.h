#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "platform/DispatchQueue.h"

namespace qb {

// The log side of the budget's answers: one report per process lifetime and vault, each made
// on a queue of its own after the open was answered, so the reader never waits for one.
class BudgetReports {
public:
    static constexpr size_t kMaxRemembered = 65536;

    BudgetReports() : queue_("pro.quellbarrow.es-budget") {}

    // Runs `report` unless one ran for this process lifetime (start time 0: not identified) and
    // vault (UINT32_MAX: unknown) since the vaults were last renumbered.
    void post(pid_t pid, uint64_t startTime, uint32_t vault, std::function<void()> report);
    void forgetAll();

private:
    std::mutex lock_;  // the set below
    std::set<std::tuple<pid_t, uint64_t, uint32_t>> reported_;
    DispatchQueue queue_;  // last: joined while the set still exists
};

}  // namespace qb
