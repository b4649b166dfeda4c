#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/ProcessInfoRecord.h"
#include "platform/Pidfd.h"
#include "platform/ProcessTable.h"
#include "platform/SignalSender.h"

namespace qb {

// The result of a hold, resume or kill.
class InterceptOutcome {
public:
    enum class Kind { permissionDenied, held, stopped, resumed, processAlreadyExited, targetProcessRecycled };

    // Not sent: refused by our own rules (EPERM, 1) or by the kernel (its errno, never ESRCH).
    static InterceptOutcome permissionDenied(int32_t errorNumber) { return {Kind::permissionDenied, errorNumber}; }
    static InterceptOutcome held() { return {Kind::held, 0}; }
    static InterceptOutcome stopped() { return {Kind::stopped, 0}; }
    static InterceptOutcome resumed() { return {Kind::resumed, 0}; }
    static InterceptOutcome processAlreadyExited() { return {Kind::processAlreadyExited, 0}; }
    // The pid now belongs to another process than the one recorded or named; nothing sent.
    static InterceptOutcome targetProcessRecycled() { return {Kind::targetProcessRecycled, 0}; }

    Kind kind() const { return kind_; }
    int32_t errorNumber() const { return error_; }

    friend bool operator==(const InterceptOutcome& a, const InterceptOutcome& b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::permissionDenied || a.error_ == b.error_);
    }
    friend std::ostream& operator<<(std::ostream& out, const InterceptOutcome& outcome);

private:
    InterceptOutcome(Kind kind, int32_t error) : kind_(kind), error_(error) {}
    Kind kind_;
    int32_t error_;
};

// The only component that stops, continues and kills other processes. It remembers the start
// time of every process it stopped and keeps its pidfd, so that a later continue or kill never
// reaches a process that reused the pid; it never signals PIDs 0 and 1, this application and
// its ancestors, or the system's own executables.
class ProcessInterceptor {
public:
    explicit ProcessInterceptor(SignalSender& sender = SignalSender::system(),
                                const ProcessTable& table = ProcessTable::system());
    static ProcessInterceptor& shared();

    InterceptOutcome holdProcess(pid_t pid, const std::string& processName,
                                 const std::optional<std::string>& executablePath);
    InterceptOutcome resumeProcess(pid_t pid);
    InterceptOutcome terminateProcess(pid_t pid, const std::string& processName,
                                      const std::optional<std::string>& executablePath);
    std::set<pid_t> currentlyHeldPIDs() const;
    bool isProcessSuspended(pid_t pid) const;
    void resumeAllHeldProcesses();
    // Start-up recovery: continues the user's stopped system processes.
    void resumeSuspendedSystemDaemons();
    bool isSafeToSignal(pid_t pid, const std::string& processName,
                        const std::optional<std::string>& executablePath) const;

    static bool isProtectedSystemExecutable(std::string_view executablePath);
    // A login shell waiting for the user (no "-c", only options after the command).
    static bool isInteractiveShellSession(std::string_view executablePath, const std::vector<std::string>& arguments);
    static bool isInteractiveShellSession(const ProcessInfoRecord& record);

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
    };

    std::optional<HeldProcess> takeEntry(pid_t pid);
    // This application or one of its ancestors (or a pid that reaches groups).
    bool isSelfOrAncestor(pid_t pid) const;
    bool startTimeMatches(pid_t pid, const HeldProcessIdentity& identity, bool& readable) const;
    InterceptOutcome signal(pid_t pid, ProcessHandle handle, int signalNumber, InterceptOutcome onSuccess);

    SignalSender& sender_;
    const ProcessTable& table_;
    mutable std::mutex lock_;
    std::map<pid_t, HeldProcess> heldProcesses_;
};

}  // namespace qb
