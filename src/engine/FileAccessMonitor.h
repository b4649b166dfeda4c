#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/EndpointSecurityBridge.h"
#include "engine/FileAccessMonitoring.h"
#include "engine/PreparedPolicy.h"
#include "engine/ProcessInspector.h"
#include "engine/ProcessInterceptor.h"
#include "engine/ProcessLifecycleMonitor.h"
#include "platform/DispatchQueue.h"
#include "platform/FileEventWatcher.h"

namespace qb {

// The detection front end: owns every event source and turns each observation into one call of
// the coordinator's detection handler. Its state belongs to the "pro.quellbarrow.monitor" queue;
// the watched paths and the status pair are published to other threads as whole snapshots.
class FileAccessMonitor final : public FileAccessMonitoring, public std::enable_shared_from_this<FileAccessMonitor> {
public:
    static constexpr size_t kMaxFileWatchers = 64;
    static constexpr double kScanFirstDelaySeconds = 0.2;
    static constexpr double kScanIntervalSeconds = 0.9;
    static constexpr double kScanLeewaySeconds = 0.18;
    static constexpr double kEarlyScanSpacingSeconds = 0.22;

    // The interceptor and the process table are always given: nothing stands in for the real,
    // signalling ones.
    struct Parts {
        ProcessInterceptor& interceptor;
        const ProcessTable& table;                      // the scan reads it
        ProcessInspector* processInspector = nullptr;  // absent: the shared one
        std::shared_ptr<EndpointSecurityBridge> bridge = {};          // absent: a new bridge
        std::shared_ptr<ProcessLifecycleMonitor> lifecycleMonitor = {};  // absent: one on these parts
        // Set by tests: no Full Disk Access probe at construction, no signature prewarm.
        bool runningUnderTests = false;
        // The current user's real home; empty: $HOME, else the password database.
        std::string realHomeDirectory = {};
    };

    static std::shared_ptr<FileAccessMonitor> make(Parts parts);
    // The owner stops the monitor before letting it go. Released while running from inside one
    // of its own handlers or tasks, it hands its parts to the teardown queue and waits for none.
    ~FileAccessMonitor() override;

    void start(const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory,
               FreezePredicate shouldPreemptivelyFreeze, UnidentifiedOpenRule allowUnidentifiedProtectedOpen,
               DetectionHandler onDetection) override;
    void updateVaults(const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory,
                      DetectionHandler onDetection) override;
    void stop(StopReport stopped) override;
    EndpointSecurityStatus endpointSecurityStatus() const override;
    void setStatusObserver(StatusObserver observer) override;
    void policyChanged() override;
    // What kernel authorization answered so far, and how.
    EndpointSecurityBridge::Counters kernelAuthorizationCounters() const override { return bridge_->counters(); }
    bool hasFullDiskAccess() const override;
    bool refreshFullDiskAccessStatus() override;

    // A folder other than the user's real home counts as accessible; otherwise whether the
    // protected folders can be listed (here: whether every process's descriptors can be seen).
    static bool probeFullDiskAccess(const std::string& homeDirectory, const std::string& realHomeDirectory = {});
    // The access was handled: the access-time sentinel holds back for a while.
    void recordAllowedPathAccess(const std::string& path) override;
    // A SQLite side file ("-journal", "-wal", "-shm", "-lock") as the database it belongs to:
    // "-journal" always folds; the others only onto a ".db", ".sqlite", ".sqlite3", a keychain
    // or one of the extensionless Chromium databases.
    static std::string canonicalizeSQLiteSidecar(std::string_view path);
    // One key for a whole family of store segments: LevelDB and Session Storage ".ldb"/".log" files
    // fold to "<folder>/*.leveldb-segment", keychain ".fl" files to "<folder>/.fl*".
    static std::string normalizedAllowedCooldownPath(std::string_view path);

    // For tests and status views.
    std::vector<std::string> watchedPrefixes() const;
    size_t fileWatcherCount() const;
    uint64_t scanCount() const;
    bool isRunning() const;
    const ProcessLifecycleMonitor& lifecycleMonitor() const { return *lifecycle_; }
    // Runs one scan on the monitor queue and returns when it is done.
    void scanNow();
    // Returns once the tasks queued before the call have run (a start, a vault change).
    void waitForQueue();

private:
    struct CachedPIDState {
        uint64_t startSec = 0;
        uint64_t startUsec = 0;
        int32_t unixSyscalls = -1;
        std::set<std::string> openVaultKeys;
        bool cliChecked = false;
        // Where the table keeps one: the process's counter read through a descriptor bound to it,
        // and that counter as it stood before the last examination began.
        std::unique_ptr<ActivityProbe> probe;
        std::optional<uint64_t> probedCounter;
    };
    // Whether the process the entry describes is still at pid and has done nothing since its last
    // examination; `ended` is set when the probe tells that it is gone.
    bool isUnchanged(pid_t pid, const CachedPIDState& cached, std::optional<pid_t> previousLastCreated,
                     std::optional<pid_t> lastCreated, bool& ended) const;

    explicit FileAccessMonitor(Parts parts);
    // The cached entry still describes the process at this pid.
    bool isSameProcess(pid_t pid, const CachedPIDState& cached, std::optional<pid_t> previousLastCreated,
                       std::optional<pid_t> lastCreated) const;
    // The command-line guard's test of one process of ours: true when `executable` is a guarded
    // program this pid has not been judged running; it is then marked judged.
    bool takeGuardedProgramLocked(pid_t pid, const std::string& executable);
    // An exec report's pid: the command-line guard looks at the program it runs now.
    void judgeStartedProgramLocked(pid_t pid, const std::set<pid_t>& held);

    // Everything below runs on the monitor queue.
    void stopLocked();
    void updateWatchedPathsLocked(const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory);
    void attachFileWatcherLocked(const std::string& path);
    void scheduleCoalescedScanLocked();
    void performProcessScanLocked();
    void publishStatusLocked();
    // The probe's answer for that home, unless the monitor has moved on to another since.
    void recordFullDiskAccess(const std::string& homeDirectory, bool granted);  // any thread
    bool matchesWatchedPrefix(std::string_view path) const;  // any thread
    // The path in the form the vaults name it: a path the kernel reports through a resolved
    // link or a /tmp, /var twin of a watched path is mapped back onto that watched path.
    std::string toWatchedForm(std::string_view path) const;  // any thread
    // Recomputes the alias table and the byte prefixes from the watched list.
    void rebuildPrefixFormsLocked();
    void markCLIEvaluated(pid_t pid, const std::string& executablePath);  // any thread
    EndpointSecurityBridge::Judgement handleAuthOpen(const EndpointSecurityBridge::AuthOpenEvent& event);  // the bridge's workers
    void reportUnjudgedOpen(const EndpointSecurityBridge::AuthOpenEvent& event,
                            EndpointSecurityBridge::BudgetAnswer answer);  // the bridge's queue
    // Whether the allowed opener is the owner of the touched path's vault; any thread.
    bool isVaultOwner(const ProcessInfoRecord& record, const std::string& touched) const;
    // The kernel gate's exec reports, on the monitor queue.
    void programsStartedOnQueue(const EndpointSecurityBridge::ExecReport& report);
    // The vault files (not sockets) the process holds open now, in their watched form.
    std::vector<std::string> openVaultFiles(pid_t pid) const;  // any thread
    // A new program reads through the vault descriptors it was handed (opened before its exec,
    // or by a parent): each one is judged as its read. False when one was judged a threat.
    bool judgeCarriedDescriptors(const ProcessInfoRecord& program, const DetectionHandler& report);  // any thread
    // The scan's key of an open file: the decimal pid, "|", the path.
    static std::string openFileKey(pid_t pid, const std::string& path);
    // One report per open file and program, whichever road sees it first: true when this key was
    // not reported yet for this executable, and it counts as reported from now on (`tick`: the
    // scan under way or the last one).
    bool claimOpenFileReport(const std::string& key, const std::string& executable, uint64_t tick);
    // The kernel gate allowed this pid a vault file: a new program it or a child starts has its
    // descriptors checked.
    void rememberAllowedOpener(pid_t pid);                 // any thread
    bool descendsFromAllowedOpener(pid_t pid) const;       // any thread
    // The paths the kernel road reports: `touched`, the opened path in its watched form when it
    // lies under a watched path, else the marked file's own path in its vault (empty for neither);
    // `openedBy`, the path the open came by, where it is not the touched path.
    struct KernelOpenPaths {
        std::string touched;
        std::optional<std::string> openedBy;
    };
    KernelOpenPaths kernelOpenPaths(const EndpointSecurityBridge::AuthOpenEvent& event) const;
    // The opener's record, inspected once per program a process runs (see ProcessIdentity::mayReuse).
    std::shared_ptr<const ProcessInfoRecord> openerRecord(const EndpointSecurityBridge::AuthOpenEvent& event);
    void rememberOpener(const EndpointSecurityBridge::ProcessKey& key, std::shared_ptr<const ProcessInfoRecord> record);
    bool inFallbackMode() const { return status_.kind != EndpointSecurityStatus::Kind::activeKernelAuth; }

    ProcessInspector& processInspector_;
    ProcessInterceptor& interceptor_;
    const ProcessTable& table_;
    std::shared_ptr<EndpointSecurityBridge> bridge_;
    std::shared_ptr<ProcessLifecycleMonitor> lifecycle_;
    const bool runningUnderTests_;
    // Asked once: an exec report's pid is told from them without a system call.
    const pid_t ownPID_;
    const uid_t ownUID_;
    const std::string realHome_;

    // Monitor-queue state.
    std::unique_ptr<FileEventWatcher> fileWatcher_;
    std::optional<DispatchQueue::TimerId> scanTimer_;
    std::vector<std::string> watchedPrefixes_;
    std::vector<std::string> watchedCPrefixes_;
    std::string activeHomeDirectory_;
    bool sshVaultEnabled_ = false;
    std::map<pid_t, CachedPIDState> pidStateCache_;
    std::set<pid_t> knownOtherUIDPIDs_;
    // The last pid handed out, as the previous scan read it before listing: a cached pid not
    // handed out since is still the process the cache describes.
    std::optional<pid_t> scanLastCreatedPID_;
    std::vector<pid_t> scanPIDs_;  // the last listing
    // For the next pass to read once and keep listed: processes a fork report named that have
    // started no program since, and processes of ours an exec report named.
    std::set<pid_t> reportedNewPIDs_;
    static constexpr size_t kMaxReportedNewPIDs = 65536;
    // Pids handed out since the last pass looked at one by one; more, and the pass lists.
    static constexpr size_t kMaxStartedLookups = 64;
    uint64_t scanTickCounter_ = 0;
    bool earlyScanScheduled_ = false;
    double lastScanUptime_ = -1;
    std::set<std::string> activeOpenProcessFiles_;
    // The processes the command-line guard has judged, each with the program it judged: a pid
    // that starts another guarded program is judged again.
    std::map<pid_t, std::string> seenCLIEvents_;
    // Under kernel authorization the next scan also reads open files: once after the start and
    // after each vault change, for descriptors opened before the marks existed.
    bool openFileScanDue_ = false;
    // Under kernel authorization: every program started and every process made since the last
    // pass that read every process was named by an exec or fork report, so a pass lists no
    // processes and reads none it has seen. Set by a clean report, cleared by a lost one (or a
    // source that failed), after which one pass reads every process again and later passes skip
    // only the processes that did nothing.
    bool execReportsLive_ = false;
    // An exec report named, or a pass looked at, an ssh-agent or gpg-agent of ours since the last
    // agent discovery.
    bool agentStarted_ = false;
    bool fullPassDue_ = false;
    bool running_ = false;
    EndpointSecurityStatus status_ = EndpointSecurityStatus::disabled();
    // Written on the queue under `published_`, read by the kernel handler under it.
    UnidentifiedOpenRule unidentifiedRule_;
    // Shared, so that the kernel handler's copy of it is a count, not the whole callback.
    std::shared_ptr<const DetectionHandler> onDetection_;

    // Snapshots read from other threads; replaced whole under their own lock.
    mutable std::mutex published_;
    // Every form a watched path can reach us in, each with the watched path it stands for.
    using PrefixForms = std::vector<std::pair<std::string, std::string>>;
    std::shared_ptr<const PrefixForms> publishedPrefixes_ = std::make_shared<PrefixForms>();
    std::shared_ptr<const std::vector<std::string>> publishedCPrefixes_ = std::make_shared<std::vector<std::string>>();
    // The vaults with their prefixes worked out once, for the owner check of each allowed open;
    // only its vault matching is asked (no rules, any mode).
    std::shared_ptr<const PreparedPolicy> publishedVaults_ =
        std::make_shared<const PreparedPolicy>(std::vector<ProtectedVault>{}, std::vector<TrustRule>{},
                                               VaultProtectionMode::armedHold, std::string());
    EndpointSecurityStatus publishedStatus_ = EndpointSecurityStatus::disabled();
    bool publishedFullDiskAccess_ = false;
    std::string publishedHome_;  // the home the watched paths and the probe are for
    StatusObserver statusObserver_;
    bool publishedRunning_ = false;
    uint64_t publishedScanCount_ = 0;
    size_t publishedWatcherCount_ = 0;

    // Opener records by process lifetime, for the bridge's workers; at the bound those of ended
    // processes go.
    static constexpr size_t kMaxOpenerRecords = 512;
    std::mutex openersLock_;
    // Pids the kernel gate allowed a vault file, for the descriptor check at their next exec.
    static constexpr size_t kMaxAllowedOpeners = 4096;
    static constexpr int kAncestorsChecked = 3;
    mutable std::mutex allowedOpenersLock_;
    std::unordered_set<pid_t> allowedOpeners_;
    // Open-file keys reported by the scan or the descriptor check, each with the scan tick it was
    // reported in; a key leaves once a later scan no longer finds it open (or its process ended).
    struct ReportedOpenFile {
        uint64_t tick = 0;
        std::string executable;  // the program it was reported for: an exec reports it anew
    };
    std::mutex reportedLock_;
    std::map<std::string, ReportedOpenFile> reportedOpenFiles_;
    std::atomic<uint64_t> scanTick_{0};
    std::unordered_map<EndpointSecurityBridge::ProcessKey, std::shared_ptr<const ProcessInfoRecord>, ProcessKeyHash>
        openerRecords_;

    // The signature prewarm of each start, which the monitor's end cuts short.
    std::atomic<bool> prewarmQueued_{false};
    std::atomic<bool> leaving_{false};
    DispatchQueue prewarmQueue_;

    // Last, so it is destroyed first, while the state its tasks use still exists.
    DispatchQueue queue_;
};

}  // namespace qb
