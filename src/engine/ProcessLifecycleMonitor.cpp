/*
 * Watches processes as they start, inspects what each one is about to read, and can stop it before
 * it gets there. A worker thread waits on an event source and passes each pid to
 * inspectLiveProcess, which works out the vault paths in the command line, may hold the process,
 * and resumes it unless a report was answered with false. A separate timer resynchronizes the
 * source and polls file access times; both sides share the caches behind stateLock_, so an access
 * already reported can be told from a new one. The run generation, raised by start and stop, tells
 * a worker that its run is over.
 */
#include "platform/FileSystem.h"
#include "engine/ProcessLifecycleMonitor.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "engine/PolicyEngine.h"
#include "platform/ProcWatcher.h"
#include "platform/ProcessNames.h"

namespace qb {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Changes only the bytes A to Z, so the result does not depend on the locale and the bytes of
// UTF-8 names stay as they are.
std::string asciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The name the monitor goes by for a path: its base name, with Debian's alternative names
// mapped back (python3.11 is python3, dash is sh), as the process snapshot names it too.
std::string processNameOf(const std::string& executablePath) {
    // An empty base name and "/" are returned as they are, and inspectLiveProcess drops a process
    // with either one.
    const std::string base = ProcessInspector::fastLastPathComponent(executablePath);
    if (base.empty() || base == "/") return base;
    return canonicalProcessName(base);
}

// Joins the parts into one text, so pid 42 running git with the argument status gives
// "42|/usr/bin/git|git", the byte 0x1f, then "status". That byte keeps the single argument "a b"
// apart from the two arguments "a" and "b". Because the path and arguments are part of the key, a
// pid that runs another program gets a new key.
std::string execKey(pid_t pid, const std::string& path, const std::vector<std::string>& arguments) {
    std::string key = std::to_string(pid);
    key += '|';
    key += path;
    key += '|';
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i) key += '\x1f';
        key += arguments[i];
    }
    return key;
}

// Expects a map from a key to the time it was last noted, on the same clock as now. An entry
// exactly keepSeconds old goes too: with now at 100 and 30 seconds to keep, a time of 70 is erased
// and 70.5 stays.
template <class Map>
void pruneOlderThan(Map& map, double now, double keepSeconds) {
    std::erase_if(map, [&](const auto& item) { return !(now - item.second < keepSeconds); });
}

}  // namespace

ProcessLifecycleMonitor::ProcessLifecycleMonitor(ProcessInspector& processInspector, Services services)
    : processInspector_(processInspector),
      services_(std::move(services)),
      atimeQueue_("pro.quellbarrow.atime-sentinel", DispatchQueue::QualityOfService::utility) {
    // An empty home directory is replaced by the one from the environment, because
    // buildVaultConfig compares the home it is given with this value to decide which vault paths
    // count.
    if (services_.realHomeDirectory.empty())
        services_.realHomeDirectory = SSHAgentSocketRegistry::currentEnvironment().homeDirectory;
    homeDirectory_ = services_.realHomeDirectory;
}

// stop() joins every worker except the calling thread. If that thread is itself a worker, its
// handle is still joinable here, and destroying a joinable std::thread ends the program, so the
// handle moves to another queue. The shared pointer makes the lambda copyable, which a captured
// std::thread would not be.
ProcessLifecycleMonitor::~ProcessLifecycleMonitor() {
    stop();
    // Only when the worker dropped the last reference itself: it touches the monitor no more
    // once its reference is gone, and its source is stopped, so it ends on its own and is
    // joined there.
    for (auto& worker : retiredWorkers_)
        teardownQueue().async([thread = std::make_shared<std::thread>(std::move(worker))] { thread->join(); });
}

// A name in this set only makes inspectLiveProcess ask the freeze predicate even when no vault
// path was found in the arguments; the predicate still decides. Names are looked up in lower case
// and after processNameOf has mapped them, so a new entry must be written in that form.
const std::set<std::string>& ProcessLifecycleMonitor::preFreezeCLICandidateNames() {
    static const std::set<std::string> names = {
        "security", "osascript", "gpg", "gpg2", "op", "git", "git-credential-osxkeychain",
        "secret-tool", "kwallet-query",  // the desktop secret stores' command-line tools
        "zenity", "kdialog",             // the desktop password dialogs
        "locate", "plocate",             // the file-name index
        "lldb", "gdb", "gcore", "frida", "frida-trace", "dtrace", "vmmap", "heap",
        "mdfind", "find", "grep", "egrep", "fgrep", "rg",
        "nc", "ncat", "netcat", "socat", "curl",
        "sh", "bash", "zsh", "dash", "ksh", "fish",
        "python", "python3", "node", "bun", "ruby", "perl"};
    return names;
}

// Seconds and nanoseconds become one number, so 2 s and 5 ns give 2000000005. The seconds are
// widened before the multiplication to keep it in 64 bits. Without a readable status the result is
// empty, which callers treat as "no new value" rather than as time zero.
std::optional<int64_t> ProcessLifecycleMonitor::readFileAtimeNanoseconds(const std::string& path) {
    const auto st = fileStatus(path, LinkPolicy::refuse);
    if (!st) return std::nullopt;
    return static_cast<int64_t>(st->st_atim.tv_sec) * 1000000000 + static_cast<int64_t>(st->st_atim.tv_nsec);
}

// --- start and stop ------------------------------------------------------------------------------

void ProcessLifecycleMonitor::start(const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory,
                                    PreExecFreezePredicate shouldPreemptivelyFreeze,
                                    ExecReportHandler onExecOrPayload, AtimeReadHandler onAtimeSecretRead) {
    // A second start ends the earlier run first, so there is at most one source and one timer, and
    // the caches begin empty.
    stop();
    std::shared_ptr<ProcessEventSource> source =
        services_.makeEventSource ? services_.makeEventSource() : std::make_shared<ProcWatcher>(services_.table);
    // Any early return from here on leaves the monitor stopped, since isRunning_ is set only after
    // the source has started.
    if (!source) return;
    // Every pass also checks that what we hold stays stopped: another process of the user can
    // continue it.
    source->setPassObserver([&interceptor = services_.interceptor] { interceptor.checkHolds(); });
    // The processes alive now are the baseline; only what starts from here on is reported.
    if (!source->start(services_.uid)) return;

    // The group is kept only if it is active, so a null readStamps_ stands both for "not wanted"
    // and "not available", and stampsReads() answers from that alone.
    std::shared_ptr<AccessNotificationGroup> readStamps;
    if (services_.stampsReads) {
        readStamps = std::make_shared<AccessNotificationGroup>();
        if (!readStamps->isActive()) readStamps.reset();
    }
    uint64_t generation = 0;
    {
        std::lock_guard guard(stateLock_);
        isRunning_ = true;
        // The worker carries this number and compares it later. If the previous run was 4, the
        // stop above made it 5 and this run is 6, so a worker still holding 4 ends itself even
        // though isRunning_ is true again.
        generation = ++runGeneration_;
        resyncTickCount_ = 0;
        homeDirectory_ = homeDirectory;
        source_ = source;
        readStamps_ = readStamps;
        onAtimeSecretRead_ = std::move(onAtimeSecretRead);
    }
    // Runs after the block above because it takes stateLock_ itself, and before the worker starts
    // so that the first event already meets the vault prefixes.
    updateVaultConfig(vaults, homeDirectory);

    try {
        // The thread owns the source but only a weak reference to the monitor, so a waiting worker
        // does not keep the monitor alive. The monitor must be owned by a shared_ptr: otherwise
        // the weak reference is empty and the worker returns at once.
        workerThread_ = std::thread([weak = weak_from_this(), source, generation,
                                     freeze = std::move(shouldPreemptivelyFreeze), report = std::move(onExecOrPayload)] {
            nameCurrentThread("pro.quellbarrow.evfilt-proc");
            runEventLoop(weak, source, generation, freeze, report);
        });
    } catch (const std::system_error&) {
        stop();  // no thread to be had: the monitor stays stopped
        return;
    }
    if (services_.runsTimer)
        atimeTimer_ = atimeQueue_.scheduleRepeating(kFirstTickSeconds, kTickSeconds, kTickLeewaySeconds,
                                                    [weak = weak_from_this()] {
                                                        if (const auto self = weak.lock()) self->runTimerTick();
                                                    });
}

// May be called repeatedly, and also from a report on the worker. The source is moved out under
// the lock, so a second call finds none to stop. watchedPrefixes_ is left as it was until the next
// configuration replaces it.
void ProcessLifecycleMonitor::stop() {
    std::shared_ptr<ProcessEventSource> source;
    {
        std::lock_guard guard(stateLock_);
        isRunning_ = false;
        ++runGeneration_;
        source = std::move(source_);
        readStamps_.reset();
        onAtimeSecretRead_ = nullptr;
        evaluatedExecKeys_.clear();
        recentExecRing_.clear();
        recentlyHandledPaths_.clear();
        lastObservedAtimeNS_.clear();
        trackedAtimeFiles_.clear();
    }
    // The timer first (this waits for a tick under way), then the worker.
    if (atimeTimer_ != 0) {
        // stateLock_ must be free by now: a tick under way needs it to finish, and the cancel
        // waits for that tick.
        atimeQueue_.cancel(atimeTimer_);
        atimeTimer_ = 0;
    }
    if (source) source->stop();
    // Called from a report on the worker itself, the run generation ends that inspection and
    // the thread is joined by a later stop on another thread.
    if (workerThread_.joinable()) retiredWorkers_.push_back(std::move(workerThread_));
    std::vector<std::thread> stillRunning;
    for (auto& worker : retiredWorkers_) {
        // A thread cannot join itself; std::thread reports that as an error. The worker that
        // called stop is therefore kept in the list, and the others are waited for.
        if (worker.get_id() == std::this_thread::get_id()) {
            stillRunning.push_back(std::move(worker));
        } else {
            worker.join();
        }
    }
    retiredWorkers_ = std::move(stillRunning);
}

// Takes stateLock_, so callers must not hold it. The answer can be outdated as soon as it is
// returned, which is why inspectLiveProcess asks again after each step that takes time or has an
// effect.
bool ProcessLifecycleMonitor::isCurrentRun(uint64_t generation) const {
    std::lock_guard guard(stateLock_);
    return isRunning_ && runGeneration_ == generation;
}

bool ProcessLifecycleMonitor::isRunning() const {
    std::lock_guard guard(stateLock_);
    return isRunning_;
}

bool ProcessLifecycleMonitor::stampsReads() const {
    std::lock_guard guard(stateLock_);
    return readStamps_ != nullptr;
}

// Returns a copy made under the lock, so the caller can go through it while the configuration
// changes.
std::vector<std::string> ProcessLifecycleMonitor::watchedPrefixes() const {
    std::lock_guard guard(stateLock_);
    return watchedPrefixes_;
}

std::vector<std::string> ProcessLifecycleMonitor::trackedAtimeFiles() const {
    std::lock_guard guard(stateLock_);
    return trackedAtimeFiles_;
}

size_t ProcessLifecycleMonitor::recentExecCount() const {
    std::lock_guard guard(stateLock_);
    return recentExecRing_.size();
}

// --- the worker ----------------------------------------------------------------------------------

void ProcessLifecycleMonitor::runEventLoop(const std::weak_ptr<ProcessLifecycleMonitor>& weak,
                                           const std::shared_ptr<ProcessEventSource>& source, uint64_t generation,
                                           const PreExecFreezePredicate& shouldPreemptivelyFreeze,
                                           const ExecReportHandler& onExecOrPayload) {
    std::vector<ProcessEvent> events;
    events.reserve(kMaxEventsPerWait);
    for (;;) {
        {
            // The inner block drops the strong reference before the wait. Held across it, the
            // reference would keep the monitor alive for up to a whole timeout.
            const auto self = weak.lock();
            if (!self || !self->isCurrentRun(generation)) return;
        }
        // The source is the worker's own: a stop (or the monitor's end) wakes this wait.
        const auto result = source->wait(events, kMaxEventsPerWait, std::chrono::milliseconds(kWaitTimeoutMs));
        // Failed and woken both end the thread for good. A timeout only goes back to the top,
        // where the run is checked again.
        if (result == ProcessEventSource::WaitResult::failed || result == ProcessEventSource::WaitResult::woken) return;
        if (result == ProcessEventSource::WaitResult::timedOut) continue;
        // Dropping this may destroy the monitor here, on its own worker; nothing below uses it.
        const auto self = weak.lock();
        if (!self) return;
        for (const auto& event : events) {
            // Checked for each event, so a stop in the middle of a batch leaves the remaining
            // events uninspected.
            if (!self->isCurrentRun(generation)) return;
            self->inspectLiveProcess(event.pid, event.kind == ProcessEvent::Kind::fork, generation,
                                     shouldPreemptivelyFreeze, onExecOrPayload);
        }
    }
}

// Goes from cheap reads to costly ones: path and arguments, duplicate check, targets, optional
// hold, full snapshot, reports. Once the process is frozen, each way out must either resume it or
// follow a false answer from the report handler; a new return without that would leave it stopped.
void ProcessLifecycleMonitor::inspectLiveProcess(pid_t pid, bool isForkEvent, uint64_t generation,
                                                 const PreExecFreezePredicate& shouldPreemptivelyFreeze,
                                                 const ExecReportHandler& onExecOrPayload) {
    const ProcessTable& table = services_.table;
    ProcessInterceptor& interceptor = services_.interceptor;
    // The first test covers 0, 1 and negative pids.
    if (pid < 2 || pid == ::getpid()) return;
    // A held process is not inspected again, so a further event for it leads to no second hold or
    // report.
    if (interceptor.currentlyHeldPIDs().count(pid)) return;

    auto path = ProcessInspector::executablePath(pid, table);
    if (!path || path->empty()) return;
    std::string executablePath = std::move(*path);
    std::string processName = processNameOf(executablePath);
    if (processName.empty() || processName == "/") return;
    std::vector<std::string> arguments = ProcessInspector::argumentsOnly(pid, table);

    if (isForkEvent) {
        // A child that is still its parent's copy is given a moment to run its real program.
        const bool mustWait = ProcessInterceptor::isShellSessionCommandLine(executablePath, arguments) ||
                              (arguments.empty() && executablePath.find(".app/Contents/") == std::string::npos &&
                               !startsWith(executablePath, "/System/Library/") &&
                               !startsWith(executablePath, "/usr/libexec/"));
        // The wait runs on the worker itself and delays the events behind it. A child of a login
        // shell that goes on to run "git status" is seen as the shell at first; the loop ends at
        // the first poll that shows arguments which are not a login shell's.
        if (mustWait) {
            bool executed = false;
            std::string polledPath;
            std::vector<std::string> polledArguments;
            for (int poll = 0; poll < kForkExecPolls; ++poll) {
                std::this_thread::sleep_for(std::chrono::microseconds(kForkExecPollMicroseconds));
                auto again = table.executablePath(pid);
                // The child ended while it was being polled, so there is nothing left to report.
                if (!again || again->empty()) return;
                polledPath = std::move(*again);
                polledArguments = ProcessInspector::argumentsOnly(pid, table);
                if (!polledArguments.empty() &&
                    !ProcessInterceptor::isShellSessionCommandLine(polledPath, polledArguments)) {
                    executed = true;
                    break;
                }
            }
            // A child that never changed is dropped before its key is stored, so a later event for
            // the same pid is inspected afresh.
            if (!executed) return;
            // Path and arguments are read one after the other, and the program can change in
            // between: the path may still say zsh while the arguments already say "git status". An
            // unchanged path is therefore read once more to match the arguments.
            if (polledPath == executablePath) {
                const auto latest = ProcessInspector::executablePath(pid, table);
                if (latest && !latest->empty() && *latest != polledPath) polledPath = *latest;
            }
            executablePath = std::move(polledPath);
            processName = processNameOf(executablePath);
            arguments = std::move(polledArguments);
        }
    }

    const double inspectionTime = services_.clock.uptime();
    std::vector<std::string> prefixes;
    std::string home;
    {
        std::lock_guard guard(stateLock_);
        // A process without readable arguments is not checked for duplicates, since its key would
        // say too little. The stored time is not renewed by a duplicate: were kExecDedupSeconds 2,
        // a process seen at 10.0 would be skipped at 11.5 and inspected again at 12.0.
        if (!arguments.empty()) {
            const std::string key = execKey(pid, executablePath, arguments);
            const auto seen = evaluatedExecKeys_.find(key);
            if (seen != evaluatedExecKeys_.end() && inspectionTime - seen->second < kExecDedupSeconds) return;
            evaluatedExecKeys_[key] = inspectionTime;
        }
        // Copied so that the analysis below runs without the lock and with one set of prefixes
        // throughout.
        prefixes = watchedPrefixes_;
        home = homeDirectory_;
    }

    const auto cwd = ProcessInspector::currentWorkingDirectory(pid, table);
    auto targets = CommandPayloadAnalyzer::extractTargetedVaultPaths(processName, arguments, cwd, prefixes, home);

    bool frozen = false;
    // The predicate may be empty, which turns freezing off. Otherwise it is asked when a target
    // was found or the name is in the candidate set.
    if (shouldPreemptivelyFreeze &&
        (!targets.empty() || preFreezeCLICandidateNames().count(asciiLower(processName)))) {
        std::vector<std::string> targetedPaths;
        targetedPaths.reserve(targets.size());
        for (const auto& target : targets) targetedPaths.push_back(target.matchedPath);
        if (shouldPreemptivelyFreeze(pid, executablePath, processName, arguments, targetedPaths)) {
            // A stop that came meanwhile must not leave behind a process this run froze.
            if (!isCurrentRun(generation)) return;
            // Any outcome other than held leaves frozen false, so this inspection does not resume
            // a process it did not stop. The run is checked again afterwards because a stop can
            // arrive while the hold is being made.
            frozen = interceptor.holdProcess(pid, processName, executablePath) == InterceptOutcome::held();
            if (frozen && !isCurrentRun(generation)) {
                interceptor.resumeProcess(pid);
                return;
            }
            if (frozen) waitUntilStopped(pid);
        }
    }

    // Without a snapshot there is nothing to report and no verdict will come, so a frozen process
    // has to be let go here.
    const auto snapshot = processInspector_.inspectProcess(pid);
    if (!snapshot) {
        if (frozen) interceptor.resumeProcess(pid);
        return;
    }
    // The process may have run another program since its path was read. The targets found earlier
    // belong to the old command line, so they are worked out again from the snapshot, with the
    // earlier working directory as a fallback.
    if (snapshot->executablePath != executablePath || snapshot->processName != processName) {
        const auto freshCwd = ProcessInspector::currentWorkingDirectory(pid, table);
        targets = CommandPayloadAnalyzer::extractTargetedVaultPaths(snapshot->processName, snapshot->arguments,
                                                                    freshCwd ? freshCwd : cwd, prefixes, home);
    }
    {
        // The paths are normalized before the lock is taken. Entries are added at the back and the
        // oldest leave from the front, so the ring holds at most kRingCapacity.
        std::vector<std::string> targetedPaths;
        targetedPaths.reserve(targets.size());
        for (const auto& target : targets) targetedPaths.push_back(PolicyEngine::normalizePath(target.matchedPath, home));
        std::lock_guard guard(stateLock_);
        recentExecRing_.push_back({inspectionTime, *snapshot, std::move(targetedPaths)});
        while (recentExecRing_.size() > kRingCapacity) recentExecRing_.pop_front();
    }

    // The process is reported once without a target and then once for each target. One false
    // answer is enough to keep it held: true, false, true ends as false. If the run ends midway,
    // only the answers given so far count.
    bool allAllowed = true;
    if (isCurrentRun(generation)) allAllowed = onExecOrPayload(*snapshot, std::nullopt);
    for (const auto& target : targets) {
        if (!isCurrentRun(generation)) break;
        const std::string normalized = PolicyEngine::normalizePath(target.matchedPath, home);
        // So that the sentinel does not report this access a second time.
        const auto atime = readFileAtimeNanoseconds(normalized);
        {
            // Both entries are written before the handler is called, as the timer can poll the
            // file while the handler is still at work.
            std::lock_guard guard(stateLock_);
            recentlyHandledPaths_[normalized] = services_.clock.uptime();
            if (atime) lastObservedAtimeNS_[normalized] = *atime;
        }
        // The loop goes on after a false answer, so the remaining targets are reported as well.
        if (!onExecOrPayload(*snapshot, target)) allAllowed = false;
    }
    // A false answer leaves the process held for the coordinator's alert to settle.
    if (frozen && allAllowed) interceptor.resumeProcess(pid);
}

// A stop signal takes effect a little after it is sent. The wait ends when the state is stopped
// (T), stopped by a tracer (t), zombie (Z) or dead (X), or when the process is gone. It also ends
// after kStopWaitPolls, and the caller goes on in the same way, so the stop is not guaranteed on
// return.
void ProcessLifecycleMonitor::waitUntilStopped(pid_t pid) const {
    for (int poll = 0; poll < kStopWaitPolls; ++poll) {
        const auto info = services_.table.statInfo(pid);
        if (!info || info->state == 'T' || info->state == 't' || info->state == 'Z' || info->state == 'X') return;
        std::this_thread::sleep_for(std::chrono::microseconds(kStopWaitPollMicroseconds));
    }
}

// The two maps are pruned only once they pass kPruneThreshold, while the ring is cut by age on
// each call. kPruneKeepSeconds should not be below kExecDedupSeconds, or a pruned key would let a
// duplicate through early.
void ProcessLifecycleMonitor::pruneExecCaches(double now) {
    std::lock_guard guard(stateLock_);
    if (evaluatedExecKeys_.size() > kPruneThreshold) pruneOlderThan(evaluatedExecKeys_, now, kPruneKeepSeconds);
    if (recentlyHandledPaths_.size() > kPruneThreshold) pruneOlderThan(recentlyHandledPaths_, now, kPruneKeepSeconds);
    std::erase_if(recentExecRing_, [&](const RecentExecEntry& entry) { return now - entry.timestamp > kRingKeepSeconds; });
}

// --- the timer -----------------------------------------------------------------------------------

void ProcessLifecycleMonitor::runTimerTick() {
    uint64_t tick = 0;
    std::shared_ptr<ProcessEventSource> source;
    AtimeReadHandler onAtimeSecretRead;
    {
        // The source and the handler are copied out so that both are used without the lock. The
        // shared pointer also keeps the source alive if a stop drops it during the tick.
        std::lock_guard guard(stateLock_);
        tick = ++resyncTickCount_;
        if (!isRunning_) return;
        source = source_;
        onAtimeSecretRead = onAtimeSecretRead_;
    }
    if (source) source->resynchronize(tick);
    // True for ticks 1, 4, 7 and so on. As start resets the count to 0, the first tick of a run
    // already polls.
    if (tick % 3 == 1) {
        pruneExecCaches(services_.clock.uptime());
        pollSecretFileAtimes(onAtimeSecretRead);
    }
}

// --- vault configuration -------------------------------------------------------------------------

void ProcessLifecycleMonitor::updateVaults(const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory) {
    {
        // Changes the vaults of a running monitor without a new generation, so the worker carries
        // on and the caches stay.
        std::lock_guard guard(stateLock_);
        homeDirectory_ = homeDirectory;
    }
    updateVaultConfig(vaults, homeDirectory);
}

// configLock_ is held for the whole build and always taken before stateLock_. Without it, a slow
// build from older vaults could finish last and overwrite a newer configuration.
void ProcessLifecycleMonitor::updateVaultConfig(const std::vector<ProtectedVault>& vaults,
                                                const std::string& homeDirectory) {
    std::lock_guard serial(configLock_);
    // Listings, agent-socket discovery and baselines are read without the state lock.
    VaultConfig config = buildVaultConfig(vaults, homeDirectory);
    std::shared_ptr<AccessNotificationGroup> readStamps;
    {
        std::lock_guard guard(stateLock_);
        // The list is replaced, not merged: a path from addWatchedSocketPaths stays only if the
        // new configuration contains it as well. The tracked files are copied instead of moved
        // because they are needed again below.
        watchedPrefixes_ = std::move(config.prefixes);
        trackedAtimeFiles_ = config.trackedFiles;
        // try_emplace keeps a time that is already known. With 100 stored and 250 read now, 100
        // stays, so the change can still be noticed instead of being taken as the starting point.
        for (auto& [path, atime] : config.baselines) lastObservedAtimeNS_.try_emplace(path, atime);
        readStamps = readStamps_;
    }
    if (readStamps) readStamps->track(config.trackedFiles);
}

ProcessLifecycleMonitor::VaultConfig ProcessLifecycleMonitor::buildVaultConfig(
    const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory) const {
    VaultConfig config;
    const std::string realHome = PolicyEngine::normalizePath(services_.realHomeDirectory, "/");
    const std::string givenHome = PolicyEngine::normalizePath(homeDirectory, "/");
    // With a home other than the real one, only paths inside that home are kept. For /tmp/home,
    // "~/.ssh" becomes /tmp/home/.ssh and is watched, while /etc/ssh is left out.
    const bool isRealHome = realHome == givenHome;

    auto appendOnce = [](std::vector<std::string>& list, const std::string& path) {
        if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
    };
    for (const auto& vault : vaults) {
        if (vault.mode == VaultProtectionMode::disabled) continue;
        // Other categories add only their prefix, and their files get no access-time tracking.
        const bool tracksFiles = vault.category == VaultCategory::shellCredential ||
                                 vault.category == VaultCategory::canaryTrap || vault.category == VaultCategory::custom;
        for (const auto& monitored : vault.monitoredPaths) {
            const std::string path = PolicyEngine::normalizePath(expandTilde(monitored, homeDirectory), homeDirectory);
            if (!isRealHome && !PolicyEngine::pathMatchesVaultPrefix(path, givenHome)) continue;
            appendOnce(config.prefixes, path);
            if (tracksFiles) {
                std::vector<std::string> files;
                collectTrackedFiles(path, files);
                for (const auto& file : files) appendOnce(config.trackedFiles, file);
            }
        }
    }
    // Agent sockets are added only while the vault with this id is present and not disabled. They
    // do not pass through the home check above.
    const auto ssh = std::find_if(vaults.begin(), vaults.end(), [](const ProtectedVault& vault) {
        return vault.id == "shell.ssh" && vault.mode != VaultProtectionMode::disabled;
    });
    if (ssh != vaults.end())
        for (const auto& socket : services_.agentSockets.discover(homeDirectory)) appendOnce(config.prefixes, socket);

    // A file whose access time cannot be read stays tracked but gets no baseline.
    for (const auto& file : config.trackedFiles)
        if (const auto atime = readFileAtimeNanoseconds(file)) config.baselines.emplace(file, *atime);
    return config;
}

// Paths are stored exactly as given, without normalization, so the same path in two spellings
// would be listed twice.
void ProcessLifecycleMonitor::addWatchedSocketPaths(const std::vector<std::string>& paths) {
    std::lock_guard guard(stateLock_);
    for (const auto& path : paths)
        if (std::find(watchedPrefixes_.begin(), watchedPrefixes_.end(), path) == watchedPrefixes_.end())
            watchedPrefixes_.push_back(path);
}

// The lock is taken twice so that the path and file status are read without it. If the access time
// cannot be read, the path is still marked as handled and the earlier time is kept.
void ProcessLifecycleMonitor::recordHandledPathAccess(const std::string& path) {
    std::string home;
    {
        std::lock_guard guard(stateLock_);
        home = homeDirectory_;
    }
    const std::string normalized = PolicyEngine::normalizePath(path, home);
    const auto atime = readFileAtimeNanoseconds(normalized);
    std::lock_guard guard(stateLock_);
    recentlyHandledPaths_[normalized] = services_.clock.uptime();
    if (atime) lastObservedAtimeNS_[normalized] = *atime;
}

}  // namespace qb
