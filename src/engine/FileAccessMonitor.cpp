#include "engine/FileAccessMonitor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "engine/CodeSignatureInspector.h"
#include "engine/PolicyEngine.h"
#include "engine/TextMatch.h"
#include "platform/FileSystem.h"
#include "platform/Logger.h"
#include "platform/UserDirectories.h"

namespace qb {

using namespace text;

namespace {

bool isExtensionlessChromiumDB(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kNames = {
        "Cookies", "Login Data", "Web Data", "DIPS", "Trust Tokens", "QuotaManager", "History", "Favicons", "Shortcuts"};
    return isOneOf(kNames, name);
}

// Set while one of our parts' threads runs a callback of ours (the kernel handler, a report, a
// file event): the monitor's end there must not wait for that thread.
thread_local int partCallbacksUnderWay = 0;
struct PartThread {
    PartThread() { ++partCallbacksUnderWay; }
    ~PartThread() { --partCallbacksUnderWay; }
    PartThread(const PartThread&) = delete;
    PartThread& operator=(const PartThread&) = delete;
};

}  // namespace

std::string FileAccessMonitor::canonicalizeSQLiteSidecar(std::string_view path) {
    constexpr std::string_view kJournal = "-journal";
    if (endsWith(path, kJournal)) return std::string(path.substr(0, path.size() - kJournal.size()));
    for (const std::string_view suffix : {std::string_view("-wal"), std::string_view("-shm"), std::string_view("-lock")}) {
        if (!endsWith(path, suffix)) continue;
        const std::string_view base = path.substr(0, path.size() - suffix.size());
        const size_t slash = base.rfind('/');
        const std::string_view file = slash == std::string_view::npos ? base : base.substr(slash + 1);
        if (endsWith(base, ".db") || endsWith(base, ".sqlite") || endsWith(base, ".sqlite3") ||
            base.find(".keychain") != std::string_view::npos || isExtensionlessChromiumDB(file))
            return std::string(base);
    }
    return std::string(path);
}

std::string FileAccessMonitor::normalizedAllowedCooldownPath(std::string_view path) {
    std::string_view trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string_view::npos) return std::string(path);
    const std::string_view file = trimmed.substr(slash + 1);
    const std::string_view folder = trimmed.substr(0, slash);
    if (file.empty()) return std::string(path);

    if ((endsWith(file, ".ldb") || endsWith(file, ".log")) &&
        (endsWith(folder, "/leveldb") || endsWith(folder, ".leveldb") || endsWith(folder, "/Session Storage")))
        return std::string(folder) + "/*.leveldb-segment";
    if (file.size() == 11 && file.starts_with(".fl") && folder.find("/Keychains") != std::string_view::npos)
        return std::string(folder) + "/.fl*";
    return std::string(path);
}

}  // namespace qb

namespace qb {

std::shared_ptr<FileAccessMonitor> FileAccessMonitor::make(Parts parts) {
    return std::shared_ptr<FileAccessMonitor>(new FileAccessMonitor(std::move(parts)));
}

FileAccessMonitor::FileAccessMonitor(Parts parts)
    : processInspector_(parts.processInspector ? *parts.processInspector : ProcessInspector::shared()),
      interceptor_(parts.interceptor),
      table_(parts.table),
      bridge_(parts.bridge ? std::move(parts.bridge)
                           : std::make_shared<EndpointSecurityBridge>(EndpointSecurityBridge::kAnswerBudget, table_)),
      lifecycle_(parts.lifecycleMonitor
                     ? std::move(parts.lifecycleMonitor)
                     : std::make_shared<ProcessLifecycleMonitor>(
                           processInspector_,
                           ProcessLifecycleMonitor::Services{.interceptor = interceptor_, .table = table_})),
      runningUnderTests_(parts.runningUnderTests),
      ownPID_(::getpid()),
      ownUID_(::getuid()),
      realHome_(parts.realHomeDirectory.empty() ? UserDirectories::homeDirectory() : parts.realHomeDirectory),
      activeHomeDirectory_(realHome_),
      prewarmQueue_("pro.quellbarrow.signature-prewarm", DispatchQueue::QualityOfService::utility),
      queue_("pro.quellbarrow.monitor", DispatchQueue::QualityOfService::userInitiated) {
    publishedHome_ = realHome_;
    publishedFullDiskAccess_ = runningUnderTests_ ? false : probeFullDiskAccess(realHome_, realHome_);
    publishStatusLocked();
}

FileAccessMonitor::~FileAccessMonitor() {
    leaving_ = true;
    // No task of the queue runs now unless this is its thread (each one holds the monitor), so
    // its state can be read here. Stopped by its owner, nothing is left to do.
    if (!running_) return;
    if (!queue_.isCurrent() && partCallbacksUnderWay == 0) {
        // Released by its owner without a stop: stopped here, so that nothing of it outlives
        // what its parts refer to.
        bridge_->stop();
        lifecycle_->stop();
        fileWatcher_.reset();
        return;
    }
    // The last reference went inside the kernel handler, a report, a file event or a task of
    // the queue, whose threads the bridge, the lifecycle monitor and the watcher join when they
    // stop: the teardown queue stops them, and joins the queue's own thread once it ends.
    teardownQueue().async([bridge = std::move(bridge_), lifecycle = std::move(lifecycle_),
                                watcher = std::shared_ptr<FileEventWatcher>(std::move(fileWatcher_))]() mutable {
        bridge->stop();
        lifecycle->stop();
        watcher.reset();
    });
}

bool FileAccessMonitor::probeFullDiskAccess(const std::string& homeDirectory, const std::string& realHomeDirectory) {
    const std::string real = realHomeDirectory.empty() ? UserDirectories::homeDirectory() : realHomeDirectory;
    if (PolicyEngine::normalizePath(homeDirectory, "/") != PolicyEngine::normalizePath(real, "/")) return true;
    const std::string safari = homeDirectory + "/Library/Safari";
    if (pathExists(safari)) return canListFolder(safari);
    // Whoever may see every process's open files sees what an information stealer would.
    return canListFolder("/proc/1/fd");
}

void FileAccessMonitor::start(const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory,
                              FreezePredicate shouldPreemptivelyFreeze,
                              UnidentifiedOpenRule allowUnidentifiedProtectedOpen, DetectionHandler onDetection) {
    // One prewarm at a time, on a queue the monitor owns; its end stops a prewarm under way.
    if (!runningUnderTests_ && !prewarmQueued_.exchange(true)) {
        prewarmQueue_.async([queued = &prewarmQueued_, leaving = &leaving_] {
            queued->store(false);
            CodeSignatureInspector::shared().prewarmCommonBinaries([leaving] { return leaving->load(); });
        });
    }
    std::weak_ptr<FileAccessMonitor> weak = weak_from_this();
    queue_.async([weak, vaults, homeDirectory, freeze = std::move(shouldPreemptivelyFreeze),
                  unidentified = std::move(allowUnidentifiedProtectedOpen), onDetection = std::move(onDetection)] {
        auto self = weak.lock();
        if (!self) return;
        self->stopLocked();
        self->running_ = true;
        {
            // The kernel handler reads these from the bridge's thread.
            std::lock_guard guard(self->published_);
            self->unidentifiedRule_ = unidentified;
            self->onDetection_ = onDetection ? std::make_shared<const DetectionHandler>(onDetection) : nullptr;
        }
        const bool fullDiskAccess = probeFullDiskAccess(homeDirectory, self->realHome_);
        self->updateWatchedPathsLocked(vaults, homeDirectory);
        self->recordFullDiskAccess(homeDirectory, fullDiskAccess);
        self->status_ = self->bridge_->start(
            self->watchedPrefixes_,
            EndpointSecurityBridge::Handlers{
                .authOpen =
                    [weak](const EndpointSecurityBridge::AuthOpenEvent& event) {
                        const PartThread onPartThread;
                        auto monitor = weak.lock();
                        return monitor ? monitor->handleAuthOpen(event) : EndpointSecurityBridge::Judgement{true};
                    },
                .unjudgedOpen =
                    [weak](const EndpointSecurityBridge::AuthOpenEvent& event,
                           EndpointSecurityBridge::BudgetAnswer answer) {
                        const PartThread onPartThread;
                        if (auto monitor = weak.lock()) monitor->reportUnjudgedOpen(event, answer);
                    },
                .execs =
                    [weak](const EndpointSecurityBridge::ExecReport& report) {
                        if (auto self = weak.lock()) self->programsStartedOnQueue(report);
                    },
                .execsOn =
                    [weak](std::function<void()> delivery) {
                        const PartThread onPartThread;
                        if (auto monitor = weak.lock()) monitor->queue_.async(std::move(delivery));
                    }});
        self->openFileScanDue_ = !self->inFallbackMode();
        if (self->inFallbackMode()) {
            self->lifecycle_->start(
                vaults, homeDirectory, freeze,
                [weak, onDetection](const ProcessInfoRecord& actor, const std::optional<PayloadTargetMatch>& match) {
                    if (match)
                        return onDetection(actor, match->matchedPath, match->isScriptBodyMatch ? "scripts" : "reads",
                                           "EVFILT_PROC/Exec", false, match, std::nullopt);
                    {
                        const PartThread onPartThread;
                        if (auto monitor = weak.lock()) monitor->markCLIEvaluated(actor.pid, actor.executablePath);
                    }
                    bool allowed =
                        onDetection(actor, actor.executablePath, "executes", "CLI Guard", false, std::nullopt, std::nullopt);
                    const PartThread onPartThread;
                    if (auto monitor = weak.lock())
                        if (!monitor->judgeCarriedDescriptors(actor, onDetection)) allowed = false;
                    return allowed;
                },
                [onDetection](const ProcessInfoRecord& actor, const std::string& path) {
                    (void)onDetection(actor, path, "reads", "APFS Atime Sentinel", false, std::nullopt, std::nullopt);
                });
        }
        self->scanTimer_ = self->queue_.scheduleRepeating(kScanFirstDelaySeconds, kScanIntervalSeconds,
                                                          kScanLeewaySeconds, [weak] {
                                                              if (auto monitor = weak.lock()) monitor->performProcessScanLocked();
                                                          });
        self->publishStatusLocked();
    });
}

void FileAccessMonitor::updateVaults(const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory,
                                     DetectionHandler onDetection) {
    (void)onDetection;  // the handler given at start stays in force for every source
    std::weak_ptr<FileAccessMonitor> weak = weak_from_this();
    queue_.async([weak, vaults, homeDirectory] {
        auto self = weak.lock();
        if (!self || !self->running_) return;
        self->updateWatchedPathsLocked(vaults, homeDirectory);
        if (!self->inFallbackMode()) {
            self->bridge_->updateMarkedPaths(self->watchedPrefixes_);
            self->openFileScanDue_ = true;
        }
        self->lifecycle_->updateVaults(vaults, homeDirectory);
    });
}

void FileAccessMonitor::stop(StopReport stopped) {
    if (queue_.isCurrent()) {
        stopLocked();
        if (stopped) stopped();
        return;
    }
    // Joining the reader, the workers and the watcher takes a while: the caller does not wait.
    // A monitor released first was stopped by its own end.
    std::weak_ptr<FileAccessMonitor> weak = weak_from_this();
    queue_.async([weak, stopped = std::move(stopped)] {
        if (auto self = weak.lock()) self->stopLocked();
        if (stopped) stopped();
    });
}

void FileAccessMonitor::stopLocked() {
    running_ = false;
    earlyScanScheduled_ = false;
    if (scanTimer_) queue_.cancel(*scanTimer_);
    scanTimer_.reset();
    fileWatcher_.reset();
    bridge_->stop();
    lifecycle_->stop();
    status_ = EndpointSecurityStatus::disabled();
    pidStateCache_.clear();
    knownOtherUIDPIDs_.clear();
    scanLastCreatedPID_.reset();
    scanPIDs_.clear();
    reportedNewPIDs_.clear();
    activeOpenProcessFiles_.clear();
    seenCLIEvents_.clear();
    openFileScanDue_ = false;
    execReportsLive_ = false;
    agentStarted_ = false;
    fullPassDue_ = false;
    {
        std::lock_guard guard(openersLock_);
        openerRecords_.clear();
    }
    {
        std::lock_guard guard(allowedOpenersLock_);
        allowedOpeners_.clear();
    }
    {
        std::lock_guard guard(reportedLock_);
        reportedOpenFiles_.clear();
    }
    publishStatusLocked();
}

void FileAccessMonitor::updateWatchedPathsLocked(const std::vector<ProtectedVault>& vaults,
                                                 const std::string& homeDirectory) {
    std::weak_ptr<FileAccessMonitor> weak = weak_from_this();
    fileWatcher_ = std::make_unique<FileEventWatcher>(
        [weak] {
            const PartThread onPartThread;
            if (auto monitor = weak.lock()) monitor->queue_.async([weak] {
                    if (auto m = weak.lock()) m->scheduleCoalescedScanLocked();
                });
        },
        [weak](const std::string& path) {
            // Marked from the event itself: a file saved by rename is a new inode, which a hard
            // link made elsewhere would reach unmarked until the next walk.
            const PartThread onPartThread;
            if (auto monitor = weak.lock()) (void)monitor->bridge_->markAppearedPath(path);
        });
    activeHomeDirectory_ = homeDirectory;
    {
        std::lock_guard guard(published_);
        publishedHome_ = homeDirectory;
    }
    sshVaultEnabled_ = false;
    for (const auto& vault : vaults)
        if (vault.id == "shell.ssh" && vault.mode != VaultProtectionMode::disabled) sshVaultEnabled_ = true;

    const std::string home = PolicyEngine::normalizePath(homeDirectory, "/");
    const bool realHome = home == PolicyEngine::normalizePath(realHome_, "/");
    std::vector<std::string> watched;
    for (const auto& vault : vaults) {
        if (vault.mode == VaultProtectionMode::disabled) continue;
        for (const auto& monitored : vault.monitoredPaths) {
            const std::string expanded = expandTilde(monitored, homeDirectory);
            const std::string path = PolicyEngine::normalizePath(expanded, homeDirectory);
            // With a substitute home only the paths inside it are watched.
            if (!realHome && !PolicyEngine::pathMatchesVaultPrefix(path, home)) continue;
            if (std::find(watched.begin(), watched.end(), path) == watched.end()) watched.push_back(path);
            if (pathExists(expanded)) {
                attachFileWatcherLocked(expanded);
                if (endsWith(expanded, "/.gnupg") && pathExists(expanded + "/private-keys-v1.d"))
                    attachFileWatcherLocked(expanded + "/private-keys-v1.d");
            }
        }
    }
    if (sshVaultEnabled_)
        for (auto& socket : ProcessInspector::discoverActiveSSHAgentSockets(homeDirectory))
            if (std::find(watched.begin(), watched.end(), socket) == watched.end()) watched.push_back(std::move(socket));
    watchedPrefixes_ = std::move(watched);
    {
        std::lock_guard guard(published_);
        publishedVaults_ = std::make_shared<const PreparedPolicy>(vaults, std::vector<TrustRule>{},
                                                                 VaultProtectionMode::armedHold, homeDirectory);
    }
    pidStateCache_.clear();
    activeOpenProcessFiles_.clear();
    rebuildPrefixFormsLocked();
}

void FileAccessMonitor::attachFileWatcherLocked(const std::string& path) {
    if (!fileWatcher_ || fileWatcher_->count() >= kMaxFileWatchers) return;
    fileWatcher_->add(path);
}

void FileAccessMonitor::scheduleCoalescedScanLocked() {
    if (!running_ || earlyScanScheduled_) return;
    earlyScanScheduled_ = true;
    const double now = SystemClock::shared().uptime();
    const double sinceLast = now - lastScanUptime_;
    // An early scan never starts sooner than 220 ms after the previous one began.
    const double delay = (lastScanUptime_ < 0 || sinceLast >= kEarlyScanSpacingSeconds || sinceLast < 0)
                             ? 0.02
                             : kEarlyScanSpacingSeconds - sinceLast;
    std::weak_ptr<FileAccessMonitor> weak = weak_from_this();
    queue_.asyncAfter(delay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->earlyScanScheduled_ = false;
        if (!self->running_) return;
        // Something changed in a vault folder: what was made there is marked too.
        if (!self->inFallbackMode()) self->bridge_->updateMarkedPaths(self->watchedPrefixes_);
        self->performProcessScanLocked();
    });
}

bool FileAccessMonitor::matchesWatchedPrefix(std::string_view path) const {
    std::shared_ptr<const PrefixForms> forms;
    {
        std::lock_guard guard(published_);
        forms = publishedPrefixes_;
    }
    for (const auto& [form, watched] : *forms)
        if (PolicyEngine::pathMatchesVaultPrefix(path, form)) return true;
    return false;
}

std::string FileAccessMonitor::toWatchedForm(std::string_view path) const {
    std::shared_ptr<const PrefixForms> forms;
    {
        std::lock_guard guard(published_);
        forms = publishedPrefixes_;
    }
    for (const auto& [form, watched] : *forms) {
        if (form == watched || !PolicyEngine::pathMatchesVaultPrefix(path, form)) continue;
        return watched + std::string(path.substr(form.size()));
    }
    return std::string(path);
}

void FileAccessMonitor::rebuildPrefixFormsLocked() {
    auto forms = std::make_shared<PrefixForms>();
    auto add = [&](std::string form, const std::string& watched) {
        for (const auto& existing : *forms)
            if (existing.first == form) return;
        forms->emplace_back(std::move(form), watched);
    };
    for (const auto& watched : watchedPrefixes_) add(watched, watched);
    for (const auto& watched : watchedPrefixes_) {
        // The kernel and /proc report resolved paths: a linked ~/.ssh (or home) reaches us as its target.
        if (auto resolved = resolvedPath(watched)) add(std::move(*resolved), watched);
        for (const auto& [plain, twin] : {std::pair<std::string_view, std::string_view>{"/tmp/", "/private/tmp/"},
                                          {"/var/", "/private/var/"}}) {
            if (watched.starts_with(plain)) add(std::string(twin) + watched.substr(plain.size()), watched);
        }
    }
    std::vector<std::string> bytePrefixes;
    for (const auto& [form, watched] : *forms) bytePrefixes.push_back(form);
    watchedCPrefixes_ = ProcessInspector::buildWatchedCPrefixes(bytePrefixes);
    auto cPrefixes = std::make_shared<const std::vector<std::string>>(watchedCPrefixes_);
    std::lock_guard guard(published_);
    publishedPrefixes_ = std::move(forms);
    publishedCPrefixes_ = std::move(cPrefixes);
    publishedWatcherCount_ = fileWatcher_ ? fileWatcher_->count() : 0;
}

FileAccessMonitor::KernelOpenPaths FileAccessMonitor::kernelOpenPaths(
    const EndpointSecurityBridge::AuthOpenEvent& event) const {
    // A path under a watched folder is touched itself.
    if (matchesWatchedPrefix(event.path)) return {toWatchedForm(event.path), std::nullopt};
    // A hard link made elsewhere, a renamed vault folder or a file moved out: still the vault's.
    KernelOpenPaths paths{event.markedPath, std::nullopt};
    if (!event.path.empty() && event.path != paths.touched) paths.openedBy = event.path;
    return paths;
}

std::shared_ptr<const ProcessInfoRecord> FileAccessMonitor::openerRecord(
    const EndpointSecurityBridge::AuthOpenEvent& event) {
    if (!event.opener) return nullptr;
    // One that may have started another program since its record was made is inspected again.
    if (event.process && event.mayReuse) {
        std::lock_guard guard(openersLock_);
        const auto it = openerRecords_.find(*event.process);
        if (it != openerRecords_.end()) return it->second;
    }
    // What the gate read of it while identifying it is not read again.
    auto inspected = event.identified ? processInspector_.inspectProcess(*event.opener, *event.identified)
                                      : processInspector_.inspectProcess(*event.opener);
    if (!inspected) return nullptr;
    auto record = std::make_shared<const ProcessInfoRecord>(std::move(*inspected));
    if (event.process) rememberOpener(*event.process, record);
    return record;
}

void FileAccessMonitor::rememberOpener(const EndpointSecurityBridge::ProcessKey& key,
                                       std::shared_ptr<const ProcessInfoRecord> record) {
    std::vector<EndpointSecurityBridge::ProcessKey> kept;
    {
        std::lock_guard guard(openersLock_);
        if (openerRecords_.size() < kMaxOpenerRecords) {
            openerRecords_.insert_or_assign(key, std::move(record));
            return;
        }
        for (const auto& entry : openerRecords_) kept.push_back(entry.first);
    }
    // Full: the records of processes that have ended go, read outside the lock; if none has, all go.
    std::vector<EndpointSecurityBridge::ProcessKey> ended;
    for (const auto& k : kept)
        if (!table_.stillRuns(k.pid, k.startTime)) ended.push_back(k);
    std::lock_guard guard(openersLock_);
    for (const auto& k : ended) openerRecords_.erase(k);
    if (openerRecords_.size() >= kMaxOpenerRecords) openerRecords_.clear();
    openerRecords_.insert_or_assign(key, std::move(record));
}

bool FileAccessMonitor::isVaultOwner(const ProcessInfoRecord& record, const std::string& touched) const {
    std::shared_ptr<const PreparedPolicy> vaults;
    {
        std::lock_guard guard(published_);
        vaults = publishedVaults_;
    }
    const PolicyEngine engine;
    const ProtectedVault* vault = engine.matchingVault(touched, *vaults);
    return vault && engine.verifyOwner(record, *vault, touched, vaults->homeDirectory()).kind ==
                        PolicyEngine::OwnerCheck::verified;
}

EndpointSecurityBridge::Judgement FileAccessMonitor::handleAuthOpen(const EndpointSecurityBridge::AuthOpenEvent& event) {
    const auto [touched, openedBy] = kernelOpenPaths(event);
    if (touched.empty()) return true;
    const auto record = openerRecord(event);
    if (!record) {
        UnidentifiedOpenRule rule;
        {
            std::lock_guard guard(published_);
            rule = unidentifiedRule_;
        }
        const bool allowed = rule ? rule(touched) : false;
        Logger::error("kernel-authorization", "Protected open from unidentified PID " + std::to_string(event.pid) +
                                                  ": allowed=" + (allowed ? "true" : "false"));
        return allowed;
    }
    std::shared_ptr<const DetectionHandler> handler;
    {
        std::lock_guard guard(published_);
        handler = onDetection_;
    }
    if (!handler) return true;
    const bool allowed =
        (*handler)(*record, touched, "opens", std::string(kKernelLayer), true, std::nullopt, openedBy);
    // What it starts next reads through what it opened: that program's descriptors are checked.
    if (allowed) rememberAllowedOpener(record->pid);
    return {allowed, allowed && isVaultOwner(*record, touched)};
}

void FileAccessMonitor::reportUnjudgedOpen(const EndpointSecurityBridge::AuthOpenEvent& event,
                                           EndpointSecurityBridge::BudgetAnswer answer) {
    const auto [touched, openedBy] = kernelOpenPaths(event);
    if (touched.empty()) return;
    // Perhaps allowed: what it starts next is checked as well.
    if (answer != EndpointSecurityBridge::BudgetAnswer::refused) rememberAllowedOpener(event.pid);
    auto record = openerRecord(event);
    if (!record) {
        // Gone before it could be inspected: named by what its open and its early identification
        // told.
        const IdentifiedProcess known = event.identified.value_or(IdentifiedProcess{});
        ProcessInfoRecord gone;
        gone.pid = event.pid;
        gone.ppid = known.ppid;
        gone.uid = known.uid;
        gone.executablePath = known.executablePath;
        gone.processName = known.executablePath.empty() ? "PID " + std::to_string(event.pid)
                                                        : lastPathComponent(known.executablePath);
        record = std::make_shared<const ProcessInfoRecord>(std::move(gone));
    }
    std::shared_ptr<const DetectionHandler> handler;
    {
        std::lock_guard guard(published_);
        handler = onDetection_;
    }
    using Answer = EndpointSecurityBridge::BudgetAnswer;
    const std::string_view layer = answer == Answer::refused          ? kKernelBudgetRefusedLayer
                                   : answer == Answer::allowedAsOwner ? kKernelBudgetOwnerLayer
                                                                      : kKernelBudgetLayer;
    if (handler) (void)(*handler)(*record, touched, "opens", std::string(layer), true, std::nullopt, openedBy);
}

void FileAccessMonitor::programsStartedOnQueue(const EndpointSecurityBridge::ExecReport& report) {
    if (!running_) return;
    if (report.missed) {
        execReportsLive_ = false;
        fullPassDue_ = true;
    } else if (!report.processes.empty() || !report.forked.empty()) {
        execReportsLive_ = true;
    }
    // A new process at a pid: what was known there was another's. The next pass looks at it, as
    // it would at a pid its listing showed first, unless it starts a program before.
    for (const pid_t pid : report.forked) {
        knownOtherUIDPIDs_.erase(pid);
        seenCLIEvents_.erase(pid);
        reportedNewPIDs_.insert(pid);
    }
    if (reportedNewPIDs_.size() > kMaxReportedNewPIDs) {
        // No pass has taken them for long (no vaults to guard): the next one lists instead.
        reportedNewPIDs_.clear();
        scanPIDs_.clear();
    }
    // Each pid there runs a new program now.
    const std::set<pid_t> held = interceptor_.currentlyHeldPIDs();
    std::set<pid_t> done;
    for (const pid_t pid : report.processes)
        if (done.insert(pid).second) judgeStartedProgramLocked(pid, held);
    // One the gate allowed a vault file (or whose parent it allowed) may hold it open still, and
    // the new program reads it without an open the gate would see.
    std::shared_ptr<const DetectionHandler> handler;
    {
        std::lock_guard guard(published_);
        handler = onDetection_;
    }
    std::vector<pid_t> started = report.processes;
    if (report.missed) {
        std::lock_guard guard(allowedOpenersLock_);
        started.insert(started.end(), allowedOpeners_.begin(), allowedOpeners_.end());
    }
    if (!handler) return;
    std::sort(started.begin(), started.end());
    started.erase(std::unique(started.begin(), started.end()), started.end());
    for (pid_t pid : started) {
        if (pid < 2 || pid == ownPID_ || !descendsFromAllowedOpener(pid)) continue;
        if (openVaultFiles(pid).empty()) continue;
        if (const auto program = processInspector_.inspectProcess(pid)) (void)judgeCarriedDescriptors(*program, *handler);
    }
}

std::vector<std::string> FileAccessMonitor::openVaultFiles(pid_t pid) const {
    std::shared_ptr<const std::vector<std::string>> cPrefixes;
    {
        std::lock_guard guard(published_);
        cPrefixes = publishedCPrefixes_;
    }
    std::vector<std::string> files;
    if (cPrefixes->empty()) return files;
    for (const auto& open : ProcessInspector::openCandidateVaultPaths(pid, 0, *cPrefixes, table_)) {
        const std::string seen = canonicalizeSQLiteSidecar(PolicyEngine::normalizePath(open, ""));
        if (!matchesWatchedPrefix(seen)) continue;
        const auto status = fileStatus(seen, LinkPolicy::follow);
        if (status && S_ISSOCK(status->st_mode)) continue;  // an agent connection: the scan's to judge
        std::string path = toWatchedForm(seen);
        if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(std::move(path));
    }
    return files;
}

std::string FileAccessMonitor::openFileKey(pid_t pid, const std::string& path) { return std::to_string(pid) + "|" + path; }

bool FileAccessMonitor::claimOpenFileReport(const std::string& key, const std::string& executable, uint64_t tick) {
    std::lock_guard guard(reportedLock_);
    const auto [it, inserted] = reportedOpenFiles_.try_emplace(key, ReportedOpenFile{tick, executable});
    if (inserted) return true;
    if (it->second.executable == executable) return false;
    it->second = ReportedOpenFile{tick, executable};
    return true;
}

bool FileAccessMonitor::judgeCarriedDescriptors(const ProcessInfoRecord& program, const DetectionHandler& report) {
    if (!report) return true;
    bool allowed = true;
    for (const auto& path : openVaultFiles(program.pid)) {
        // The scan may have found it open first: one report per open file.
        if (!claimOpenFileReport(openFileKey(program.pid, path), program.executablePath, scanTick_.load())) continue;
        lifecycle_->recordHandledPathAccess(path);
        // As the scan reports a file found open: an owner's is logged once per cooldown.
        if (!report(program, path, "reads", "VNode/libproc", false, std::nullopt, std::nullopt)) allowed = false;
    }
    return allowed;
}

void FileAccessMonitor::rememberAllowedOpener(pid_t pid) {
    if (pid < 2) return;
    std::unordered_set<pid_t> full;
    {
        std::lock_guard guard(allowedOpenersLock_);
        if (allowedOpeners_.contains(pid)) return;
        if (allowedOpeners_.size() < kMaxAllowedOpeners) {
            allowedOpeners_.insert(pid);
            return;
        }
        full.swap(allowedOpeners_);
    }
    // Full: the processes that have ended go, asked outside the lock.
    std::erase_if(full, [&](pid_t known) { return !table_.processExists(known); });
    if (full.size() >= kMaxAllowedOpeners) full.clear();
    full.insert(pid);
    std::lock_guard guard(allowedOpenersLock_);
    allowedOpeners_.insert(full.begin(), full.end());
}

bool FileAccessMonitor::descendsFromAllowedOpener(pid_t pid) const {
    {
        std::lock_guard guard(allowedOpenersLock_);
        if (allowedOpeners_.empty()) return false;
    }
    std::vector<pid_t> line{pid};
    for (int level = 0; level < kAncestorsChecked; ++level) {
        const auto info = table_.statInfo(line.back());
        if (!info || info->ppid < 2) break;
        line.push_back(info->ppid);
    }
    std::lock_guard guard(allowedOpenersLock_);
    return std::any_of(line.begin(), line.end(), [&](pid_t p) { return allowedOpeners_.contains(p); });
}

void FileAccessMonitor::policyChanged() { bridge_->invalidateDecisions(); }

void FileAccessMonitor::markCLIEvaluated(pid_t pid, const std::string& executablePath) {
    if (pid < 2) return;
    std::weak_ptr<FileAccessMonitor> weak = weak_from_this();
    queue_.async([weak, pid, executablePath] {
        if (auto self = weak.lock()) self->seenCLIEvents_[pid] = executablePath;
    });
}

void FileAccessMonitor::recordAllowedPathAccess(const std::string& path) { lifecycle_->recordHandledPathAccess(path); }

void FileAccessMonitor::publishStatusLocked() {
    StatusObserver observer;
    bool fullDiskAccess = false;
    {
        std::lock_guard guard(published_);
        if (publishedStatus_ != status_) observer = statusObserver_;
        publishedStatus_ = status_;
        publishedRunning_ = running_;
        publishedScanCount_ = scanTickCounter_;
        fullDiskAccess = publishedFullDiskAccess_;
    }
    if (observer) observer(status_, fullDiskAccess);
}

void FileAccessMonitor::setStatusObserver(StatusObserver observer) {
    std::lock_guard guard(published_);
    statusObserver_ = std::move(observer);
}

EndpointSecurityStatus FileAccessMonitor::endpointSecurityStatus() const {
    std::lock_guard guard(published_);
    return publishedStatus_;
}

bool FileAccessMonitor::hasFullDiskAccess() const {
    std::lock_guard guard(published_);
    return publishedFullDiskAccess_;
}

bool FileAccessMonitor::refreshFullDiskAccessStatus() {
    // On the caller's thread: a probe is a listing or two, and the caller (the main thread) never
    // waits for the queue.
    std::string home;
    {
        std::lock_guard guard(published_);
        home = publishedHome_;
    }
    const bool granted = probeFullDiskAccess(home, realHome_);
    recordFullDiskAccess(home, granted);
    return granted;
}

void FileAccessMonitor::recordFullDiskAccess(const std::string& homeDirectory, bool granted) {
    StatusObserver observer;
    EndpointSecurityStatus status = EndpointSecurityStatus::disabled();
    {
        std::lock_guard guard(published_);
        // A start for another home came in between: its own probe stands.
        if (homeDirectory != publishedHome_ || publishedFullDiskAccess_ == granted) return;
        publishedFullDiskAccess_ = granted;
        observer = statusObserver_;
        status = publishedStatus_;
    }
    if (observer) observer(status, granted);
}

std::vector<std::string> FileAccessMonitor::watchedPrefixes() const {
    std::lock_guard guard(published_);
    std::vector<std::string> out;
    for (const auto& [form, watched] : *publishedPrefixes_)
        if (form == watched) out.push_back(form);
    return out;
}

size_t FileAccessMonitor::fileWatcherCount() const {
    std::lock_guard guard(published_);
    return publishedWatcherCount_;
}

uint64_t FileAccessMonitor::scanCount() const {
    std::lock_guard guard(published_);
    return publishedScanCount_;
}

bool FileAccessMonitor::isRunning() const {
    std::lock_guard guard(published_);
    return publishedRunning_;
}

void FileAccessMonitor::scanNow() {
    queue_.sync([this] { performProcessScanLocked(); });
}

void FileAccessMonitor::waitForQueue() {
    queue_.sync([] {});
}

}  // namespace qb
