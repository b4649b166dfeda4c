#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "engine/InterceptOutcome.h"
#include "platform/ProcessTable.h"

namespace qb {

// What the coordinator asks of the process interceptor. Every member may be called from any
// thread; the interceptor guards its table of held processes itself.
class ProcessInterception {
public:
    static constexpr int kNoKeeperError = EAGAIN;

    virtual ~ProcessInterception() = default;

    // SIGSTOP, remembering the process's start time; refused for processes never to be signalled,
    // and with permissionDenied(kNoKeeperError) when no keeper took the process.
    virtual InterceptOutcome holdProcess(int32_t pid, const std::string& processName,
                                         const std::optional<std::string>& executablePath) = 0;
    // SIGCONT after the start-time check; forgets the pid.
    virtual InterceptOutcome resumeProcess(int32_t pid) = 0;
    // SIGKILL after the start-time or path check; forgets the pid.
    virtual InterceptOutcome terminateProcess(int32_t pid, const std::string& processName,
                                              const std::optional<std::string>& executablePath) = 0;
    virtual bool isSafeToSignal(int32_t pid, const std::string& processName,
                                const std::optional<std::string>& executablePath) const = 0;
    // Whether the process reads its standard input from a terminal (a shell waiting for the user).
    virtual bool standardInputIsTerminal(int32_t pid) const = 0;

    // The pids frozen by us and not yet released.
    virtual std::set<int32_t> currentlyHeldPIDs() const = 0;
    // The start time recorded when pid was frozen, while the process under pid still has it:
    // absent when we do not hold pid, or when it has exited or now names another process.
    virtual std::optional<ProcessStartTime> heldProcessStartTime(int32_t pid) const = 0;
    // The start time of the process running under pid; absent when none runs (a zombie has exited).
    virtual std::optional<ProcessStartTime> runningProcessStartTime(int32_t pid) const = 0;

    // Empties the table and resumes each process whose start time still matches.
    virtual void resumeAllHeldProcesses() = 0;
    // Continues the user's stopped system processes (recovery after a crash while they were held).
    virtual void resumeSuspendedSystemDaemons() = 0;

    // What became of a hold without our verdict, told on the thread that checks the holds:
    // another process continued it and it was stopped again (heldAgain); it was continued a
    // second time within the same hold and killed (terminated); it ended while held (ended). In
    // the last two cases the pid is no longer held.
    enum class HoldChange : uint8_t { heldAgain, terminated, ended };
    using HoldChangeHandler = std::function<void(int32_t pid, ProcessStartTime start, HoldChange change)>;
    virtual void setHoldChangeHandler(HoldChangeHandler handler) = 0;
};

}  // namespace qb
