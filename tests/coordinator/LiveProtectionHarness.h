#pragma once

#include <stdlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coordinator/ProtectionCoordinator.h"
#include "coordinator/UpdatableBuild.h"
#include "engine/CodeSignatureInspector.h"
#include "engine/FileAccessMonitor.h"
#include "engine/ProcessInspector.h"
#include "engine/ProcessInterceptor.h"
#include "support/ChildProcess.h"
#include "support/GuardedSignalSender.h"
#include "support/ProcessTableOverlay.h"
#include "support/TempHome.h"

namespace qb::testing {

// Both ends close with it; neither leaks into a child.
class Pipe {
public:
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        readEnd = fds[0];
        writeEnd = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void closeRead() {
        if (readEnd >= 0) ::close(readEnd);
        readEnd = -1;
    }
    void closeWrite() {
        if (writeEnd >= 0) ::close(writeEnd);
        writeEnd = -1;
    }
    // Everything until every writer has closed.
    std::string readAll() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(readEnd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        return text;
    }

    // Whether anything waits to be read (or every writer has closed).
    bool readable() const {
        pollfd p{readEnd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    int readEnd = -1;
    int writeEnd = -1;
};

// A pseudo-terminal, for a shell that reads from a terminal as a user's does. Closing it ends
// the shell's input.
class Terminal {
public:
    Terminal() {
        leader_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (leader_ < 0 || ::grantpt(leader_) != 0 || ::unlockpt(leader_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        const char* name = ::ptsname(leader_);
        follower_ = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (follower_ < 0) throw std::runtime_error("cannot open the terminal's follower");
    }
    ~Terminal() {
        ::close(follower_);
        ::close(leader_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    int follower() const { return follower_; }

private:
    int leader_ = -1;
    int follower_ = -1;
};

// The event source of these tests: the test tells it which real process touched which path, and
// it calls the coordinator's callbacks the way the engine's sources do, each report from a
// thread of its own. Nothing on the machine is watched.
class ScriptedEventSource final : public FileAccessMonitoring {
public:
    explicit ScriptedEventSource(ProcessInterceptor& interceptor) : interceptor_(interceptor) {}

    void start(const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory, FreezePredicate freeze,
               UnidentifiedOpenRule unidentified, DetectionHandler detection) override {
        std::lock_guard guard(lock_);
        ++starts;
        running_ = true;
        vaults_ = vaults;
        home_ = homeDirectory;
        freeze_ = std::move(freeze);
        unidentified_ = std::move(unidentified);
        detection_ = std::move(detection);
    }
    void updateVaults(const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory,
                      DetectionHandler detection) override {
        std::lock_guard guard(lock_);
        vaults_ = vaults;
        home_ = homeDirectory;
        detection_ = std::move(detection);
    }
    void stop(StopReport stopped) override {
        {
            std::lock_guard guard(lock_);
            ++stops;
            running_ = false;
        }
        if (stopped) stopped();
    }
    EndpointSecurityStatus endpointSecurityStatus() const override {
        std::lock_guard guard(lock_);
        return status;
    }
    EndpointSecurityBridge::Counters kernelAuthorizationCounters() const override {
        std::lock_guard guard(lock_);
        return counters_;
    }
    bool hasFullDiskAccess() const override { return true; }
    bool refreshFullDiskAccessStatus() override { return true; }
    void recordAllowedPathAccess(const std::string& path) override {
        std::lock_guard guard(lock_);
        allowedPaths.push_back(path);
    }

    void setCounters(const EndpointSecurityBridge::Counters& counters) {
        std::lock_guard guard(lock_);
        counters_ = counters;
    }
    bool isRunning() const {
        std::lock_guard guard(lock_);
        return running_;
    }

    // One report on an engine thread; the answer of the detection handler.
    bool report(const ProcessInfoRecord& actor, const std::string& path, const std::string& layer,
                bool fromKernelAuthorization = false, const std::optional<PayloadTargetMatch>& payload = std::nullopt,
                const std::string& operation = "reads", const std::optional<std::string>& openedByPath = std::nullopt) {
        DetectionHandler handler;
        {
            std::lock_guard guard(lock_);
            handler = detection_;
        }
        bool answer = true;
        std::thread engine([&] { answer = handler(actor, path, operation, layer, fromKernelAuthorization, payload, openedByPath); });
        engine.join();
        return answer;
    }

    bool askFreeze(int32_t pid, const std::string& executablePath, const std::string& processName,
                   const std::vector<std::string>& arguments, const std::vector<std::string>& targetedPaths) {
        FreezePredicate predicate;
        {
            std::lock_guard guard(lock_);
            predicate = freeze_;
        }
        bool answer = false;
        std::thread engine([&] { answer = predicate(pid, executablePath, processName, arguments, targetedPaths); });
        engine.join();
        return answer;
    }

    bool askUnidentifiedOpen(const std::string& path) {
        UnidentifiedOpenRule rule;
        {
            std::lock_guard guard(lock_);
            rule = unidentified_;
        }
        return rule(path);
    }

    // The exec road of the process-lifecycle source: freeze first when the predicate says so,
    // report the command line and each targeted path, and let the process go only when every
    // report allowed it.
    struct ExecOutcome {
        bool frozenBeforeInspection = false;
        std::vector<bool> answers;
        bool resumed = false;
    };
    ExecOutcome reportExec(const ProcessInfoRecord& actor, const std::vector<PayloadTargetMatch>& targets) {
        ExecOutcome outcome;
        std::vector<std::string> paths;
        for (const auto& t : targets) paths.push_back(t.matchedPath);
        if (askFreeze(actor.pid, actor.executablePath, actor.processName, actor.arguments, paths))
            outcome.frozenBeforeInspection = interceptor_.holdProcess(actor.pid, actor.processName,
                                                                      actor.executablePath) == InterceptOutcome::held();
        outcome.answers.push_back(report(actor, actor.executablePath, "CLI Guard", false, std::nullopt, "executes"));
        for (const auto& t : targets)
            outcome.answers.push_back(
                report(actor, t.matchedPath, "EVFILT_PROC/Exec", false, t, t.isScriptBodyMatch ? "scripts" : "reads"));
        const bool allAllowed =
            std::all_of(outcome.answers.begin(), outcome.answers.end(), [](bool answer) { return answer; });
        if (outcome.frozenBeforeInspection && allAllowed)
            outcome.resumed = interceptor_.resumeProcess(actor.pid) == InterceptOutcome::resumed();
        return outcome;
    }

    EndpointSecurityStatus status = EndpointSecurityStatus::rootPrivilegesRequired();
    int starts = 0;
    int stops = 0;
    std::vector<std::string> allowedPaths;

private:
    ProcessInterceptor& interceptor_;
    mutable std::mutex lock_;
    bool running_ = false;
    EndpointSecurityBridge::Counters counters_;
    std::vector<ProtectedVault> vaults_;
    std::string home_;
    FreezePredicate freeze_;
    UnidentifiedOpenRule unidentified_;
    DetectionHandler detection_;
};

// A coordinator in a temporary home whose monitoring is on, with the real interceptor behind the
// signal guard, the real process inspector, and the scripted event source. Only the children
// started here may be signalled; the overlay lists no other process to the interceptor.
class LiveProtectionHarness {
public:
    // `cat - FILE`: waits for its input to end, then prints the file and exits.
    struct CatChild {
        test::ChildProcess process;
        std::unique_ptr<Pipe> input;
        std::unique_ptr<Pipe> output;
        pid_t pid() const { return process.pid(); }
        // Ends its input; once it has exited, its wait status and what it printed.
        std::optional<std::pair<int, std::string>> finish(int timeoutMs = 3000) {
            input->closeWrite();
            const auto status = process.wait(timeoutMs);
            if (!status) return std::nullopt;
            return std::pair{*status, output->readAll()};
        }
    };

    LiveProtectionHarness() {
        table.limitListingTo({});
        coordinator = ProtectionCoordinator::make(options());
        settlePosture();
    }
    // A stop still under way lets the held processes go from the monitor's thread, through the
    // interceptor and the table this harness owns.
    ~LiveProtectionHarness() {
        if (coordinator && coordinator->isStoppingMonitoring()) (void)waitForStops();
    }

    // Stops monitoring and turns the main queue until the stop has reported back; false when it
    // did not within the timeout (as long as a stop that joins its threads on a loaded machine
    // may take).
    bool stopMonitoringAndWait(int timeoutMs = 60000) {
        coordinator->stopMonitoring();
        return waitForStops(timeoutMs);
    }
    bool waitForStops(int timeoutMs = 60000) {
        for (int waited = 0; waited < timeoutMs; waited += 2) {
            queue->drain();
            if (!coordinator->isStoppingMonitoring()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    CoordinatorOptions options() {
        CoordinatorOptions o;
        o.homeDirectory = home.path();
        o.storageDirectory = home.at(".local/share/Quellbarrow");
        o.monitor = source;
        o.interceptor = interceptor;
        o.mainQueue = queue;
        o.clock = clock;
        o.localization = localization;
        o.preferredLanguages = std::vector<std::string>{"en"};
        // The sender lives with the harness; the pointer does not own it.
        o.signalSender = std::shared_ptr<SignalSender>(std::shared_ptr<SignalSender>{}, &sender);
        o.systemAutostartDirectory = home.at("etc/xdg/autostart");
        o.systemSystemdUnitDirectory = home.at("etc/systemd/user");
        o.postureQueue = postureQueue;
        // A build that can update; a check runs only when a test asks for one.
        o.autoUpdateManager = std::make_shared<AutoUpdateManager>(std::nullopt, std::nullopt, home.at("updates"),
                                                                  std::nullopt, MainBundle{},
                                                                  test::updatablePublisherKeys());
        o.autoStartMonitoring = true;
        o.runningUnderTests = true;
        return o;
    }

    // Waits for every posture scan queued so far and runs the main-queue hops they posted.
    void settlePosture() {
        postureQueue->sync([] {});
        queue->drain();
    }

    // Starts the coordinator again on the real file-access monitor (over the given kernel client,
    // or the real one). Every part of it signals only through the guarded interceptor and sees
    // only this test's children; returns once the monitor has started and its status was copied.
    std::shared_ptr<FileAccessMonitor> restartWithRealMonitor(std::shared_ptr<EndpointSecurityBridge> bridge = nullptr) {
        auto monitor = startWithRealMonitor(std::move(bridge));
        monitor->waitForQueue();  // the monitor's queue has run its start
        queue->advance(0.5);                     // the coordinator's status copy after start
        return monitor;
    }
    // The same, returning as soon as the coordinator has asked the monitor to start.
    std::shared_ptr<FileAccessMonitor> startWithRealMonitor(std::shared_ptr<EndpointSecurityBridge> bridge = nullptr) {
        coordinator.reset();
        table.limitListingToDescendants();
        ProcessLifecycleMonitor::Services services{.interceptor = *interceptor, .table = table};
        auto monitor = FileAccessMonitor::make(
            {.interceptor = *interceptor,
             .table = table,
             .processInspector = &inspector,
             .bridge = std::move(bridge),
             .lifecycleMonitor = std::make_shared<ProcessLifecycleMonitor>(inspector, services),
             .runningUnderTests = true});
        auto o = options();
        o.monitor = monitor;
        coordinator = ProtectionCoordinator::make(o);
        settlePosture();
        return monitor;
    }

    std::string secretFile(const std::string& relative = ".ssh/id_ed25519", const std::string& content = "KEY\n") {
        return home.writeFile(relative, content);
    }

    CatChild startCat(const std::string& path) {
        auto input = std::make_unique<Pipe>();
        auto output = std::make_unique<Pipe>();
        auto process = spawn("/usr/bin/cat", {"cat", "-", path}, input->readEnd, output->writeEnd);
        input->closeRead();
        output->closeWrite();
        return CatChild{std::move(process), std::move(input), std::move(output)};
    }

    // `bash -c "exec 5<SECRET; exec qb_test_child read:5:MS"`: bash opens the secret and becomes
    // a program that reads it through the inherited descriptor MS later and prints it. Not waited
    // for (bash is already gone when its arguments could be read); every descendant of this test
    // is listed and may be signalled. Both programs' signatures are checked beforehand, as the
    // prewarm does for common programs.
    CatChild startCarriedDescriptorReader(const std::string& secret, int readAfterMs) {
        (void)signatures.inspect(std::filesystem::canonical(test::testChildPath()).string());
        (void)signatures.inspect(std::filesystem::canonical("/bin/bash").string());
        auto input = std::make_unique<Pipe>();
        auto output = std::make_unique<Pipe>();
        auto options = test::SpawnOptions::notWaiting();
        options.standardInput = input->readEnd;
        options.standardOutput = output->writeEnd;
        const std::string command = "exec 5<'" + secret + "'; exec '" + test::testChildPath() + "' read:5:" + std::to_string(readAfterMs);
        auto process = test::ChildProcess::spawn("/bin/bash", {"bash", "-c", command}, options);
        sender.allow(process.pid());
        input->closeRead();
        output->closeWrite();
        return CatChild{std::move(process), std::move(input), std::move(output)};
    }

    // Starts that reader (reading 400 ms after its exec) and checks that it is held for the
    // secret under the new program's name before it reads; empty when so, else what went wrong.
    std::string carriedDescriptorReaderIsHeldBeforeItReads(const std::string& secret) {
        auto reader = startCarriedDescriptorReader(secret, 400);
        const auto pending = waitForPendingOf(reader.pid());
        if (!pending) return "the new program was never held";
        if (pending->actor.processName != "qb_test_child") return "the log names " + pending->actor.processName;
        if (pending->touchedPath != secret) return "touched " + pending->touchedPath;
        if (!pending->vaultID.starts_with("custom.")) return "logged under " + pending->vaultID;
        if (!test::waitForState(reader.pid(), 'T')) return "the reader is not stopped";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (reader.output->readable()) return "the reader read before it was held";
        return "";
    }

    // Drains the main queue until a pending event of pid shows; absent after the timeout.
    std::optional<AccessEvent> waitForPendingOf(pid_t pid, int timeoutMs = 10000) {
        for (int waited = 0; waited < timeoutMs; waited += 5) {
            queue->drain();
            for (const auto& event : coordinator->pendingHeldEvents.get())
                if (event.actor.pid == pid) return event;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    // A custom vault of `secret` owned by bash, in place once the monitor watches it.
    void addBashOwnedVault(const std::shared_ptr<FileAccessMonitor>& monitor, const std::string& secret) {
        coordinator->addCustomVault("Token", secret, {"bash"});
        for (int i = 0; i < 1000; ++i) {
            const auto watched = monitor->watchedPrefixes();
            if (std::find(watched.begin(), watched.end(), secret) != watched.end()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        monitor->scanNow();  // the monitor's queue has run the change
    }

    // A child of this test, signals to which the guard lets through.
    test::ChildProcess spawn(const std::string& program, const std::vector<std::string>& argv, int input = -1,
                             int output = -1) {
        auto options = test::SpawnOptions::notWaiting();
        options.standardInput = input;
        options.standardOutput = output;
        auto child = test::ChildProcess::spawn(program, argv, options);
        sender.allow(child.pid());
        children.insert(child.pid());
        table.limitListingTo(children);
        // posix_spawn may return before the new program's arguments are in place.
        const std::string exe = std::filesystem::canonical(program).string();
        for (int i = 0; i < 1000; ++i) {
            if (ProcessInspector::executablePath(child.pid()) == exe &&
                ProcessInspector::argumentsOnly(child.pid()) == argv)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return child;
    }

    ProcessInfoRecord inspect(pid_t pid) {
        auto record = inspector.inspectProcess(pid);
        if (!record) throw std::runtime_error("cannot inspect " + std::to_string(pid));
        return *record;
    }

    // The one pending event, or a failed expectation.
    std::optional<AccessEvent> onlyPending() const {
        const auto& pending = coordinator->pendingHeldEvents.get();
        if (pending.size() != 1) return std::nullopt;
        return pending.front();
    }

    std::vector<test::GuardedSignalSender::Sent> signalsTo(pid_t pid) const {
        std::vector<test::GuardedSignalSender::Sent> out;
        for (const auto& s : sender.sent())
            if (s.pid == pid) out.push_back(s);
        return out;
    }

    test::TempHome home;
    test::GuardedSignalSender sender;
    test::ProcessTableOverlay table;
    std::shared_ptr<ProcessInterceptor> interceptor = std::make_shared<ProcessInterceptor>(sender, table);
    CodeSignatureInspector signatures;
    ProcessInspector inspector{signatures};
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>(clock);
    std::shared_ptr<ScriptedEventSource> source = std::make_shared<ScriptedEventSource>(*interceptor);
    std::shared_ptr<LocalizationManager> localization = LocalizationManager::make(AppLanguage::system, {"en"}, queue);
    std::shared_ptr<DispatchQueue> postureQueue =
        std::make_shared<DispatchQueue>("test.posture", DispatchQueue::QualityOfService::utility);
    std::set<pid_t> children;
    std::shared_ptr<ProtectionCoordinator> coordinator;
};

}  // namespace qb::testing
