#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/InterceptOutcome.h"
#include "engine/ProcessInterception.h"
#include "models/ProcessInfoRecord.h"
#include "platform/HeldProcessKeeper.h"
#include "platform/Pidfd.h"
#include "platform/ProcessTable.h"
#include "platform/SignalSender.h"

namespace qb {

// The only component that stops, continues and kills other processes. It remembers the start
// time of every process it stopped and keeps its pidfd, so that a later continue or kill never
// reaches a process that reused the pid; it never signals PIDs 0 and 1, this application and
// its ancestors, or the system's own executables.
class ProcessInterceptor final : public ProcessInterception {
public:
    ProcessInterceptor(SignalSender& sender, const ProcessTable& table);

    InterceptOutcome holdProcess(pid_t pid, const std::string& processName,
                                 const std::optional<std::string>& executablePath) override;
    InterceptOutcome resumeProcess(pid_t pid) override;
    InterceptOutcome terminateProcess(pid_t pid, const std::string& processName,
                                      const std::optional<std::string>& executablePath) override;
    std::set<pid_t> currentlyHeldPIDs() const override;
    std::optional<ProcessStartTime> heldProcessStartTime(pid_t pid) const override;
    std::optional<ProcessStartTime> runningProcessStartTime(pid_t pid) const override;
    bool isProcessSuspended(pid_t pid) const;
    void resumeAllHeldProcesses() override;
    // Start-up recovery: continues the user's stopped system processes.
    void resumeSuspendedSystemDaemons() override;
    bool isSafeToSignal(pid_t pid, const std::string& processName,
                        const std::optional<std::string>& executablePath) const override;
    bool standardInputIsTerminal(pid_t pid) const override;
    void setHoldChangeHandler(HoldChangeHandler handler) override;

    // From now on every hold and release is told to the keeper (the holds already made too).
    void useKeeper(std::shared_ptr<HeldProcessKeeper> keeper);

    struct HeldProcessChange {
        pid_t pid = 0;
        HoldChange change = HoldChange::heldAgain;
        friend bool operator==(const HeldProcessChange&, const HeldProcessChange&) = default;
    };
    // Looks at every hold (same start time only): one that runs although we gave no verdict is
    // stopped again the first time and killed the second time within the same hold (someone is
    // fighting it); one whose process has ended is forgotten. Tells the hold-change handler and
    // returns what changed. A stop counts as made from the first check that sees the process
    // stopped, or a grace period after it was sent: kResumeGraceSeconds for the hold itself,
    // kRestopGraceSeconds for a stop again, which lands at once on a process that was running.
    std::vector<HeldProcessChange> checkHolds();
    static constexpr double kResumeGraceSeconds = 0.25;
    static constexpr double kRestopGraceSeconds = 0.05;

    static bool isProtectedSystemExecutable(std::string_view executablePath);
    // A login shell by its command line: no "-c", only options after the command.
    static bool isShellSessionCommandLine(std::string_view executablePath, const std::vector<std::string>& arguments);
    // A login shell waiting for the user: its command line, and a terminal on its standard
    // input (`bash < script` or a shell fed by a pipe reads a script, not the user).
    static bool isInteractiveShellSession(std::string_view executablePath, const std::vector<std::string>& arguments,
                                          bool standardInputIsTerminal);
    static bool isInteractiveShellSession(const ProcessInfoRecord& record, bool standardInputIsTerminal);
    // "/dev/pts/N" or "/dev/ttyN".
    static bool isTerminalDevicePath(std::string_view path);

    // The login shells: the defaults, plus the zsh, bash, fish and sh lines of /etc/shells
    // (given as text; absent when unreadable) and the targets of their links.
    static std::set<std::string> buildLoginShellPaths(const std::optional<std::string>& shellsText);
    static const std::set<std::string>& loginShellPaths();
    // Process names never signalled when no path tells more.
    static bool isProtectedSystemName(std::string_view processName);

private:
    struct HeldProcessIdentity {
        uint64_t startSec = 0;  // 0: no start time was readable at hold time
        uint64_t startUsec = 0;
        std::string executablePath;
        friend bool operator==(const HeldProcessIdentity&, const HeldProcessIdentity&) = default;
    };
    struct HeldProcess {
        HeldProcessIdentity identity;
        ProcessHandle handle;  // the pidfd every later signal goes through
        uint64_t startTicks = 0;  // as the keeper was told
        std::chrono::steady_clock::time_point stoppedAt;  // our last stop
        double graceSeconds = kResumeGraceSeconds;
        bool seenStopped = false;  // since our last stop
        int escapes = 0;           // times it ran again without our verdict
    };

    std::optional<HeldProcess> takeEntry(pid_t pid);
    // This application or one of its ancestors (or a pid that reaches groups).
    bool isSelfOrAncestor(pid_t pid) const;
    bool startTimeMatches(pid_t pid, const HeldProcessIdentity& identity, bool& readable) const;
    InterceptOutcome signal(pid_t pid, ProcessHandle handle, int signalNumber, InterceptOutcome onSuccess);

    void tellKeeperReleased(pid_t pid, const HeldProcess& entry) const;
    std::shared_ptr<HeldProcessKeeper> currentKeeper() const;

    SignalSender& sender_;
    const ProcessTable& table_;
    mutable std::mutex lock_;
    std::map<pid_t, HeldProcess> heldProcesses_;
    std::shared_ptr<HeldProcessKeeper> keeper_;
    HoldChangeHandler holdChangeHandler_;
    std::mutex checkLock_;  // one check of the holds at a time; taken before lock_
};

}  // namespace qb
