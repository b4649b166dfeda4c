#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/Pidfd.h"

namespace qb {

// Names one running process beyond its reusable pid: the start time (field 22 of
// /proc/PID/stat, in clock ticks since boot) tells a recycled pid apart, and the pidfd, when
// one was kept, keeps naming that exact process.
struct AuditToken {
    pid_t pid = 0;
    uint64_t startTime = 0;
    ProcessHandle pidfd;  // closed when the last copy goes; may be absent

    int pidfdValue() const { return pidfd ? *pidfd : -1; }
};

}  // namespace qb
