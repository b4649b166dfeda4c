/*
 * Tests the file access monitor with a fake kernel client, so that no root is needed. The fake
 * bridge returns the status a test picks and keeps the monitor's callbacks, which the test then
 * calls in place of the kernel. Scans look at real child processes, for open vault files and for
 * credential tools on the command line, and the fixture records what the detection handler is
 * told. Start, stop and deliveries run on the monitor's queue, so a test drains it, or calls
 * scanNow, before it looks at the results.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "engine/FileAccessMonitor.h"
#include "engine/PolicyEngine.h"
#include "models/VaultCatalog.h"
#include "platform/ProcessExecutable.h"
#include "support/ChildProcess.h"
#include "support/ProcessTableOverlay.h"
#include "support/GuardedSignalSender.h"
#include "support/TempHome.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

// A kernel client that starts with a chosen status and marks nothing.
class FakeBridge final : public EndpointSecurityBridge {
public:
    explicit FakeBridge(EndpointSecurityStatus result) : result_(std::move(result)) {}
    EndpointSecurityStatus status() const override { return current_; }
    // Keeps the paths and callbacks so that a test can read the former and call the latter. The
    // outcome is the status given to the constructor, whatever the paths are, which is how one
    // machine can play both modes.
    EndpointSecurityStatus start(const std::vector<std::string>& paths, Handlers handlers) override {
        ++starts;
        marked = paths;
        handler = std::move(handlers.authOpen);
        unjudged = std::move(handlers.unjudgedOpen);
        execs = std::move(handlers.execs);
        execsOn = std::move(handlers.execsOn);
        current_ = result_;
        return current_;
    }
    // Reports success although nothing is marked; the list is kept so that marked holds the latest
    // one.
    bool updateMarkedPaths(const std::vector<std::string>& paths) override {
        marked = paths;
        return true;
    }
    void stop() override { current_ = EndpointSecurityStatus::disabled(); }

    // The monitor calls start on its queue, so the counter is atomic. The fields below are plain
    // and should be read after waitForQueue.
    std::atomic<int> starts{0};
    std::vector<std::string> marked;
    AuthOpenHandler handler;
    UnjudgedOpenHandler unjudged;
    ExecObserver execs;
    // Takes a piece of work and runs it where the monitor wants exec reports delivered;
    // deliverExecs goes through it.
    ExecDeliveryQueue execsOn;

private:
    EndpointSecurityStatus result_;
    // What status returns now, as opposed to result_, which start will set: disabled before the
    // start and again after a stop.
    EndpointSecurityStatus current_ = EndpointSecurityStatus::disabled();
};

// One call of the detection handler. The values are copied, because the handler receives
// references that need not outlive the call.
struct Report {
    pid_t pid;
    std::string path, operation, layer;
    bool hasMatch;
    ProcessInfoRecord actor;
};

class FileAccessMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        vaultFile = home.writeFile(".ssh/id_ed25519", "key");
        home.writeFile(".aws/credentials", "[default]");
    }
    // The handler writes to members of this fixture, so the monitor must be stopped and its queue
    // drained before they are destroyed.
    void TearDown() override {
        if (monitor) {
            monitor->stop({});
            monitor->waitForQueue();
        }
    }

    // Two vaults with three paths, in the order that the checks of marked paths expect. SetUp does
    // not create .s3cfg, so it stands for a vault path that is missing on disk.
    std::vector<ProtectedVault> vaults() const {
        ProtectedVault ssh;
        ssh.id = "shell.ssh";
        ssh.name = "SSH Keys (.ssh)";
        ssh.category = VaultCategory::shellCredential;
        ssh.monitoredPaths = {"~/.ssh"};
        // Copied for the category; the id and the paths are what set this vault apart, and the
        // name stays that of the first.
        ProtectedVault aws = ssh;
        aws.id = "shell.aws";
        aws.monitoredPaths = {"~/.aws", "~/.s3cfg"};
        return {ssh, aws};
    }

    // Every part that could signal goes through the guarded interceptor.
    // `scanned`: the table the scan reads, the system's when absent.
    FileAccessMonitor::Parts parts(EndpointSecurityStatus bridgeResult, const ProcessTable* scanned = nullptr) {
        bridge = std::make_shared<FakeBridge>(bridgeResult);
        ProcessLifecycleMonitor::Services services{.interceptor = interceptor, .table = table, .runsTimer = false};
        lifecycle = std::make_shared<ProcessLifecycleMonitor>(ProcessInspector::shared(), services);
        return {.interceptor = interceptor,
                .table = scanned ? *scanned : table,
                .bridge = bridge,
                .lifecycleMonitor = lifecycle,
                .runningUnderTests = true};
    }

    // Starts a monitor whose handler allows everything and notes each call. It returns after the
    // queue has run the start, so the bridge already holds the callbacks that a test wants to
    // call.
    void startMonitor(EndpointSecurityStatus bridgeResult, const ProcessTable* scanned = nullptr) {
        monitor = FileAccessMonitor::make(parts(bridgeResult, scanned));
        monitor->start(vaults(), home.path(), [](auto&&...) { return false; }, [](const std::string&) { return true; },
                       [this](const ProcessInfoRecord& actor, const std::string& path, const std::string& operation,
                              const std::string& layer, bool, const std::optional<PayloadTargetMatch>& match,
                              const std::optional<std::string>&) {
                           std::lock_guard guard(lock);
                           reports.push_back({actor.pid, path, operation, layer, match.has_value(), actor});
                           names[actor.pid] = actor.processName;
                           return true;
                       });
        monitor->waitForQueue();  // the start has run
    }

    // The lifecycle monitor reports the children's command lines too; a layer narrows the reports.
    std::vector<Report> reportsFor(pid_t pid, std::string_view layer = {}) {
        std::lock_guard guard(lock);
        std::vector<Report> out;
        for (const auto& r : reports)
            if (r.pid == pid && (layer.empty() || r.layer == layer)) out.push_back(r);
        return out;
    }

    // A copy of the helper program under a credential tool's name: it ignores its arguments.
    std::string toolCopy(const std::string& name) {
        const std::string path = home.at("bin/" + name);
        std::filesystem::create_directories(home.at("bin"));
        // copy_file without options fails on an existing target, and a program that a child is
        // running cannot be overwritten, so later requests for the same name use the first copy.
        if (!std::filesystem::exists(path)) std::filesystem::copy_file(test::testChildPath(), path);
        return path;
    }
    // Plays a report of the kernel client: pids that started a program, forked for new processes
    // that started none, and missed when reports were lost. The observer is called on the
    // monitor's delivery queue, possibly after this function has returned, so the lambda owns
    // copies of both the observer and the report.
    void deliverExecs(std::vector<pid_t> pids, bool missed = false, std::vector<pid_t> forked = {}) {
        const EndpointSecurityBridge::ExecReport report{.processes = std::move(pids), .forked = std::move(forked), .missed = missed};
        bridge->execsOn([observer = bridge->execs, report] { observer(report); });
    }

    test::TempHome home;
    std::string vaultFile;
    test::GuardedSignalSender sender;
    const ProcessTable& table = ProcessTable::system();
    ProcessInterceptor interceptorStorage{sender, table};
    ProcessInterceptor& interceptor = interceptorStorage;
    std::shared_ptr<FakeBridge> bridge;
    std::shared_ptr<ProcessLifecycleMonitor> lifecycle;
    // Members are destroyed from the last to the first. The monitor thus goes before the
    // interceptor, sender and home it was given, but after the lock and lists below, which is why
    // TearDown has to stop it.
    std::shared_ptr<FileAccessMonitor> monitor;
    std::mutex lock;
    std::vector<Report> reports;
    std::map<pid_t, std::string> names;
};

// The status of the kernel client decides whether the fallback runs. The second half builds a new
// monitor in the same fixture and expects the opposite.
TEST_F(FileAccessMonitorTest, FallbackStartsTheLifecycleMonitorAndKernelAuthorizationDoesNot) {
    startMonitor(EndpointSecurityStatus::rootPrivilegesRequired());
    EXPECT_EQ(monitor->endpointSecurityStatus(), EndpointSecurityStatus::rootPrivilegesRequired());
    EXPECT_TRUE(lifecycle->isRunning());
    // The paths come in the order of the vaults, with ~ replaced by the temporary home. .s3cfg is
    // marked although it does not exist.
    EXPECT_EQ(bridge->marked, (std::vector<std::string>{home.at(".ssh"), home.at(".aws"), home.at(".s3cfg")}));
    monitor->stop({});
    monitor->waitForQueue();
    EXPECT_EQ(monitor->endpointSecurityStatus(), EndpointSecurityStatus::disabled());
    EXPECT_FALSE(lifecycle->isRunning());
    EXPECT_EQ(monitor->watchedPrefixes().size(), 3u);  // kept after stop

    startMonitor(EndpointSecurityStatus::activeKernelAuth());
    EXPECT_FALSE(lifecycle->isRunning());
    EXPECT_EQ(monitor->endpointSecurityStatus(), EndpointSecurityStatus::activeKernelAuth());
}

// Two scans see the same file open in the same two processes. Each process must be reported once:
// the second scan adds nothing, and one reader does not hide the other.
TEST_F(FileAccessMonitorTest, AnOpenVaultFileIsReportedOnceWhileItStaysOpen) {
    startMonitor(EndpointSecurityStatus::rootPrivilegesRequired());
    auto reader = test::ChildProcess::helper({"open:" + vaultFile + ":1"});
    auto other = test::ChildProcess::helper({"open:" + vaultFile + ":1"});
    monitor->scanNow();
    monitor->scanNow();
    for (pid_t pid : {reader.pid(), other.pid()}) {
        const auto seen = reportsFor(pid, "VNode/libproc");
        ASSERT_EQ(seen.size(), 1u) << pid;
        EXPECT_EQ(seen[0].path, vaultFile);
        EXPECT_EQ(seen[0].operation, "reads");
        EXPECT_EQ(seen[0].layer, "VNode/libproc");
    }
}

// The middle scan meets the process while it is held. If that scan forgot what it had already
// reported, the still open file would look new after the resume and be reported a second time.
TEST_F(FileAccessMonitorTest, AHeldProcessIsNotReportedAgainAndKeepsItsKeys) {
    startMonitor(EndpointSecurityStatus::rootPrivilegesRequired());
    auto reader = test::ChildProcess::helper({"open:" + vaultFile + ":1"});
    monitor->scanNow();
    ASSERT_EQ(reportsFor(reader.pid(), "VNode/libproc").size(), 1u);
    // The guard has to know the child before the interceptor may send it a signal.
    sender.allow(reader.pid());
    ASSERT_EQ(interceptor.holdProcess(reader.pid(), "qb_test_child", test::testChildPath()), InterceptOutcome::held());
    monitor->scanNow();
    EXPECT_EQ(interceptor.resumeProcess(reader.pid()), InterceptOutcome::resumed());
    monitor->scanNow();
    EXPECT_EQ(reportsFor(reader.pid(), "VNode/libproc").size(), 1u);
}

TEST_F(FileAccessMonitorTest, TheCommandLineGuardReportsCredentialToolsOnceInBothModes) {
    const std::string ssh = home.at("bin/ssh");
    std::filesystem::create_directories(home.at("bin"));
    // A renamed sleep stays alive through both scans and is a credential tool by its name alone.
    std::filesystem::copy_file("/bin/sleep", ssh);
    for (auto status : {EndpointSecurityStatus::rootPrivilegesRequired(), EndpointSecurityStatus::activeKernelAuth()}) {
        startMonitor(status);
        auto tool = test::ChildProcess::spawn(ssh, {"ssh", "30"}, test::SpawnOptions::notWaiting());
        // Waits until the tool sleeps, so that the scan does not meet it halfway through its
        // start.
        ASSERT_TRUE(test::waitForState(tool.pid(), 'S'));
        auto reader = test::ChildProcess::helper({"open:" + vaultFile + ":1"});
        monitor->scanNow();
        monitor->scanNow();
        const auto seen = reportsFor(tool.pid(), "CLI Guard");
        // Without kernel authorization the exec road reports the command too, before or after the scan.
        const bool kernel = status.kind == EndpointSecurityStatus::Kind::activeKernelAuth;
        ASSERT_GE(seen.size(), 1u);
        EXPECT_LE(seen.size(), kernel ? 1u : 2u);
        EXPECT_EQ(seen[0].path, ssh);
        EXPECT_EQ(seen[0].operation, "executes");
        // With kernel authorization open files are read by the first scan only.
        EXPECT_EQ(reportsFor(reader.pid(), "VNode/libproc").size(), 1u);
        // This reader opens the file after the first scan. With kernel authorization the open
        // itself would be judged, so the scan leaves it out and the count is 0; without it the
        // scan has to report it, and the count is 1.
        auto later = test::ChildProcess::helper({"open:" + vaultFile + ":1"});
        monitor->scanNow();
        EXPECT_EQ(reportsFor(later.pid(), "VNode/libproc").size(), kernel ? 0u : 1u);
        monitor->stop({});
        monitor->waitForQueue();
        // The same fixture serves both modes, so the second one must begin with an empty list.
        reports.clear();
    }
}

// Without exec reports a pass after a few new pids looks at those, not at a listing of every
// process, and the guard judges the tool started among them.
TEST_F(FileAccessMonitorTest, WithoutReportsAPassReadsTheNewPidsInPlaceOfAListing) {
    test::ProcessTableOverlay scanned;
    scanned.passHandedOutPIDs();
    // The shortcut depends on knowing the last created pid. Where /proc cannot tell it, the
    // monitor has to list processes and there is nothing to test.
    if (!scanned.lastCreatedPID()) GTEST_SKIP() << "/proc is not of this process's PID namespace";
    startMonitor(EndpointSecurityStatus::activeKernelAuth(), &scanned);
    monitor->scanNow();
    // Taken after a first scan, which needs a listing to learn the existing processes. An equal
    // number at the end shows that the second scan found the tool without another one.
    const int listings = scanned.listings();
    EXPECT_GE(listings, 1);
    const std::string ssh = toolCopy("ssh");
    auto tool = test::ChildProcess::spawn(ssh, {"ssh"});
    monitor->scanNow();
    // The monitor reads the table until it is gone.
    monitor->stop({});
    monitor->waitForQueue();
    // scanned is a local variable and ends with this body, before TearDown would get to the
    // monitor.
    monitor.reset();
    EXPECT_EQ(scanned.listings(), listings);
    const auto seen = reportsFor(tool.pid(), "CLI Guard");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, ssh);
}

// Under exec reports each program a report names is judged, once; the periodic pass looks only at
// pids it has not seen. What the guard hands on is judged as the periodic guard's reports were.
TEST_F(FileAccessMonitorTest, UnderExecReportsTheCommandLineGuardRaisesEachFamilyOnce) {
    startMonitor(EndpointSecurityStatus::activeKernelAuth());
    auto quiet = test::ChildProcess::helper({});
    deliverExecs({quiet.pid()});  // reports come: the gate serves them
    // argv is what the child is started with and also what the report must carry; kind is what the
    // policy engine must conclude from it.
    struct Case {
        std::vector<std::string> argv;
        ThreatKind kind;
    };
    const std::vector<Case> cases = {
        {{"security", "find-generic-password", "-s", "Chrome Safe Storage", "-w"}, ThreatKind::keychainCLIDump},
        {{"secret-tool", "lookup", "application", "chromium"}, ThreatKind::keychainCLIDump},
        {{"kwallet-query", "-r", "Chromium Safe Storage", "kdewallet"}, ThreatKind::keychainCLIDump},
        {{"osascript", "-e", "display dialog \"Password:\" with hidden answer"}, ThreatKind::fakePasswordPrompt},
        {{"gpg", "--armor", "--export-secret-keys"}, ThreatKind::shellOrScriptSecretAccess},
        {{"gpg2", "--export-secret-subkeys"}, ThreatKind::shellOrScriptSecretAccess},
        {{"op", "read", "op://Private/github/token"}, ThreatKind::shellOrScriptSecretAccess},
        {{"ssh", "host"}, ThreatKind::hijackedOrTamperedApp},  // a copy outside the system folders
        {{"mdfind", "kMDItemFSName == id_ed25519"}, ThreatKind::heuristicDataLeak},
    };
    std::vector<test::ChildProcess> tools;
    for (const auto& c : cases) {
        tools.push_back(test::ChildProcess::spawn(toolCopy(c.argv[0]), c.argv));
        // The pid stands twice in one report, and a duplicate must not lead to a second judgement.
        deliverExecs({tools.back().pid(), tools.back().pid()});
    }
    // These passes must add nothing, as the exec reports have already made the pids known.
    monitor->scanNow();
    monitor->scanNow();
    const PolicyEngine engine;
    // Hides the fixture's vaults() on purpose of scope: the engine gets the whole catalog here and
    // not the two vaults that the monitor watches.
    const auto vaults = VaultCatalog::defaultVaults();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].argv[0]);
        const auto seen = reportsFor(tools[i].pid(), "CLI Guard");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].path, home.at("bin/" + cases[i].argv[0]));
        EXPECT_EQ(seen[0].operation, "executes");
        // The arguments must arrive complete and in order, because the policy engine below tells
        // most of these cases apart by them.
        EXPECT_EQ(seen[0].actor.arguments, cases[i].argv);
        // Feeds the reported actor to the engine, which shows that the guard hands on enough about
        // the process to settle the kind of threat.
        const auto decision = engine.evaluateCommandLineThreat(seen[0].actor, vaults, {}, VaultProtectionMode::armedHold,
                                                               Date::fromUnix(1.8e9), home.path());
        ASSERT_TRUE(decision);
        EXPECT_EQ(decision->threatKind, cases[i].kind);
    }
    // A process named by a report is looked at, but this helper is no credential tool, so nothing
    // is raised.
    EXPECT_TRUE(reportsFor(quiet.pid(), "CLI Guard").empty());
}

// A process the guard has seen that starts a guarded program later: found by its activity
// without exec reports (also when a thread other than its first starts it, while the first
// sleeps), by its report with them, and by the full pass that follows lost reports.
TEST_F(FileAccessMonitorTest, AKnownProcessStartingAGuardedProgramIsJudged) {
    const std::string gpg = toolCopy("gpg");
    startMonitor(EndpointSecurityStatus::activeKernelAuth());
    // A process waiting for a line on its standard input, and the write end of that pipe. Writing
    // the line is what makes it start gpg.
    struct Shell {
        test::ChildProcess process;
        int input;
    };
    auto shell = [&] {
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the other children started here. An inherited
        // write end would hold the pipe open after the test has closed its own.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        test::SpawnOptions options = test::SpawnOptions::notWaiting();
        options.standardInput = fds[0];
        // sh takes the gpg path as $0 and the option as "$@". After reading a line it replaces
        // itself through exec, so the program changes while the pid that the guard knows stays the
        // same.
        auto process = test::ChildProcess::spawn(
            "/bin/sh", {"sh", "-c", "read line; exec \"$0\" \"$@\" 3>/dev/null", gpg, "--export-secret-keys"}, options);
        ::close(fds[0]);
        return Shell{std::move(process), fds[1]};
    };
    // Returns once the process table shows the gpg copy as the executable, or fails after 300
    // tries of 10 ms, about three seconds. Without the wait a scan could still meet the shell. The
    // ASSERT leaves this lambda and not the test.
    auto runGpg = [&](Shell& s) {
        ASSERT_EQ(::write(s.input, "go\n", 3), 3);
        for (int i = 0; i < 300 && table.executablePath(s.process.pid()) != gpg; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(table.executablePath(s.process.pid()), gpg);
    };
    // As above, but the helper calls exec from a second thread. On Linux the new program still
    // runs under the pid of the process, and the other threads are gone.
    auto threadedShell = [&] {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        test::SpawnOptions options;
        options.standardInput = fds[0];
        auto process = test::ChildProcess::helper({"thread-exec:" + gpg}, options);
        ::close(fds[0]);
        return Shell{std::move(process), fds[1]};
    };
    auto noReports = shell(), reported = shell(), lost = shell(), threaded = threadedShell();
    // All four must be waiting for input before the first scan, so that it learns them under their
    // first program.
    for (const auto* s : {&noReports, &reported, &lost, &threaded}) ASSERT_TRUE(test::waitForState(s->process.pid(), 'S'));
    monitor->scanNow();  // all four known, as shells and a helper

    // No exec report has come so far, so the next pass has to notice by itself that two known pids
    // run another program.
    runGpg(noReports);
    runGpg(threaded);
    monitor->scanNow();
    EXPECT_EQ(reportsFor(noReports.process.pid(), "CLI Guard").size(), 1u);
    EXPECT_EQ(reportsFor(threaded.process.pid(), "CLI Guard").size(), 1u);

    auto quiet = test::ChildProcess::helper({});
    deliverExecs({quiet.pid()});  // from here on reports come
    monitor->scanNow();
    runGpg(reported);
    runGpg(lost);
    deliverExecs({reported.process.pid()});
    monitor->scanNow();
    EXPECT_EQ(reportsFor(reported.process.pid(), "CLI Guard").size(), 1u);
    EXPECT_TRUE(reportsFor(lost.process.pid(), "CLI Guard").empty());  // known, and no report named it

    // The report names nobody but says that some were lost, so the monitor cannot know whom it has
    // missed and must look at all processes again. The loop below expects one report for each of
    // the four: the lost one is found now, and the other three are not raised again.
    deliverExecs({}, true);
    monitor->scanNow();
    monitor->scanNow();
    for (const auto* s : {&noReports, &reported, &lost, &threaded})
        EXPECT_EQ(reportsFor(s->process.pid(), "CLI Guard").size(), 1u) << s->process.pid();
    // The write ends stay open until here. At the end of its input a shell's read returns, and the
    // shell would go on to its exec without waiting for runGpg.
    for (auto* s : {&noReports, &reported, &lost, &threaded}) ::close(s->input);
}

// While reports come a pass lists no processes: a new process that started no program (a fork,
// as `ssh -f` leaves running) is looked at by the next pass once a fork report names it, and
// its exec report, coming after that pass judged it, judges it no second time.
TEST_F(FileAccessMonitorTest, UnderReportsANewProcessIsFoundByItsForkReport) {
    startMonitor(EndpointSecurityStatus::activeKernelAuth());
    auto quiet = test::ChildProcess::helper({});
    deliverExecs({quiet.pid()});  // from here on reports come
    monitor->scanNow();
    // Both processes are started in the same way, and one of them is named in a fork report. That
    // the other stays unseen shows that the pass makes no listing of its own.
    auto unnamed = test::ChildProcess::spawn(toolCopy("ssh"), {"ssh", "-f", "host"});
    auto forked = test::ChildProcess::spawn(toolCopy("ssh"), {"ssh", "-f", "host"});
    deliverExecs({}, false, {forked.pid()});
    monitor->scanNow();
    EXPECT_EQ(reportsFor(forked.pid(), "CLI Guard").size(), 1u);
    EXPECT_TRUE(reportsFor(unnamed.pid(), "CLI Guard").empty()) << "named by no report";
    deliverExecs({forked.pid()});
    monitor->scanNow();
    EXPECT_EQ(reportsFor(forked.pid(), "CLI Guard").size(), 1u);
}

// A kernel client whose start holds the monitor's queue until the test lets it go.
class StallingBridge final : public EndpointSecurityBridge {
public:
    EndpointSecurityStatus start(const std::vector<std::string>&, Handlers) override {
        // Set before the wait, so a true value tells the test that the monitor's queue is now
        // held.
        entered = true;
        released.wait();
        return EndpointSecurityStatus::rootPrivilegesRequired();
    }
    std::atomic<bool> entered{false};
    std::promise<void> release;
    // Must be declared after release, because its initialiser takes the future from that promise.
    std::shared_future<void> released = release.get_future().share();
};

// A monitor whose start holds its queue in the kernel client's start until the test lets it go.
class StalledMonitorTest : public FileAccessMonitorTest {
protected:
    // Returns with the monitor's queue blocked, or after about five seconds (500 tries of 10 ms)
    // if start was not reached, so callers check entered first. The caller must set release once,
    // or TearDown waits for the queue without end; a second set_value would throw. The fixture's
    // bridge member still points to the unused fake.
    std::shared_ptr<StallingBridge> startStalled() {
        auto stalling = std::make_shared<StallingBridge>();
        auto built = parts(EndpointSecurityStatus::rootPrivilegesRequired());
        built.bridge = stalling;
        monitor = FileAccessMonitor::make(built);
        monitor->start(vaults(), home.path(), {}, {}, [](auto&&...) { return true; });
        for (int i = 0; i < 500 && !stalling->entered; ++i) std::this_thread::sleep_for(10ms);
        return stalling;
    }
};

TEST_F(StalledMonitorTest, AProbeAnswersWhileTheMonitorsQueueIsBusy) {
    const auto stalling = startStalled();
    ASSERT_TRUE(stalling->entered);

    // Runs on a thread of its own, so the test can stop waiting after two seconds. A probe that
    // needed the queue would wait for the release below, which this very test has yet to give.
    auto probe = std::async(std::launch::async, [&] { return monitor->refreshFullDiskAccessStatus(); });
    const bool answered = probe.wait_for(2s) == std::future_status::ready;
    // Comes before the checks, so the queue and the probe can finish even when the expectation
    // fails.
    stalling->release.set_value();
    EXPECT_TRUE(answered) << "the caller waited for the queue";
    EXPECT_TRUE(probe.get()) << "a home other than the real one counts as accessible";
}

TEST_F(StalledMonitorTest, AStopReturnsAtOnceAndReportsFromTheQueueOnceItsSourcesHaveStopped) {
    const auto stalling = startStalled();
    ASSERT_TRUE(stalling->entered);

    std::promise<std::pair<bool, bool>> reported;  // (on the caller's thread, lifecycle still running)
    const auto caller = std::this_thread::get_id();
    // Queued behind the stalled start, so this call has to return while the queue is still
    // blocked. The callback notes its thread and the lifecycle state at the moment it runs, as a
    // look afterwards could not tell whether the sources had stopped by then.
    monitor->stop([&] { reported.set_value({std::this_thread::get_id() == caller, lifecycle->isRunning()}); });
    auto report = reported.get_future();
    // A timeout is the right result here: the start still holds the queue. A callback made inside
    // stop would already have filled the promise.
    EXPECT_EQ(report.wait_for(100ms), std::future_status::timeout) << "reported before the queue got to the stop";
    stalling->release.set_value();
    ASSERT_EQ(report.wait_for(10s), std::future_status::ready);
    const auto [onCaller, stillRunning] = report.get();
    EXPECT_FALSE(onCaller);
    EXPECT_FALSE(stillRunning) << "the start queued first ran, then the stop ended it";
    EXPECT_FALSE(monitor->isRunning());
    EXPECT_EQ(monitor->endpointSecurityStatus(), EndpointSecurityStatus::disabled());
}

TEST_F(FileAccessMonitorTest, AtMostSixtyFourFileWatchers) {
    std::vector<ProtectedVault> many = vaults();
    // 65 files exceed the limit of 64 by themselves, whatever the other vault paths add. The
    // surplus is left without a watcher, and the start still has to go through.
    for (int i = 0; i < 65; ++i) many[1].monitoredPaths.push_back(home.writeFile("many/f" + std::to_string(i)));
    monitor = FileAccessMonitor::make(parts(EndpointSecurityStatus::activeKernelAuth()));
    monitor->start(many, home.path(), {}, {}, [](auto&&...) { return true; });
    monitor->waitForQueue();
    EXPECT_EQ(monitor->fileWatcherCount(), FileAccessMonitor::kMaxFileWatchers);
}

TEST_F(FileAccessMonitorTest, ChangesBringAnEarlyScanForward) {
    startMonitor(EndpointSecurityStatus::activeKernelAuth());
    // Right after a scan begins the next timed one is 900 ms away: a scan sooner than that is the
    // early one. A loaded machine can delay any one attempt past that, so a few are allowed; without
    // early scans every attempt waits for the timer.
    const auto nextScan = [&](uint64_t after, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (monitor->scanCount() == after && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return monitor->scanCount() != after;
    };
    bool early = false;
    for (int attempt = 0; attempt < 5 && !early; ++attempt) {
        // Lets a scan begin first, so that the time measured below runs from a known point of the
        // timer.
        ASSERT_TRUE(nextScan(monitor->scanCount(), 10s));
        const auto scanned = std::chrono::steady_clock::now();
        const uint64_t before = monitor->scanCount();
        // Rewriting a watched file many times makes it likely that a change falls between two
        // scans and is noticed.
        for (int i = 0; i < 100; ++i) home.writeFile(".ssh/id_ed25519", "k" + std::to_string(i));
        ASSERT_TRUE(nextScan(before, 10s));
        // 850 ms lies below the timer's 900 ms. A scan 200 ms after the last one must be an early
        // one, while one after 900 ms may be the timer's and does not count.
        early = std::chrono::steady_clock::now() - scanned < 850ms;
    }
    EXPECT_TRUE(early) << "every scan came with the timer, none early";
}

TEST_F(FileAccessMonitorTest, ASubstituteHomeWatchesOnlyItsOwnPaths) {
    EXPECT_TRUE(FileAccessMonitor::probeFullDiskAccess(home.path(), "/home/somebody-else"));
    std::vector<ProtectedVault> list = vaults();
    // An absolute path outside the temporary home. It must be missing from the prefixes checked at
    // the end, or a test run would watch the real system.
    list[1].monitoredPaths.push_back("/etc/outside-the-home");
    auto substitute = parts(EndpointSecurityStatus::activeKernelAuth());
    // Names another folder as the real home, which makes the temporary one a substitute.
    substitute.realHomeDirectory = "/home/somebody-else";
    monitor = FileAccessMonitor::make(substitute);
    monitor->start(list, home.path(), {}, {}, [](auto&&...) { return true; });
    monitor->waitForQueue();
    EXPECT_TRUE(monitor->refreshFullDiskAccessStatus());
    EXPECT_EQ(monitor->watchedPrefixes(), (std::vector<std::string>{home.at(".ssh"), home.at(".aws"), home.at(".s3cfg")}));
}

TEST_F(FileAccessMonitorTest, KernelOpensOutsideTheVaultsAreNotInspectedAndUnidentifiedOnesFollowTheRule) {
    startMonitor(EndpointSecurityStatus::activeKernelAuth());
    EndpointSecurityBridge::AuthOpenEvent outside;
    // The test's own pid is a real process that could be inspected, so a missing report is due to
    // the path, which belongs to no vault.
    outside.pid = ::getpid();
    outside.path = "/etc/hostname";
    EXPECT_TRUE(bridge->handler(outside).allow);
    // Carries a pid and a vault path but neither an opener nor an identification, so there is no
    // process that the open could be tied to.
    EndpointSecurityBridge::AuthOpenEvent unidentified;
    unidentified.pid = 4242;
    unidentified.path = vaultFile;
    EXPECT_TRUE(bridge->handler(unidentified).allow);  // the test's rule allows
    EXPECT_TRUE(reports.empty());
}

// What the gate identified of an opener goes with its open; the allowed opener is an owner only
// of the vault that names it, which lets its executable through at the budget.
TEST_F(FileAccessMonitorTest, AnAllowedOpenerIsAnOwnerOnlyOfTheVaultThatNamesIt) {
    std::vector<ProtectedVault> list = vaults();
    // The first vault names sleep and the second does not. One opener is therefore an owner for
    // the key file and a stranger to the AWS file, although the handler allows both opens.
    list[0].ownerMatcher.allowedExecutableNames = {"sleep"};
    monitor = FileAccessMonitor::make(parts(EndpointSecurityStatus::activeKernelAuth()));
    monitor->start(list, home.path(), {}, {}, [](auto&&...) { return true; });
    monitor->waitForQueue();
    auto sleeper = test::ChildProcess::spawn("/usr/bin/sleep", {"sleep", "30"}, test::SpawnOptions::notWaiting());
    const pid_t pid = sleeper.pid();
    // The details below are read after the exec, as it replaces the executable and the command
    // name. Values taken earlier would describe the program before it.
    for (int i = 0; i < 500 && executableLinkOf(pid) != "/usr/bin/sleep"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto stat = table.statInfo(pid);
    const auto exe = executableStatus(pid);
    ASSERT_TRUE(stat && exe);

    EndpointSecurityBridge::AuthOpenEvent event;
    event.pid = pid;
    // A pid can be given to a new process later. The start time and the process handle tie the
    // event to this one.
    event.opener = AuditToken{pid, stat->startTime, adoptProcessHandle(pidfdOpen(pid))};
    // The executable's device and inode are part of the key, so the same process has another key
    // once it runs a different file.
    event.process = EndpointSecurityBridge::ProcessKey{.pid = pid,
                                                       .startTime = stat->startTime,
                                                       .serial = 0,
                                                       .executableDevice = exe->st_dev,
                                                       .executableInode = exe->st_ino};
    event.identified = IdentifiedProcess{.executablePath = "/usr/bin/sleep",
                                         .ppid = stat->ppid,
                                         .uid = ::geteuid(),
                                         .comm = stat->comm,
                                         .executable = InodeStamp::of(*exe)};
    const std::string awsFile = home.at(".aws/credentials");
    for (const auto& [path, owner] : {std::pair{vaultFile, true}, std::pair{awsFile, false}}) {
        // Nothing but the path changes between the two rounds, so a different owner answer can
        // come from the vault alone.
        event.path = path;
        const auto judgement = bridge->handler(event);
        EXPECT_TRUE(judgement.allow) << path;
        EXPECT_EQ(judgement.owner, owner) << path;
    }
}

// An opener gone before its budget answer is logged is still named: by what its open and its
// early identification told, each answer under its own layer.
TEST_F(FileAccessMonitorTest, ABudgetAnswerForAnOpenerThatExitedIsReportedByWhatWasKnownOfIt) {
    startMonitor(EndpointSecurityStatus::activeKernelAuth());
    auto gone = test::ChildProcess::helper({});
    const pid_t pid = gone.pid();
    // The child ends before any answer is reported, so its details have to come from the event.
    gone.kill();
    EndpointSecurityBridge::AuthOpenEvent event;
    event.pid = pid;
    // The helper is not cat. If the report says "cat", the name can have come from this
    // identification and not from a look at the process.
    event.identified = IdentifiedProcess{.executablePath = "/usr/bin/cat",
                                         .ppid = ::getpid(),
                                         .uid = ::geteuid(),
                                         .comm = "cat",
                                         .executable = {}};
    event.path = vaultFile;
    event.markedPath = vaultFile;
    event.markedRoot = home.at(".ssh");
    using Answer = EndpointSecurityBridge::BudgetAnswer;
    // Three answers for the same pid and path must give three reports in this order. They differ
    // in the layer, so none may be dropped as a repeat of another.
    bridge->unjudged(event, Answer::refused);
    bridge->unjudged(event, Answer::allowedAsOwner);
    bridge->unjudged(event, Answer::allowedByLastDecision);
    const auto seen = reportsFor(pid);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].layer, kKernelBudgetRefusedLayer);
    EXPECT_EQ(seen[1].layer, kKernelBudgetOwnerLayer);
    EXPECT_EQ(seen[2].layer, kKernelBudgetLayer);
    for (const auto& r : seen) EXPECT_EQ(r.path, vaultFile);
    // Taken after reportsFor has returned, since that function locks the same mutex and a
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard guard(lock);
    EXPECT_EQ(names.at(pid), "cat");
}

}  // namespace
}  // namespace qb
