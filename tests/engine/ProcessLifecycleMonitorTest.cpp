// The lifecycle monitor fed by a fake event source on a virtual clock: inspection, freezing,
// deduplication, the ring, the timer's arithmetic, the vault configuration and stopping.
#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>

#include "engine/PolicyEngine.h"
#include "engine/LifecycleMonitorFixture.h"

namespace qb {
namespace {

using test::ChildProcess;
using test::SpawnOptions;
using Sent = test::GuardedSignalSender::Sent;

class LifecycleMonitorTest : public test::LifecycleMonitorFixture {};

// One row of the freeze table: what the predicate and the two kinds of report answer, and what
// must then be true of the process.
struct FreezeCase {
    const char* name;
    std::optional<bool> freezeAnswer;  // absent: no predicate
    // The answer to the report about the command line, which carries no target.
    bool commandLineAnswer;
    // The answer to the report about a targeted path.
    bool targetAnswer;
    // Whether the process must already be in state T when a report arrives, so that it cannot run
    // on while the answer is worked out.
    bool frozenWhileReported;
    bool heldAfterwards;
};

TEST_F(LifecycleMonitorTest, FreezesBeforeReportingAndResumesOnlyWhenEveryReportAllows) {
    const FreezeCase cases[] = {
        {"all allowed", true, true, true, true, false},
        {"target refused", true, true, false, true, true},
        {"command line refused", true, false, true, true, true},
        {"predicate says no", false, false, false, false, false},
        {"no predicate", std::nullopt, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The run of the previous case is dropped before its records are cleared, so that it
        // cannot add to them afterwards.
        drop();
        {
            // Reports and questions are recorded from the monitor's callbacks, which can run on
            // another thread, so the lock is needed to touch them here.
            std::lock_guard guard(lock);
            reports.clear();
            questions.clear();
        }
        // Captures the current row by reference, so it must be replaced before the next row is
        // used; the loop does so on every pass.
        answer = [&c](const ProcessInfoRecord&, const std::optional<PayloadTargetMatch>& match) {
            return match ? c.targetAnswer : c.commandLineAnswer;
        };
        start(c.freezeAnswer);
        auto reader = startReader();
        // The sender's list grows over all rows. The old length marks where this row's signals
        // begin.
        const size_t signalsBefore = sender.sent().size();
        inspect(reader.pid());

        const auto asked = questionsFor(reader.pid());
        if (c.freezeAnswer) {
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].processName, "qb_test_child");
            EXPECT_EQ(asked[0].targetedPaths, std::vector<std::string>{secret});
        } else {
            EXPECT_TRUE(asked.empty());
        }
        // The command line first, then every target, also after a refusal.
        const auto made = reportsFor(reader.pid());
        ASSERT_EQ(made.size(), 2u);
        EXPECT_FALSE(made[0].target);
        EXPECT_EQ(made[1].target, secret);
        for (const auto& report : made) EXPECT_EQ(report.stateAtReport == 'T', c.frozenWhileReported);

        // A single copy, so that both iterators below belong to the same vector.
        const auto all = sender.sent();
        const auto sent = std::vector<Sent>(all.begin() + static_cast<long>(signalsBefore), all.end());
        // One refusal is enough to keep the hold. With the command line refused and the target
        // allowed, the list is a lone SIGSTOP; with both allowed, a SIGCONT follows.
        if (c.heldAfterwards) {
            EXPECT_TRUE(test::waitForState(reader.pid(), 'T'));
            EXPECT_TRUE(interceptor.currentlyHeldPIDs().count(reader.pid()));
            EXPECT_EQ(sent, (std::vector<Sent>{{reader.pid(), SIGSTOP}}));
            interceptor.resumeProcess(reader.pid());
        } else if (c.frozenWhileReported) {
            EXPECT_TRUE(test::waitForState(reader.pid(), 'T', true));
            EXPECT_EQ(sent, (std::vector<Sent>{{reader.pid(), SIGSTOP}, {reader.pid(), SIGCONT}}));
        } else {
            // Without a freeze there is nothing to keep: both reports answer false in these rows
            // and still no signal is sent.
            EXPECT_TRUE(sent.empty());
        }
    }
}

TEST_F(LifecycleMonitorTest, ProcessThatCannotBeSnapshotIsResumedUnreported) {
    start(true);
    auto reader = startReader();
    // Hides the process from the inspector's table only. The interceptor reads another table, so
    // the hold works and the snapshot taken after it fails.
    inspectorTable.hide(reader.pid());
    inspect(reader.pid());
    EXPECT_EQ(questionsFor(reader.pid()).size(), 1u);
    EXPECT_TRUE(reportsFor(reader.pid()).empty());
    // A process that cannot be described cannot be judged, so the freeze is undone and the process
    // is not left stopped without a report.
    EXPECT_EQ(sender.sent(), (std::vector<Sent>{{reader.pid(), SIGSTOP}, {reader.pid(), SIGCONT}}));
    EXPECT_TRUE(test::waitForState(reader.pid(), 'T', true));
}

TEST_F(LifecycleMonitorTest, HeldProcessIsNotInspectedAgain) {
    start(true);
    auto reader = startReader();
    // The hold is made directly on the interceptor, so the monitor has to learn of it from there
    // and not from its own earlier work.
    ASSERT_EQ(interceptor.holdProcess(reader.pid(), "qb_test_child", std::nullopt), InterceptOutcome::held());
    inspect(reader.pid());
    source->postFork(reader.pid());
    // The checks below expect nothing to have happened. They would pass too early if the events
    // were still waiting.
    ASSERT_TRUE(source->waitUntilHandled());
    EXPECT_TRUE(questionsFor(reader.pid()).empty());
    EXPECT_TRUE(reportsFor(reader.pid()).empty());
    interceptor.resumeProcess(reader.pid());
}

TEST_F(LifecycleMonitorTest, CandidateNamesAreOfferedWithoutTargetsOtherCommandsAreNot) {
    // A program named in capitals is still a candidate: names are compared in lower case.
    const std::string bin = home.makeFolder("bin");
    // A copy of sleep under another name: the name makes it a candidate, while the program itself
    // just waits for 30 seconds.
    std::filesystem::copy_file("/bin/sleep", bin + "/PYTHON3");
    std::filesystem::permissions(bin + "/PYTHON3", std::filesystem::perms::owner_all);
    // The predicate answers no, so its questions are recorded and nothing is frozen.
    start(false);
    auto python = ChildProcess::spawn(bin + "/PYTHON3", {"PYTHON3", "30"}, SpawnOptions::notWaiting());
    auto shell = startShell();
    auto plain = ChildProcess::helper({});
    for (pid_t pid : {python.pid(), shell.pid(), plain.pid()}) inspect(pid);

    const auto pythonAsked = questionsFor(python.pid());
    ASSERT_EQ(pythonAsked.size(), 1u);
    EXPECT_EQ(pythonAsked[0].processName, "PYTHON3");
    EXPECT_TRUE(pythonAsked[0].targetedPaths.empty());
    ASSERT_EQ(questionsFor(shell.pid()).size(), 1u);
    EXPECT_EQ(questionsFor(shell.pid())[0].processName, "bash");
    EXPECT_TRUE(questionsFor(plain.pid()).empty());
    // Offered or not, each is reported.
    for (pid_t pid : {python.pid(), shell.pid(), plain.pid()}) EXPECT_EQ(reportsFor(pid).size(), 1u);
}

// Repeats are recognised by pid and command together: first and second run the same command, and
// each gets its own report.
TEST_F(LifecycleMonitorTest, SameCommandOfTheSamePidIsInspectedOnceInThreeSeconds) {
    start(std::nullopt);
    auto first = ChildProcess::helper({"chdir:/"});
    auto second = ChildProcess::helper({"chdir:/"});
    // No arguments to compare: never deduplicated. (Without an environment too, as the
    // argument block's reader would take its first string for an argument.)
    auto options = SpawnOptions::withEnvironment({});
    options.waitForReady = false;
    auto bare = ChildProcess::spawn(test::testChildPath(), {}, options);
    // The spawn did not wait for this child to be ready, so its sleeping state is taken as the
    // sign that it has started.
    ASSERT_TRUE(test::waitForState(bare.pid(), 'S'));

    inspect(first.pid());
    inspect(first.pid());
    // At 2.9 seconds the command is still inside the window and adds no report.
    clock.advance(2.9);
    inspect(first.pid());
    EXPECT_EQ(reportsFor(first.pid()).size(), 1u);
    inspect(second.pid());
    EXPECT_EQ(reportsFor(second.pid()).size(), 1u);
    // Now 3.1 seconds have passed since the first inspection but just 0.2 since the last repeat. A
    // second report shows that repeats do not extend the window.
    clock.advance(0.2);
    inspect(first.pid());
    EXPECT_EQ(reportsFor(first.pid()).size(), 2u);

    inspect(bare.pid());
    inspect(bare.pid());
    EXPECT_EQ(reportsFor(bare.pid()).size(), 2u);
}

TEST_F(LifecycleMonitorTest, RingKeepsTheNewest64AndPruningDropsEntriesOlderThanFourSeconds) {
    start(std::nullopt);
    std::vector<ChildProcess> children;
    // One more than the ring holds, so the last entry has to push out the oldest.
    for (int i = 0; i < 65; ++i) children.push_back(ChildProcess::helper({}));
    for (const auto& child : children) source->postExec(child.pid());
    ASSERT_TRUE(source->waitUntilHandled());
    EXPECT_EQ(monitor->recentExecCount(), 64u);

    // At 3.9 seconds the entries are under the limit of four, so the first pruning leaves all 64.
    clock.advance(3.9);
    monitor->runTimerTick();  // tick 1 prunes
    EXPECT_EQ(monitor->recentExecCount(), 64u);
    clock.advance(0.2);
    // The entries are now 4.1 seconds old. The loop runs on to tick 4 because pruning is not
    // expected on every tick, and tick 4 is the next in the one-in-three rhythm that starts at
    // tick 1.
    for (int tick = 2; tick <= 4; ++tick) monitor->runTimerTick();
    EXPECT_EQ(monitor->recentExecCount(), 0u);
}

TEST_F(LifecycleMonitorTest, EveryTickResynchronisesEveryThirdPollsFromTheFirst) {
    start(std::nullopt);
    auto shell = startShell();
    std::vector<int> reportedTicks;
    for (int tick = 1; tick <= 10; ++tick) {
        pushAtime(secret, 10);
        clock.advance(3.1);  // past the handled window each time
        monitor->runTimerTick();
        // Taking the reports also empties them, so what is found here belongs to this tick.
        if (!takeAtimeReports().empty()) reportedTicks.push_back(tick);
    }
    // Ticks 1, 4, 7 and 10 are those that leave 1 when divided by 3. Resynchronising has no such
    // gap and happens on all ten.
    EXPECT_EQ(reportedTicks, (std::vector<int>{1, 4, 7, 10}));
    EXPECT_EQ(source->resynchronizedTicks(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    // A stopped monitor's ticks do nothing.
    monitor->stop();
    pushAtime(secret, 10);
    monitor->runTimerTick();
    EXPECT_TRUE(takeAtimeReports().empty());
    // Still the ten from before the stop: the extra tick did not resynchronise either.
    EXPECT_EQ(source->resynchronizedTicks().size(), 10u);
}

TEST_F(LifecycleMonitorTest, VaultConfigurationBuildsPrefixesInsideTheGivenHome) {
    // A listening socket in the temporary home, kept open for the whole test, so that agent socket
    // discovery has something real to find.
    auto gpgSocket = std::make_unique<test::LocalListener>(home.makeFolder(".gnupg") + "/S.gpg-agent.ssh");
    const std::string outside = "/var/lib/qb-not-in-this-home";
    std::vector<ProtectedVault> vaults = {
        makeVault("browser.test", VaultCategory::browser, {"~/browser", home.at("vault")}),
        makeVault("custom.off", VaultCategory::custom, {"~/off"}, VaultProtectionMode::disabled),
        makeVault("custom.outside", VaultCategory::custom, {outside, "~/vault/"}),
        makeVault("shell.ssh", VaultCategory::shellCredential, {"~/.ssh"}, VaultProtectionMode::disabled),
    };
    make().updateVaults(vaults, home.path());
    // Two prefixes remain of six paths. The disabled vaults give none, the path outside the home
    // is dropped, and "~/vault/" becomes the same prefix as the vault path already listed.
    EXPECT_EQ(monitor->watchedPrefixes(), (std::vector<std::string>{home.at("browser"), home.at("vault")}));

    // Index 3 is the shell credential vault. Watching it brings in its own folder and also the
    // agent's socket.
    vaults[3].mode = VaultProtectionMode::watchOnly;
    monitor->updateVaults(vaults, home.path());
    EXPECT_EQ(monitor->watchedPrefixes(), (std::vector<std::string>{home.at("browser"), home.at("vault"),
                                                                    home.at(".ssh"), gpgSocket->path()}));
    monitor->addWatchedSocketPaths({gpgSocket->path(), "/run/user/agent.sock"});
    EXPECT_EQ(monitor->watchedPrefixes().back(), "/run/user/agent.sock");
    // Four prefixes were there and two paths were added, but the gpg socket was already among
    // them, so the total is five.
    EXPECT_EQ(monitor->watchedPrefixes().size(), 5u);
}

TEST_F(LifecycleMonitorTest, AgentSocketDiscoveryRunsOutsideTheStateLock) {
    // Declared outside the callback because the future of std::async waits for its task when
    // destroyed. As a local it would block discovery for good if the lock were held, and the test
    // would hang where it should fail.
    std::future<size_t> probe;
    // Starts as false, so the test also fails if discovery never calls the callback.
    bool lockWasFree = false;
    SSHAgentSocketRegistry registry(ProcessTable::system(), [&] {
        // Anything that takes the monitor's state lock must get through while discovery runs.
        probe = std::async(std::launch::async, [&] { return monitor->watchedPrefixes().size(); });
        // The time limit turns a held lock into a failed check.
        lockWasFree = probe.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        return SSHAgentSocketRegistry::currentEnvironment();
    });
    auto s = services();
    make({.interceptor = interceptor, .table = table, .agentSockets = registry, .clock = clock,
          .makeEventSource = s.makeEventSource, .runsTimer = false});
    monitor->updateVaults({makeVault("shell.ssh", VaultCategory::shellCredential, {"~/.ssh"})}, home.path());
    EXPECT_TRUE(lockWasFree);
}

TEST_F(LifecycleMonitorTest, StopWhileThePredicateRunsFreezesNothing) {
    std::atomic<bool> asked{false};
    make();
    // Started by hand because the predicate has to block until the monitor stops, which a fixed
    // yes or no cannot do.
    monitor->start(
        defaultVaults(), home.path(),
        [&](int32_t, const std::string&, const std::string&, const std::vector<std::string>&,
            const std::vector<std::string>&) {
            // Tells the test that the predicate has been entered. It then waits for the stop and
            // answers yes, so the wish to freeze arrives when the run is already over.
            asked = true;
            while (monitor->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return true;
        },
        [&](const ProcessInfoRecord& actor, const std::optional<PayloadTargetMatch>&) {
            std::lock_guard guard(lock);
            // The state is not looked up here and '?' fills its place; the test counts the reports
            // by pid.
            reports.push_back({actor.pid, std::nullopt, '?', actor.processName});
            return true;
        },
        {});
    auto reader = startReader();
    source->postExec(reader.pid());
    // Stopping earlier could end the run before the predicate was called, and the case would not
    // be tested.
    ASSERT_TRUE(eventually([&] { return asked.load(); }));
    monitor->stop();
    EXPECT_TRUE(sender.sent().empty());
    EXPECT_NE(test::processState(reader.pid()), 'T');
    EXPECT_TRUE(reportsFor(reader.pid()).empty());

    // A new run starts from empty tables: the same command is inspected again.
    start(false);
    inspect(reader.pid());
    // Two reports, one for the command line and one for the target. The clock has not moved, so
    // entries left from an earlier run would have suppressed them.
    EXPECT_EQ(reportsFor(reader.pid()).size(), 2u);
}

// Stops the monitor from another thread at the moment a SIGSTOP goes out, as a stop that
// comes between the monitor's last check and the hold would.
class StopOnHoldSender final : public SignalSender {
public:
    explicit StopOnHoldSender(test::GuardedSignalSender& inner) : inner_(inner) {}
    std::function<void()> onStop;
    // The test must join this before the sender goes away, since destroying a joinable std::thread
    // ends the program.
    std::thread stopper;

    Opened openHandle(pid_t pid) override { return inner_.openHandle(pid); }
    int send(pid_t pid, const ProcessHandle& handle, int signal) override {
        // The real signal goes first, so the process is already being stopped when the monitor's
        // stop begins.
        const int result = inner_.send(pid, handle, signal);
        if (signal == SIGSTOP && onStop) {
            stopper = std::thread(onStop);
            // Cleared so that a later SIGSTOP cannot assign over a running thread. The thread
            // works on its own copy of the function.
            onStop = nullptr;
            while (monitorRunning && monitorRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Returns only after the monitor has stopped running, so the hold is reported as a success
        // to a run that is already over.
        return result;
    }
    // If left empty, send does not wait for the monitor to stop.
    std::function<bool()> monitorRunning;

private:
    test::GuardedSignalSender& inner_;
};

TEST_F(LifecycleMonitorTest, HoldThatSlipsPastAStopIsUndone) {
    StopOnHoldSender racing(sender);
    ProcessInterceptor racingInterceptor(racing, table);
    make({.interceptor = racingInterceptor, .table = table, .clock = clock,
          .makeEventSource = [this]() -> std::shared_ptr<ProcessEventSource> { return source; },
          .runsTimer = false});
    // Set after make() and before start(): the function reads the fixture's monitor when it is
    // called, and the first SIGSTOP can come as soon as events are handled.
    racing.onStop = [this] { monitor->stop(); };
    racing.monitorRunning = [this] { return monitor->isRunning(); };
    start(true);
    auto reader = startReader();
    source->postExec(reader.pid());
    ASSERT_TRUE(eventually([&] { return racing.stopper.joinable(); }));
    // The signals are read right after this without polling, so the SIGCONT that undoes the hold
    // must be out by the time stop() returns.
    racing.stopper.join();
    EXPECT_EQ(sender.sent(), (std::vector<Sent>{{reader.pid(), SIGSTOP}, {reader.pid(), SIGCONT}}));
    EXPECT_TRUE(test::waitForState(reader.pid(), 'T', true));
    EXPECT_TRUE(reportsFor(reader.pid()).empty());
}

TEST_F(LifecycleMonitorTest, StopFromAReportEndsTheInspectionAndResumes) {
    // stop() is called here from inside a report, so it must not wait for the inspection that is
    // calling it.
    answer = [this](const ProcessInfoRecord&, const std::optional<PayloadTargetMatch>&) {
        monitor->stop();
        return true;
    };
    start(true);
    auto reader = startReader();
    source->postExec(reader.pid());
    ASSERT_TRUE(eventually([&] { return !monitor->isRunning(); }));
    // The monitor can count as stopped before the inspection has unwound, so the SIGCONT is waited
    // for separately.
    ASSERT_TRUE(eventually([&] { return sender.sent().size() == 2; }));
    EXPECT_EQ(sender.sent(), (std::vector<Sent>{{reader.pid(), SIGSTOP}, {reader.pid(), SIGCONT}}));
    const auto made = reportsFor(reader.pid());
    // The secret is a target too, and would have been reported second. The stop after the first
    // report cuts that off.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_FALSE(made[0].target);
}

TEST_F(LifecycleMonitorTest, AReportThatDropsTheLastReferenceEndsTheMonitorSafely) {
    start(true);
    // Watches for the end of the monitor without keeping it alive.
    const std::weak_ptr<ProcessLifecycleMonitor> watch = monitor;
    // Moves the fixture's reference into a holder that the callback can empty. After this the
    // fixture's own pointer is null and must not be used.
    auto last = std::make_shared<std::shared_ptr<ProcessLifecycleMonitor>>(std::move(monitor));
    answer = [last](const ProcessInfoRecord&, const std::optional<PayloadTargetMatch>&) {
        last->reset();  // the worker's own reference is the last one now
        return true;
    };
    // The source, the sender and the interceptor belong to the fixture and outlive the monitor, so
    // the event can be posted and the process resumed without it.
    auto reader = startReader();
    source->postExec(reader.pid());
    ASSERT_TRUE(eventually([&] { return watch.expired(); }));
    // The inspection ended without the monitor: what it froze was resumed, nothing more was sent.
    ASSERT_TRUE(eventually([&] { return sender.sent().size() == 2; }));
    EXPECT_EQ(sender.sent(), (std::vector<Sent>{{reader.pid(), SIGSTOP}, {reader.pid(), SIGCONT}}));
}

}  // namespace
}  // namespace qb
