#pragma once

#include <sys/types.h>

#include "platform/Pidfd.h"

namespace qb {

// The one road by which the engine signals other processes. The system sender uses pidfds;
// tests put a sender in its place that refuses every process the test did not start.
class SignalSender {
public:
    struct Opened {
        ProcessHandle handle;  // empty on failure
        int error = 0;         // errno of the failed open
    };

    virtual ~SignalSender() = default;
    static SignalSender& system();

    // A pidfd naming the process that holds pid now. Sends nothing.
    virtual Opened openHandle(pid_t pid) = 0;
    // Sends signal to pid, through the handle when there is one, else kill(2).
    // Returns 0 or the errno of the failed call.
    virtual int send(pid_t pid, const ProcessHandle& handle, int signal) = 0;
};

class LinuxSignalSender final : public SignalSender {
public:
    Opened openHandle(pid_t pid) override;
    int send(pid_t pid, const ProcessHandle& handle, int signal) override;
};

}  // namespace qb
