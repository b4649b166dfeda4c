#pragma once

#include <cstdint>
#include <set>

#include "engine/InterceptOutcome.h"

namespace qb {

// What the coordinator asks of the process interceptor. Every member may be called from any
// thread; the interceptor guards its table of held processes itself.
class ProcessInterception {
public:
    virtual ~ProcessInterception() = default;

    // The pids frozen by us and not yet released.
    virtual std::set<int32_t> currentlyHeldPIDs() const = 0;
    // SIGCONT after the start-time check; forgets the pid.
    virtual InterceptOutcome resumeProcess(int32_t pid) = 0;
    // Empties the table and resumes each process whose start time still matches.
    virtual void resumeAllHeldProcesses() = 0;
};

}  // namespace qb
