#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/ProtectionCoordinator.h"
#include "coordinator/UpdatableBuild.h"
#include "support/GuardedSignalSender.h"

namespace qb::testing {

// Records what the coordinator asks of the monitor.
class FakeFileAccessMonitor final : public FileAccessMonitoring {
public:
    // One entry per updateVaults call, in call order. A start is not logged here but in the
    // started fields.
    struct VaultUpdate {
        std::vector<ProtectedVault> vaults;
        std::string homeDirectory;
    };

    void start(const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory, FreezePredicate freeze,
               UnidentifiedOpenRule unidentified, DetectionHandler detection) override {
        std::lock_guard guard(lock);
        ++starts;
        startedVaults = vaults;
        startedHome = homeDirectory;
        // The callbacks are kept and not called here, so a test can call them itself with the
        // input it wants judged.
        shouldPreemptivelyFreeze = std::move(freeze);
        allowUnidentifiedProtectedOpen = std::move(unidentified);
        onDetection = std::move(detection);
    }
    void updateVaults(const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory,
                      DetectionHandler detection) override {
        std::lock_guard guard(lock);
        updates.push_back({vaults, homeDirectory});
        // The two rules given to start stay in force, and startedVaults keeps the list from the
        // start; what changes is the detection handler.
        onDetection = std::move(detection);
    }
    // Reports at once, unless the test keeps the reports to deliver them itself.
    void stop(StopReport stopped) override {
        {
            // The inner block releases the lock before the report runs. The mutex is not
            // recursive, so a report that called start or stop on this monitor would deadlock if
            // the lock were still held.
            std::lock_guard guard(lock);
            ++stops;
            if (keepStopReports) {
                keptStopReports.push_back(std::move(stopped));
                return;
            }
        }
        if (stopped) stopped();
    }
    // Delivers the kept reports, as the monitor's queue would, from a thread of its own.
    void deliverStopReports() {
        std::vector<StopReport> reports;
        {
            std::lock_guard guard(lock);
            // The swap empties the kept list, so a second delivery does not repeat a report. A
            // stop made from inside a report while keepStopReports is set goes into the fresh list
            // and waits for the next delivery.
            reports.swap(keptStopReports);
        }
        // Joining means every kept report has finished when this returns, although each one ran
        // off the caller's thread.
        std::thread([&] {
            for (auto& report : reports)
                if (report) report();
        }).join();
    }
    EndpointSecurityStatus endpointSecurityStatus() const override {
        std::lock_guard guard(lock);
        return status;
    }
    EndpointSecurityBridge::Counters kernelAuthorizationCounters() const override {
        std::lock_guard guard(lock);
        return counters;
    }
    bool hasFullDiskAccess() const override {
        std::lock_guard guard(lock);
        return fullDiskAccess;
    }
    bool refreshFullDiskAccessStatus() override {
        std::lock_guard guard(lock);
        // Counted here but not in hasFullDiskAccess, so a test can tell a fresh probe from a read
        // of the known value.
        ++probes;
        return fullDiskAccess;
    }
    void setStatusObserver(StatusObserver observer) override {
        std::lock_guard guard(lock);
        statusObserver = std::move(observer);
    }
    // The status as the monitor's queue would publish it.
    void publish(const EndpointSecurityStatus& published) {
        StatusObserver observer;
        {
            std::lock_guard guard(lock);
            // Stored before the observer is called, so an observer that asks
            // endpointSecurityStatus gets the new value. The observer is copied and called outside
            // the lock because that getter takes the same mutex.
            status = published;
            observer = statusObserver;
        }
        if (observer) observer(published, fullDiskAccess);
    }
    void recordAllowedPathAccess(const std::string& path) override {
        std::lock_guard guard(lock);
        allowedPaths.push_back(path);
    }

    // Mutable because the const getters lock it too.
    mutable std::mutex lock;
    // The callbacks of the last start (the detection handler also of the last vault update).
    std::vector<ProtectedVault> startedVaults;
    std::string startedHome;
    FreezePredicate shouldPreemptivelyFreeze;
    UnidentifiedOpenRule allowUnidentifiedProtectedOpen;
    DetectionHandler onDetection;
    std::vector<std::string> allowedPaths;
    EndpointSecurityStatus status = EndpointSecurityStatus::disabled();
    EndpointSecurityBridge::Counters counters;
    int starts = 0;
    int stops = 0;
    bool keepStopReports = false;
    std::vector<StopReport> keptStopReports;
    StatusObserver statusObserver;
    int probes = 0;
    bool fullDiskAccess = false;
    std::vector<VaultUpdate> updates;
};

// Signals nothing; records what it was asked. Every held pid counts as the same process still.
class FakeProcessInterception final : public ProcessInterception {
public:
    InterceptOutcome holdProcess(int32_t pid, const std::string&, const std::optional<std::string>&) override {
        // Any other configured outcome is returned before anything is recorded, so a refused hold
        // leaves both held and holds unchanged.
        if (holdOutcome != InterceptOutcome::held()) return holdOutcome;
        // held is the present state and holds is the log: holding pid 500 twice gives one entry in
        // held and two in holds.
        held.insert(pid);
        holds.push_back(pid);
        return InterceptOutcome::held();
    }
    InterceptOutcome resumeProcess(int32_t pid) override {
        // Erasing a pid that is not held does nothing, yet the call is still logged and answered
        // as resumed. terminateProcess works the same way.
        held.erase(pid);
        resumed.push_back(pid);
        return InterceptOutcome::resumed();
    }
    InterceptOutcome terminateProcess(int32_t pid, const std::string&, const std::optional<std::string>&) override {
        held.erase(pid);
        terminated.push_back(pid);
        return InterceptOutcome::stopped();
    }
    bool isSafeToSignal(int32_t pid, const std::string&, const std::optional<std::string>&) const override {
        // Leaves out pid 1, which is init, and 0 and negative numbers, which kill() takes to mean
        // groups of processes.
        return pid >= 2;
    }
    bool standardInputIsTerminal(int32_t pid) const override { return terminals.contains(pid); }
    std::set<int32_t> currentlyHeldPIDs() const override { return held; }
    std::optional<ProcessStartTime> heldProcessStartTime(int32_t pid) const override {
        if (!held.contains(pid)) return std::nullopt;
        // The start time is made from the pid, so pid 500 gives {500, 0} here and in
        // runningProcessStartTime. The two match for one pid and differ between pids.
        return ProcessStartTime{static_cast<uint64_t>(pid), 0};
    }
    std::optional<ProcessStartTime> runningProcessStartTime(int32_t pid) const override {
        // Holding a pid does not add it to running; a test inserts it there to make the process
        // look alive.
        if (!running.contains(pid)) return std::nullopt;
        return ProcessStartTime{static_cast<uint64_t>(pid), 0};
    }
    void resumeAllHeldProcesses() override {
        // The set is walked in ascending order, so pids held as 7 then 3 are logged as 3 then 7.
        // The log has to be written before the set is cleared.
        for (int32_t pid : held) resumed.push_back(pid);
        held.clear();
    }
    void resumeSuspendedSystemDaemons() override { ++daemonRecoveries; }
    void setHoldChangeHandler(HoldChangeHandler handler) override { holdChangeHandler = std::move(handler); }

    InterceptOutcome holdOutcome = InterceptOutcome::held();  // what a hold answers
    std::set<int32_t> held;
    std::set<int32_t> running;
    std::set<int32_t> terminals;  // the pids whose standard input is a terminal
    HoldChangeHandler holdChangeHandler;
    std::vector<int32_t> holds;
    std::vector<int32_t> resumed;
    std::vector<int32_t> terminated;
    int daemonRecoveries = 0;
};

// Keeps wake and activation handlers in two maps that share one id counter, and runs them when a
// test fires the event.
class FakeSessionEvents final : public SessionEvents {
public:
    ObserverId observeWake(Handler handler) override { return add(wake, std::move(handler)); }
    ObserverId observeActivation(Handler handler) override { return add(activation, std::move(handler)); }
    void removeObserver(ObserverId observer) override {
        // An id is in at most one of the maps, because both draw from the same counter, so erasing
        // from both removes just the one observer. An unknown id is ignored.
        wake.erase(observer);
        activation.erase(observer);
    }
    void fireWake() {
        // Walks a copy, so a handler may add or remove observers without breaking the loop. A
        // handler removed during the round still runs in it, and one added waits for the next.
        for (auto& [id, fn] : std::map<ObserverId, Handler>(wake)) fn();
    }
    void fireActivation() {
        for (auto& [id, fn] : std::map<ObserverId, Handler>(activation)) fn();
    }

    std::map<ObserverId, Handler> wake;
    std::map<ObserverId, Handler> activation;

private:
    ObserverId add(std::map<ObserverId, Handler>& into, Handler handler) {
        into.emplace(next, std::move(handler));
        // Returns the id just used and then moves on: the first observer gets 1, the second 2,
        // whichever event they watch.
        return next++;
    }
    ObserverId next = 1;
};

// A temporary home and storage folder, a virtual clock and main queue, and fakes for the engine.
// Nothing here touches the real home folder.
class CoordinatorHarness {
public:
    CoordinatorHarness() {
        std::string templ = (std::filesystem::path(::testing::TempDir()) / "qb-coordinator-XXXXXX").string();
        // mkdtemp replaces the X characters in place, which is why the template is a writable
        // string, and each harness gets a folder of its own.
        root = mkdtemp(templ.data());
        home = root + "/home";
        storage = root + "/home/.local/share/Quellbarrow";
        // Just the home is created. The storage folder stays absent until something writes to it,
        // so a coordinator built straight away starts without a saved config.
        std::filesystem::create_directories(home);
        // The machine's Yama setting is not the test's: a kernel that restricts memory reads.
        std::filesystem::create_directories(root + "/proc/sys/kernel/yama");
        std::ofstream(ptraceScopeFile()) << "1\n";
        // The queue has to exist before the localization manager below, which is given it. The
        // clock is already there, since member initializers run before this body.
        queue = std::make_shared<ManualMainQueue>(clock);
        updateManager = std::make_shared<AutoUpdateManager>(std::nullopt, std::nullopt, root + "/updates", std::nullopt,
                                                            MainBundle{}, test::updatablePublisherKeys());
        localization = LocalizationManager::make(AppLanguage::system, {"en"}, queue);
        sender->allowDescendants();
    }
    ~CoordinatorHarness() {
        std::error_code ignored;
        // A test may have taken rights away from the root, and without them its entries could not
        // be listed or deleted. The error-code overloads keep a failed cleanup from throwing out
        // of the destructor.
        std::filesystem::permissions(root, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(root, ignored);
    }

    std::string ptraceScopeFile() const { return root + "/proc/sys/kernel/yama/ptrace_scope"; }

    // Returned by value, so a test can change single fields before building a coordinator itself.
    // Every call passes the same folders, queues and fakes, so two coordinators from one harness
    // share them, and counters such as starts add up over both.
    CoordinatorOptions options(bool autoStartMonitoring = false, bool runningUnderTests = true) {
        CoordinatorOptions o;
        o.homeDirectory = home;
        o.storageDirectory = storage;
        o.monitor = monitor;
        o.interceptor = interceptor;
        o.mainQueue = queue;
        o.clock = clock;
        o.sessionEvents = session;
        o.localization = localization;
        o.preferredLanguages = std::vector<std::string>{"en"};
        o.signalSender = sender;
        // The system folders also lie under the root, so entries installed on the machine do not
        // affect a test.
        o.systemAutostartDirectory = root + "/etc/xdg/autostart";
        o.systemSystemdUnitDirectory = root + "/etc/systemd/user";
        o.ptraceScopeFile = ptraceScopeFile();
        o.autoUpdateManager = updateManager;
        o.postureQueue = postureQueue;
        o.executablePath = executable;
        o.autoStartMonitoring = autoStartMonitoring;
        o.runningUnderTests = runningUnderTests;
        return o;
    }

    // Built, with the start-up's posture refresh published, so that nothing is left under way.
    std::shared_ptr<ProtectionCoordinator> make(bool autoStartMonitoring = false, bool runningUnderTests = true) {
        auto coordinator = ProtectionCoordinator::make(options(autoStartMonitoring, runningUnderTests));
        settlePosture();
        return coordinator;
    }

    // Built with the start-up's posture scan still under way, for what start-up does before it.
    std::shared_ptr<ProtectionCoordinator> makeUnsettled(bool autoStartMonitoring = false, bool runningUnderTests = true) {
        return ProtectionCoordinator::make(options(autoStartMonitoring, runningUnderTests));
    }

    // Waits for every posture scan queued so far and runs the main-queue hops they posted.
    void settlePosture() {
        // The empty block runs after the scans queued before it, so returning from sync means they
        // are done. Draining first would miss the hops a running scan had yet to post.
        postureQueue->sync([] {});
        queue->drain();
    }

    std::string configPath() const { return storage + "/config.json"; }
    // symlink_status does not follow links, so a dangling link at the config path counts as
    // existing.
    bool configExists() const { return std::filesystem::exists(std::filesystem::symlink_status(configPath())); }

    std::string readConfigText() const {
        std::ifstream in(configPath(), std::ios::binary);
        std::stringstream text;
        // A file that cannot be opened yields an empty string, not an error.
        text << in.rdbuf();
        return text.str();
    }
    Json savedConfig() const {
        auto json = parseJson(readConfigText());
        // Missing and malformed files both come back as a default Json; use configExists or
        // readConfigText to tell them apart.
        return json ? *json : Json();
    }
    void writeConfigText(const std::string& text) const {
        std::filesystem::create_directories(storage);
        // Replaces any earlier content. The temporary stream closes at the end of this statement,
        // so the text is on file before the permissions are set.
        std::ofstream(configPath(), std::ios::binary) << text;
        // As the coordinator writes it, whatever the umask: a file others may write is not loaded.
        std::filesystem::permissions(configPath(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // Set-aside copies of an unusable file, by name.
    std::vector<std::string> setAsideFiles() const {
        std::vector<std::string> names;
        // directory_iterator throws on a missing folder, and the storage folder may not have been
        // created yet. The names come back in no particular order.
        if (!std::filesystem::exists(storage)) return names;
        for (const auto& entry : std::filesystem::directory_iterator(storage)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("config.json.unreadable-")) names.push_back(name);
        }
        return names;
    }

    std::string root;
    std::string home;
    std::string storage;
    // What the login item names: never the test binary.
    std::string executable = "/opt/Quellbarrow.app/Contents/MacOS/Quellbarrow";
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ManualMainQueue> queue;
    std::shared_ptr<FakeFileAccessMonitor> monitor = std::make_shared<FakeFileAccessMonitor>();
    std::shared_ptr<FakeProcessInterception> interceptor = std::make_shared<FakeProcessInterception>();
    std::shared_ptr<FakeSessionEvents> session = std::make_shared<FakeSessionEvents>();
    std::shared_ptr<LocalizationManager> localization;
    // Fetches from the real update host when a check runs; never armed by a timer under tests.
    std::shared_ptr<AutoUpdateManager> updateManager;
    // Passes signals to this test's own children only.
    std::shared_ptr<test::GuardedSignalSender> sender = std::make_shared<test::GuardedSignalSender>();
    // A real queue, unlike the manual main queue, so its work proceeds without the test driving
    // it; settlePosture is the way to wait for it.
    std::shared_ptr<DispatchQueue> postureQueue =
        std::make_shared<DispatchQueue>("test.posture", DispatchQueue::QualityOfService::utility);
};

inline ProcessInfoRecord actor(int32_t pid, std::string name = "sqlite3", std::string path = "/usr/bin/sqlite3") {
    ProcessInfoRecord p;
    p.pid = pid;
    p.ppid = 1;
    p.uid = 1000;
    p.processName = std::move(name);
    p.executablePath = std::move(path);
    // Reads the field and not the parameter, which has just been moved from.
    p.arguments = {p.executablePath};
    return p;
}

// The defaults describe an allowed access by pid 500, so a test names just the fields it cares
// about.
struct EventSpec {
    int32_t pid = 500;
    std::string vaultID = "shell.ssh";
    std::string path = "/home/ada/.ssh/id_ed25519";
    AccessVerdict verdict = AccessVerdict::allowed;
    std::string layer = "VNode/libproc";
    Date timestamp;
    bool held = false;
    std::optional<std::string> note;
};

// The threat kind follows the verdict: allowed gives ownerAccess, anything else
// unauthorizedVaultAccess. The vault's label and category are fixed, so changing vaultID alone
// does not change them. Each event gets a random id, so two built from the same spec are still
// distinct.
inline AccessEvent event(const EventSpec& s) {
    return AccessEvent::make(Uuid::random(), s.timestamp, actor(s.pid), s.vaultID, "SSH Keys (.ssh)",
                             VaultCategory::shellCredential, s.path, std::nullopt, "reads", s.verdict,
                             s.verdict == AccessVerdict::allowed ? ThreatKind::ownerAccess
                                                                 : ThreatKind::unauthorizedVaultAccess,
                             "test", s.layer, s.held, s.note);
}

inline TrustRule rule(std::optional<int64_t> uses = std::nullopt, std::optional<Date> expires = std::nullopt,
                      std::optional<int32_t> pid = std::nullopt) {
    TrustRule r;
    r.id = Uuid::random();
    r.executablePath = "/usr/bin/sqlite3";
    r.processName = "sqlite3";
    // A fixed time, so nothing derived from it depends on when the test runs.
    r.createdAt = Date::fromReference(799000000.5);
    r.expiresAt = expires;
    r.remainingUses = uses;
    r.allowedPID = pid;
    return r;
}

inline mode_t permissionBits(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    // The mask drops the file type and keeps the permission, set-id and sticky bits: a regular
    // file's mode of 0100600 becomes 0600. stat follows links, so a link reports its target's
    // bits.
    return st.st_mode & 07777;
}

}  // namespace qb::testing
