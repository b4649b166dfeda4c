#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/MonitorCallbacks.h"
#include "engine/ProcessInspector.h"
#include "engine/ProcessInterceptor.h"
#include "engine/SSHAgentSocketRegistry.h"
#include "models/ProtectedVault.h"
#include "platform/AccessNotificationGroup.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/ProcessEventSource.h"
#include "platform/ProcessTable.h"

namespace qb {

// Watches the user's new commands where kernel open authorization is not active. Process
// events come from the /proc watcher to the "pro.quellbarrow.evfilt-proc" worker thread, which
// looks for protected paths in each new command, lets the freeze predicate stop it first,
// snapshots it, reports the command line and every targeted path, and resumes what it froze
// when every report allowed. A 400 ms timer on "pro.quellbarrow.atime-sentinel" does the
// housekeeping and, every third tick, the access-time sentinel: reads of tracked secret files
// seen in their access times or in read stamps of a notification group.
//
// Owned through a shared_ptr: the worker keeps the monitor alive for the inspection under way, so
// that a report which drops the last reference does not leave the worker in a freed object. Its
// owner stops it before letting it go; released during an inspection without a stop, it ends on
// its worker once that inspection is over, and what its services refer to must outlive that.
class ProcessLifecycleMonitor : public std::enable_shared_from_this<ProcessLifecycleMonitor> {
public:
    // What the monitor runs on. The interceptor and the process table are always given: nothing
    // here stands in for the real, signalling ones.
    struct Services {
        ProcessInterceptor& interceptor;
        const ProcessTable& table;
        SSHAgentSocketRegistry& agentSockets = SSHAgentSocketRegistry::shared();
        // uptime() spaces the deduplication, handled and reader windows.
        const Clock& clock = SystemClock::shared();
        // A fresh source for each run; empty: the /proc watcher over `table`.
        std::function<std::shared_ptr<ProcessEventSource>()> makeEventSource = {};
        uid_t uid = ::getuid();
        // The current user's real home; empty: $HOME, else the password database.
        std::string realHomeDirectory = {};
        // The fanotify read stamps; without them (or when the kernel refuses the group) access
        // times alone tell of reads.
        bool stampsReads = true;
        // false: no timer is scheduled and the ticks run only through runTimerTick().
        bool runsTimer = true;
    };

    static constexpr double kFirstTickSeconds = 0.25;
    static constexpr double kTickSeconds = 0.4;
    static constexpr double kTickLeewaySeconds = 0.08;
    static constexpr size_t kMaxEventsPerWait = 64;
    static constexpr int kWaitTimeoutMs = 5000;
    static constexpr int kForkExecPolls = 32;
    static constexpr int kForkExecPollMicroseconds = 12;
    // A stop takes effect when the process next runs: the reports wait for it, 100 ms at most.
    static constexpr int kStopWaitPolls = 1000;
    static constexpr int kStopWaitPollMicroseconds = 100;
    static constexpr double kExecDedupSeconds = 3.0;
    static constexpr size_t kPruneThreshold = 256;
    static constexpr double kPruneKeepSeconds = 5.0;
    static constexpr double kRingKeepSeconds = 4.0;
    static constexpr size_t kRingCapacity = 64;
    static constexpr double kHandledWindowSeconds = 3.0;
    static constexpr double kReaderWindowSeconds = 2.0;
    static constexpr size_t kMaxEntriesPerLevel = 64;

    ProcessLifecycleMonitor(ProcessInspector& processInspector, Services services);
    ~ProcessLifecycleMonitor();
    ProcessLifecycleMonitor(const ProcessLifecycleMonitor&) = delete;
    ProcessLifecycleMonitor& operator=(const ProcessLifecycleMonitor&) = delete;

    // Stops a previous run first. Without a working event source the monitor stays stopped.
    void start(const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory,
               PreExecFreezePredicate shouldPreemptivelyFreeze, ExecReportHandler onExecOrPayload,
               AtimeReadHandler onAtimeSecretRead);
    // Returns when the worker and the timer have ended: no inspection is under way any more,
    // and no process it froze stays held unless one of its reports answered false.
    void stop();
    // Works whether or not the monitor runs.
    void updateVaults(const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory);
    void addWatchedSocketPaths(const std::vector<std::string>& paths);
    // The access to this path was reported or allowed elsewhere: the sentinel holds back for 3 s.
    void recordHandledPathAccess(const std::string& path);
    // lstat's access time (the link itself) in nanoseconds; absent when lstat fails.
    static std::optional<int64_t> readFileAtimeNanoseconds(const std::string& path);

    // The lower-case command names offered to the freeze predicate even without a target.
    static const std::set<std::string>& preFreezeCLICandidateNames();
    static bool isTrackableSecretFile(const std::string& path);
    // The reader named when nothing tells who read: pid 0, "unidentified reader".
    static ProcessInfoRecord unidentifiedReader();
    static constexpr size_t kMaxDescriptorsChecked = 4096;

    bool isRunning() const;
    // Whether this run has the read stamps (else access times alone).
    bool stampsReads() const;
    std::vector<std::string> watchedPrefixes() const;
    std::vector<std::string> trackedAtimeFiles() const;
    size_t recentExecCount() const;

    // One tick of the 400 ms timer, as the timer runs it.
    void runTimerTick();

private:
    struct RecentExecEntry {
        double timestamp = 0;  // uptime when its inspection began
        ProcessInfoRecord actor;
        std::vector<std::string> targetedPaths;  // normalised: the paths its command line names
    };
    struct VaultConfig {
        std::vector<std::string> prefixes;
        std::vector<std::string> trackedFiles;
        std::map<std::string, int64_t> baselines;
    };

    VaultConfig buildVaultConfig(const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory) const;
    void collectTrackedFiles(const std::string& path, std::vector<std::string>& out) const;
    // The configuration step: built outside the state lock, swapped in under it.
    void updateVaultConfig(const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory);

    // Touches the monitor only through `weak`, locked for each batch of events.
    static void runEventLoop(const std::weak_ptr<ProcessLifecycleMonitor>& weak,
                             const std::shared_ptr<ProcessEventSource>& source, uint64_t generation,
                             const PreExecFreezePredicate& shouldPreemptivelyFreeze,
                             const ExecReportHandler& onExecOrPayload);
    void inspectLiveProcess(pid_t pid, bool isForkEvent, uint64_t generation,
                            const PreExecFreezePredicate& shouldPreemptivelyFreeze,
                            const ExecReportHandler& onExecOrPayload);
    bool isCurrentRun(uint64_t generation) const;
    void waitUntilStopped(pid_t pid) const;
    void pruneExecCaches(double now);
    void pollSecretFileAtimes(const AtimeReadHandler& onAtimeSecretRead);
    // The reader of a file that only its access time told of, named only on evidence: a recent
    // command whose command line names the file or that has it open, else a shell of the user
    // that has it open; otherwise the unidentified reader.
    ProcessInfoRecord findEvidencedReader(const std::string& path, const std::vector<RecentExecEntry>& recent) const;
    bool hasFileOpen(pid_t pid, const std::string& path, const std::string& resolvedPath) const;

    ProcessInspector& processInspector_;
    Services services_;
    mutable std::mutex stateLock_;
    std::mutex configLock_;  // one configuration step at a time; never held with stateLock_ waiting on it
    DispatchQueue atimeQueue_;

    // Set and cleared only by start and stop, on their caller's thread.
    std::thread workerThread_;
    std::vector<std::thread> retiredWorkers_;  // stopped from their own thread, joined by a later stop or at the end
    DispatchQueue::TimerId atimeTimer_ = 0;

    // Guarded by stateLock_.
    bool isRunning_ = false;
    uint64_t runGeneration_ = 0;
    std::shared_ptr<ProcessEventSource> source_;
    std::shared_ptr<AccessNotificationGroup> readStamps_;
    AtimeReadHandler onAtimeSecretRead_;
    uint64_t resyncTickCount_ = 0;
    std::map<std::string, double> evaluatedExecKeys_;
    std::vector<std::string> watchedPrefixes_;
    std::string homeDirectory_;
    std::vector<std::string> trackedAtimeFiles_;
    std::map<std::string, int64_t> lastObservedAtimeNS_;
    std::map<std::string, double> recentlyHandledPaths_;
    std::deque<RecentExecEntry> recentExecRing_;
};

}  // namespace qb
