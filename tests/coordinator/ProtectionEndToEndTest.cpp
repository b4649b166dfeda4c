// From a real process touching a vault file to the verdict, through the coordinator's callbacks,
// the real interceptor (behind the signal guard) and real signals. The event source is scripted:
// the test names the access it would have seen.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include "coordinator/LiveProtectionHarness.h"
#include "engine/CommandPayloadAnalyzer.h"

namespace qb {
namespace {

using testing::LiveProtectionHarness;
using Sent = test::GuardedSignalSender::Sent;

// Follows a real reader from a reported access to its fate. A test starts cat on a vault file,
// with an open input pipe keeping it alive, and hands its inspected record to the scripted source.
// The interceptor acts during that report, while the log entry and the pending alert appear once
// the main queue is drained. Answers given through the coordinator then resume or kill the
// process, and the sender's record shows exactly which signals went to which pid.
constexpr const char* kScan = "VNode/libproc";

// Matching output proves that the reader got through the whole file, not merely that it ended. A
// missing result, meaning the wait gave up, counts as failure.
bool exitedCleanly(const std::optional<std::pair<int, std::string>>& finished, const std::string& output) {
    return finished && WIFEXITED(finished->first) && WEXITSTATUS(finished->first) == 0 && finished->second == output;
}

// WTERMSIG has a meaning only after WIFSIGNALED, so the order of the checks matters. No status, a
// normal exit and death by another signal all give false.
bool killed(std::optional<int> status) { return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL; }

class ProtectionEndToEndTest : public ::testing::Test {
protected:
    ProtectionEndToEndTest() : key(h.secretFile()) {}

    // Must stay declared before key: members are initialised in declaration order, and key is made
    // by calling into the harness.
    LiveProtectionHarness h;
    const std::string key;
};

TEST_F(ProtectionEndToEndTest, ArmedFreezesTheReaderAndAllowOnceLetsItFinish) {
    auto cat = h.startCat(key);
    const auto record = h.inspect(cat.pid());
    EXPECT_FALSE(h.source->report(record, key, kScan));
    // Checked before the queue is drained, which shows that the freeze does not wait for the main
    // queue. T is the kernel's state letter for a stopped process.
    EXPECT_TRUE(test::waitForState(cat.pid(), 'T'));

    h.queue->drain();
    const auto pending = h.onlyPending();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->actor.pid, cat.pid());
    EXPECT_EQ(pending->vaultID, "shell.ssh");
    EXPECT_EQ(pending->verdict, AccessVerdict::held);
    EXPECT_TRUE(pending->isProcessCurrentlyHeld);
    EXPECT_EQ(pending->threatKind, ThreatKind::unauthorizedVaultAccess);

    // Its input ends while it is frozen: it can finish only once it runs again.
    cat.input->closeWrite();
    // The short wait is meant to run out: cat has the end of its input waiting but cannot read it
    // while stopped.
    EXPECT_FALSE(cat.process.wait(50));
    h.coordinator->allowEvent(*pending, RuleDuration::once, false);
    EXPECT_TRUE(exitedCleanly(cat.finish(), "KEY\n"));
    EXPECT_EQ(h.signalsTo(cat.pid()), (std::vector<Sent>{{cat.pid(), SIGSTOP}, {cat.pid(), SIGCONT}}));

    const AccessEvent& settled = h.coordinator->accessLog.get().front();
    EXPECT_EQ(settled.verdict, AccessVerdict::allowed);
    EXPECT_EQ(settled.resolutionNote, "Allowed (Allow Once) \u2014 process resumed (SIGCONT)");
    EXPECT_TRUE(h.coordinator->pendingHeldEvents.get().empty());
    ASSERT_EQ(h.coordinator->trustRules.get().size(), 1u);
    // The process is still the one that was held, so the one-time rule is bound to its pid. That
    // binding is why the rule can be dropped once the process has gone.
    EXPECT_EQ(h.coordinator->trustRules.get().front().allowedPID, cat.pid());
    EXPECT_EQ(h.source->allowedPaths, std::vector<std::string>{key});

    // The process is gone, so its one-time rule goes 1.5 s later.
    h.queue->advance(1.5);
    EXPECT_TRUE(h.coordinator->trustRules.get().empty());
    EXPECT_TRUE(h.sender.refused().empty());
}

TEST_F(ProtectionEndToEndTest, DenyKillsTheFrozenReader) {
    auto cat = h.startCat(key);
    EXPECT_FALSE(h.source->report(h.inspect(cat.pid()), key, kScan));
    h.queue->drain();
    const auto pending = h.onlyPending();
    ASSERT_TRUE(pending);
    h.coordinator->denyAndKillEvent(*pending, false);
    // SIGKILL also ends a stopped process, so no SIGCONT comes first and the reader gets no chance
    // to run on.
    EXPECT_TRUE(killed(cat.process.wait()));
    EXPECT_EQ(h.signalsTo(cat.pid()), (std::vector<Sent>{{cat.pid(), SIGSTOP}, {cat.pid(), SIGKILL}}));
    EXPECT_EQ(h.coordinator->accessLog.get().front().verdict, AccessVerdict::stopped);
    EXPECT_EQ(h.coordinator->accessLog.get().front().resolutionNote, "Denied & terminated (SIGKILL)");
    EXPECT_TRUE(h.coordinator->pendingHeldEvents.get().empty());
}

TEST_F(ProtectionEndToEndTest, StrictModeKillsWithoutAsking) {
    h.coordinator->setGlobalProtectionMode(VaultProtectionMode::strictStop);
    std::vector<AccessEvent> alerts;
    h.coordinator->onCriticalAlert = [&](const AccessEvent& e) { alerts.push_back(e); };
    auto cat = h.startCat(key);
    EXPECT_FALSE(h.source->report(h.inspect(cat.pid()), key, kScan));
    // The reader is dead before the queue is drained: the kill belongs to the report itself, and
    // only the alert waits for the main queue.
    EXPECT_TRUE(killed(cat.process.wait()));
    h.queue->drain();
    EXPECT_EQ(h.signalsTo(cat.pid()), (std::vector<Sent>{{cat.pid(), SIGKILL}}));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].verdict, AccessVerdict::stopped);
    EXPECT_FALSE(alerts[0].isProcessCurrentlyHeld);
    EXPECT_EQ(alerts[0].resolutionNote, std::nullopt);
    EXPECT_TRUE(h.coordinator->pendingHeldEvents.get().empty());
}

TEST_F(ProtectionEndToEndTest, WatchOnlyLogsAndLeavesTheReaderRunning) {
    h.coordinator->setGlobalProtectionMode(VaultProtectionMode::watchOnly);
    auto cat = h.startCat(key);
    // A true answer lets the access go ahead; the held and stopped cases answer false.
    EXPECT_TRUE(h.source->report(h.inspect(cat.pid()), key, kScan));
    h.queue->drain();
    ASSERT_EQ(h.coordinator->accessLog.get().size(), 1u);
    EXPECT_EQ(h.coordinator->accessLog.get().front().verdict, AccessVerdict::watched);
    EXPECT_TRUE(exitedCleanly(cat.finish(), "KEY\n"));
    EXPECT_TRUE(h.sender.sent().empty());
}

TEST_F(ProtectionEndToEndTest, AnOwnersAccessIsLoggedOncePerCooldown) {
    const std::string token = h.secretFile("notes/token.txt", "T\n");
    // Naming cat as an owner of the new vault turns its read into an owner access, which is logged
    // without a freeze although the mode is still armed.
    h.coordinator->addCustomVault("Notes", h.home.at("notes"), {"cat"});
    auto cat = h.startCat(token);
    const auto record = h.inspect(cat.pid());
    auto scan = [&] {
        EXPECT_TRUE(h.source->report(record, token, kScan));
        // The count of jobs run tells whether the access was passed on: one for a logged access,
        // none for a repeat within the cooldown.
        return h.queue->drain();
    };
    EXPECT_EQ(scan(), 1u);
    ASSERT_EQ(h.coordinator->accessLog.get().size(), 1u);
    EXPECT_EQ(h.coordinator->accessLog.get().front().threatKind, ThreatKind::ownerAccess)
        << h.coordinator->accessLog.get().front().reason;
    EXPECT_EQ(scan(), 0u) << "held back before it reaches the main queue";
    // Moves the harness clock past the cooldown, so the same process and path are logged a second
    // time.
    h.clock->advance(900);
    EXPECT_EQ(scan(), 1u);
    EXPECT_EQ(h.coordinator->accessLog.get().size(), 2u);
    EXPECT_TRUE(exitedCleanly(cat.finish(), "T\n"));
    EXPECT_TRUE(h.sender.sent().empty());
}

TEST_F(ProtectionEndToEndTest, AKernelAuthorizationRefusesTheOpenAndSignalsNothing) {
    auto cat = h.startCat(key);
    // The refusal is carried by the false answer alone. The event is scripted and cat has really
    // opened the file already, which is why it still prints the key below.
    EXPECT_FALSE(h.source->report(h.inspect(cat.pid()), key, "EndpointSecurity", /*fromKernelAuthorization=*/true));
    h.queue->drain();
    ASSERT_EQ(h.coordinator->accessLog.get().size(), 1u);
    const AccessEvent& e = h.coordinator->accessLog.get().front();
    EXPECT_EQ(e.verdict, AccessVerdict::stopped);
    EXPECT_FALSE(e.isProcessCurrentlyHeld);
    EXPECT_EQ(e.resolutionNote, "Open denied at fanotify kernel gate");
    EXPECT_TRUE(h.coordinator->pendingHeldEvents.get().empty());
    EXPECT_TRUE(h.sender.sent().empty());
    EXPECT_TRUE(exitedCleanly(cat.finish(), "KEY\n")) << "the reader itself runs on";
}

TEST_F(ProtectionEndToEndTest, StopAfterAHoldLetsTheReaderGo) {
    auto cat = h.startCat(key);
    EXPECT_FALSE(h.source->report(h.inspect(cat.pid()), key, kScan));
    EXPECT_TRUE(test::waitForState(cat.pid(), 'T'));
    h.queue->drain();
    // Stopping has to resume what is held, or the reader would stay frozen with nobody left to
    // answer for it. The SIGCONT expected below comes from here, as no verdict was given.
    EXPECT_TRUE(h.stopMonitoringAndWait());
    EXPECT_FALSE(h.source->isRunning());
    EXPECT_TRUE(exitedCleanly(cat.finish(), "KEY\n"));
    EXPECT_EQ(h.signalsTo(cat.pid()), (std::vector<Sent>{{cat.pid(), SIGSTOP}, {cat.pid(), SIGCONT}}));
    EXPECT_TRUE(h.coordinator->pendingHeldEvents.get().empty());
    EXPECT_FALSE(h.coordinator->accessLog.get().front().isProcessCurrentlyHeld);
    EXPECT_EQ(h.coordinator->endpointSecurityStatus.get(), EndpointSecurityStatus::disabled());
}

TEST_F(ProtectionEndToEndTest, AnAllowNeverSignalsAProcessWeDoNotHoldUnderThatPid) {
    // A log entry of a process we never froze: the allow only adds a rule.
    h.coordinator->setGlobalProtectionMode(VaultProtectionMode::watchOnly);
    auto watched = h.startCat(key);
    h.source->report(h.inspect(watched.pid()), key, kScan);
    h.queue->drain();
    h.coordinator->allowEvent(h.coordinator->accessLog.get().front(), RuleDuration::oneHour, false);
    EXPECT_TRUE(h.signalsTo(watched.pid()).empty());
    EXPECT_EQ(h.coordinator->accessLog.get().front().resolutionNote, "Allowed (1 Hour) \u2014 rule added");
    // Left in place, the one-hour rule would let the next cat read the same key, and there would
    // be no freeze to test.
    h.coordinator->trustRules.set({});

    // A frozen reader whose pid then passes to another process (its start time changes): the old
    // event's allow sends nothing, and the newcomer, frozen in its turn, keeps its own alert.
    h.coordinator->setGlobalProtectionMode(VaultProtectionMode::armedHold);
    auto cat = h.startCat(key);
    const pid_t pid = cat.pid();
    const auto record = h.inspect(pid);
    EXPECT_FALSE(h.source->report(record, key, kScan));
    h.queue->drain();
    const auto old = h.onlyPending();
    ASSERT_TRUE(old);

    // Simulates reuse of the pid: a process is identified by pid and start time together. The real
    // cat underneath is the same one and is still stopped.
    h.table.setStartTime(pid, 987654321);
    EXPECT_FALSE(h.source->report(record, key, kScan));
    h.queue->drain();
    const auto newcomer = h.onlyPending();
    ASSERT_TRUE(newcomer);
    EXPECT_NE(newcomer->id, old->id);
    // The second SIGSTOP shows that the first hold was not taken to cover the newcomer. With an
    // unchanged start time no second one is sent, as the already frozen row of the action table
    // shows.
    EXPECT_EQ(h.signalsTo(pid), (std::vector<Sent>{{pid, SIGSTOP}, {pid, SIGSTOP}}));

    h.coordinator->allowEvent(*old, RuleDuration::once, false);
    EXPECT_EQ(h.signalsTo(pid).size(), 2u) << "no SIGCONT for the old entry";
    EXPECT_TRUE(test::waitForState(pid, 'T'));
    ASSERT_TRUE(h.onlyPending());
    EXPECT_EQ(h.onlyPending()->id, newcomer->id);
    // The process of the old event can no longer be matched, so the allowance is limited by one
    // use instead of by pid.
    EXPECT_EQ(h.coordinator->trustRules.get().front().remainingUses, 1) << "a rule, not bound to the pid";

    h.coordinator->allowEvent(*newcomer, RuleDuration::once, false);
    EXPECT_EQ(h.signalsTo(pid).back(), (Sent{pid, SIGCONT}));
    EXPECT_TRUE(exitedCleanly(cat.finish(), "KEY\n"));
    EXPECT_TRUE(h.sender.refused().empty());
}

TEST_F(ProtectionEndToEndTest, TheExecRoadFreezesFirstAndKeepsTheProcessForTheVerdict) {
    auto cat = h.startCat(key);
    const auto record = h.inspect(cat.pid());
    // Collects the resolved paths of every vault, so the analyzer has to pick the right one from
    // the command line: one target, and it is the key.
    std::vector<std::string> prefixes;
    for (const auto& vault : h.coordinator->vaults.get())
        for (const auto& path : vault.resolvedPaths(h.home.path())) prefixes.push_back(path);
    const auto targets =
        CommandPayloadAnalyzer::extractTargetedVaultPaths(record, std::nullopt, prefixes, h.home.path());
    ASSERT_EQ(targets.size(), 1u) << record.commandLineDisplay() << " / " << record.executablePath;
    EXPECT_EQ(targets[0].matchedPath, key);

    const auto outcome = h.source->reportExec(record, targets);
    EXPECT_TRUE(outcome.frozenBeforeInspection);
    // The second answer is the one that depends on the rules: false here with none, true below
    // once the five-minute rule exists. The process is not resumed, because the held verdict takes
    // over the early freeze.
    EXPECT_EQ(outcome.answers, (std::vector<bool>{true, false}));
    EXPECT_FALSE(outcome.resumed);
    EXPECT_EQ(h.signalsTo(cat.pid()), (std::vector<Sent>{{cat.pid(), SIGSTOP}})) << "frozen once";
    h.queue->drain();
    const auto pending = h.onlyPending();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->detectionLayer, "EVFILT_PROC/Exec");
    EXPECT_TRUE(pending->isProcessCurrentlyHeld);

    // A one-time allowance would be tied to this pid. The five-minute rule also covers the second
    // cat, which runs under another one.
    h.coordinator->allowEvent(*pending, RuleDuration::fiveMinutes, false);
    EXPECT_TRUE(exitedCleanly(cat.finish(), "KEY\n"));

    // With the rule in place the same command runs unfrozen.
    auto again = h.startCat(key);
    const auto second = h.source->reportExec(h.inspect(again.pid()), targets);
    EXPECT_FALSE(second.frozenBeforeInspection);
    EXPECT_EQ(second.answers, (std::vector<bool>{true, true}));
    EXPECT_TRUE(h.signalsTo(again.pid()).empty());
    EXPECT_TRUE(exitedCleanly(again.finish(), "KEY\n"));
}

// The process-action table, row by row, with real readers.
TEST_F(ProtectionEndToEndTest, TheProcessActionTable) {
    // A shell gets a terminal as its input and a scriptShell gets a pipe. An exited reader is
    // killed after inspection, and for pidOne only the record is altered while a normal cat runs.
    enum class Reader { cat, shell, scriptShell, exited, pidOne };
    // The first fields set up the row and the last four are expectations. held tells whether the
    // process is really frozen, so it can be false under a held verdict. signals lists in order
    // what the record's pid received before monitoring is stopped.
    struct Case {
        const char* name;
        VaultProtectionMode mode;
        std::string layer;
        bool kernel;
        Reader reader;
        bool frozenAlready;
        AccessVerdict verdict;
        bool held;
        std::optional<std::string> note;
        std::vector<int> signals;
    };
    // Expected only where the mode would have acted on the process. The watched row of the same
    // layer has no note, as no signal was due there.
    const std::string atimeNote = "Detected via access-time sentinel (alert-only; no process signal sent)";
    const auto A = VaultProtectionMode::armedHold;
    const auto S = VaultProtectionMode::strictStop;
    const auto W = VaultProtectionMode::watchOnly;
    // Two rows with the same reader and mode show the effect of the layer. Through the scan, an
    // armed cat gets one SIGSTOP, a held verdict and a false answer; through the access-time
    // sentinel it gets no signal, a watched verdict and a true answer.
    const std::vector<Case> cases = {
        {"kernel, blocking",
         A,
         "EndpointSecurity",
         true,
         Reader::cat,
         false,
         AccessVerdict::stopped,
         false,
         "Open denied at fanotify kernel gate",
         {}},
        {"kernel, watched", W, "EndpointSecurity", true, Reader::cat, false, AccessVerdict::watched, false, {}, {}},
        {"interactive shell", A, kScan, false, Reader::shell, false, AccessVerdict::held, false, {}, {}},
        // `bash < script`: the same shell fed by a pipe reads a script, not the user.
        {"shell reading a script", A, kScan, false, Reader::scriptShell, false, AccessVerdict::held, true, {}, {SIGSTOP}},
        // The sentinel freezes nothing, so it never says held or stopped.
        {"interactive shell by atime",
         S,
         "APFS Atime Sentinel",
         false,
         Reader::shell,
         false,
         AccessVerdict::watched,
         false,
         atimeNote,
         {}},
        {"atime, armed", A, "APFS Atime Sentinel", false, Reader::cat, false, AccessVerdict::watched, false, atimeNote, {}},
        {"atime, watched", W, "APFS Atime Sentinel", false, Reader::cat, false, AccessVerdict::watched, false, {}, {}},
        {"held", A, kScan, false, Reader::cat, false, AccessVerdict::held, true, {}, {SIGSTOP}},
        {"held, already frozen", A, kScan, false, Reader::cat, true, AccessVerdict::held, true, {}, {SIGSTOP}},
        {"held, exited",
         A,
         kScan,
         false,
         Reader::exited,
         false,
         AccessVerdict::held,
         false,
         "Process exited before SIGSTOP hold",
         {}},
        {"held, not ours to signal", A, kScan, false, Reader::pidOne, false, AccessVerdict::held, false, {}, {}},
        {"stopped", S, kScan, false, Reader::cat, false, AccessVerdict::stopped, false, {}, {SIGKILL}},
        {"stopped, exited",
         S,
         kScan,
         false,
         Reader::exited,
         false,
         AccessVerdict::stopped,
         false,
         "Process exited before SIGKILL delivery",
         {}},
        {"watched", W, kScan, false, Reader::cat, false, AccessVerdict::watched, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.coordinator->setGlobalProtectionMode(c.mode);
        // Emptied for each row, so the single entry expected below is this row's own.
        h.coordinator->accessLog.set({});
        testing::Pipe input;
        std::optional<test::ChildProcess> child;
        ProcessInfoRecord record;
        std::optional<testing::Terminal> terminal;
        if (c.reader == Reader::shell) {
            // With a terminal as its input, bash runs interactively. The access is still judged
            // held, but the shell gets no signal and no alert is left pending.
            terminal.emplace();
            child.emplace(h.spawn("/bin/bash", {"bash"}, terminal->follower()));
            record = h.inspect(child->pid());
        } else if (c.reader == Reader::scriptShell) {
            child.emplace(h.spawn("/bin/bash", {"bash"}, input.readEnd));
            record = h.inspect(child->pid());
        } else {
            child.emplace(h.spawn("/usr/bin/cat", {"cat", "-"}, input.readEnd));
            record = h.inspect(child->pid());
            // Killed only after inspection, so the record is complete but describes a process that
            // has gone. The signal then finds no target, and the note has to say so.
            if (c.reader == Reader::exited) child->kill();
            if (c.reader == Reader::pidOne) record.pid = 1;  // a pid never ours to signal
        }
        // The child has its own copy of the read end. The write end stays open, so a reader on the
        // pipe waits for input instead of ending before the report.
        input.closeRead();
        if (c.frozenAlready) {
            // The early freeze goes through the same interceptor, so its SIGSTOP is the one this
            // row expects; the report must add no second.
            ASSERT_EQ(h.interceptor->holdProcess(record.pid, "cat", std::nullopt), InterceptOutcome::held());
        }

        const bool answer = h.source->report(record, key, c.layer, c.kernel);
        EXPECT_EQ(answer, !isThreat(c.verdict));
        h.queue->drain();
        ASSERT_EQ(h.coordinator->accessLog.get().size(), 1u);
        const AccessEvent& e = h.coordinator->accessLog.get().front();
        EXPECT_EQ(e.verdict, c.verdict);
        EXPECT_EQ(e.isProcessCurrentlyHeld, c.held);
        EXPECT_EQ(e.resolutionNote, c.note);
        std::vector<int> signals;
        // The sender's record runs on through the whole table, so this row's signals are picked
        // out by pid.
        for (const auto& s : h.signalsTo(record.pid)) signals.push_back(s.signal);
        EXPECT_EQ(signals, c.signals);
        // Pending alerts follow the real freeze, not the verdict: the interactive shell has a held
        // verdict but nothing to release, so it counts zero.
        EXPECT_EQ(h.coordinator->pendingHeldEvents.get().size(), c.held ? 1u : 0u);
        EXPECT_TRUE(h.stopMonitoringAndWait());  // lets a frozen reader go before the next row
        if (child && c.reader != Reader::exited) {
            // Ends the input before the wait: closing the pipe gives cat and the script shell an
            // end of file, and dropping the terminal hangs up the interactive shell. Otherwise the
            // readers still alive would go on waiting.
            input.closeWrite();
            terminal.reset();
            const auto status = child->wait();
            EXPECT_TRUE(status);
            if (c.signals == std::vector<int>{SIGKILL}) {
                EXPECT_TRUE(killed(status));
            }
        }
    }
    // An empty list means the interceptor itself held back in the pid 1 row, and the test's guard
    // had no signal to turn away.
    EXPECT_TRUE(h.sender.refused().empty());
}

}  // namespace
}  // namespace qb
