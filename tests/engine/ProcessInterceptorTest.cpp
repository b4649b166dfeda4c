/*
 * Runs the interceptor against real child processes and compares the outcomes it returns, the
 * signals that went out and the process states that follow. The fixture wires one interceptor to a
 * recording sender and to a process table whose answers a test can override, so a start time, a
 * path or a whole entry can change while the real child stays the same. A typical test starts a
 * child, holds it, alters the table or the child, and looks at what the next call does. Signals
 * sent directly with ::kill bypass the sender and are absent from its list. The last tests need no
 * process and feed tables of inputs to static functions.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include "engine/ProcessInterceptor.h"
#include "support/ChildProcess.h"
#include "support/GuardedSignalSender.h"
#include "support/ProcessTableOverlay.h"
#include "support/TempHome.h"

namespace qb {
namespace {

using test::ChildProcess;
using test::GuardedSignalSender;
using test::SpawnOptions;
using Outcome = InterceptOutcome;
using Sent = GuardedSignalSender::Sent;

// Equality takes in the error number, so this matches a refusal with EPERM and not a denial that
// carries another number.
const Outcome kRefused = Outcome::permissionDenied(EPERM);

class InterceptorTest : public ::testing::Test {
protected:
    // The pid is put on the sender's allowed list before the test sees the child. A child made
    // without this helper needs its own sender.allow, as in ExitedProcess.
    ChildProcess start(const std::vector<std::string>& actions = {}) {
        auto child = ChildProcess::helper(actions);
        sender.allow(child.pid());
        return child;
    }
    // Links are resolved because terminateProcess compares this path with the live executable
    // path, which Linux reports in resolved form.
    std::string childPath() const { return std::filesystem::canonical(test::testChildPath()).string(); }

    GuardedSignalSender sender;
    test::ProcessTableOverlay table;
    // Declared last because it is built from the two members above: they are constructed before it
    // and destroyed after it.
    ProcessInterceptor interceptor{sender, table};
};

TEST_F(InterceptorTest, HoldResumeTerminate) {
    auto child = start();
    const pid_t pid = child.pid();
    EXPECT_EQ(interceptor.holdProcess(pid, "qb_test_child", std::nullopt), Outcome::held());
    // A stop takes effect some time after the signal is sent, so the state is waited for and not
    // read once.
    EXPECT_TRUE(test::waitForState(pid, 'T'));
    EXPECT_TRUE(interceptor.isProcessSuspended(pid));
    EXPECT_EQ(interceptor.currentlyHeldPIDs(), std::set<pid_t>{pid});
    // Holding again is still a hold.
    EXPECT_EQ(interceptor.holdProcess(pid, "qb_test_child", childPath()), Outcome::held());

    EXPECT_EQ(interceptor.resumeProcess(pid), Outcome::resumed());
    // The third argument turns the wait round: it ends when the process is no longer in state T.
    EXPECT_TRUE(test::waitForState(pid, 'T', true));
    EXPECT_FALSE(interceptor.isProcessSuspended(pid));
    EXPECT_TRUE(interceptor.currentlyHeldPIDs().empty());

    EXPECT_EQ(interceptor.holdProcess(pid, "qb_test_child", std::nullopt), Outcome::held());
    // The child is still stopped here. SIGKILL ends a stopped process without a SIGCONT first, and
    // the signal list below has none between the last SIGSTOP and the SIGKILL.
    EXPECT_EQ(interceptor.terminateProcess(pid, "qb_test_child", childPath()), Outcome::stopped());
    const auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    EXPECT_TRUE(interceptor.currentlyHeldPIDs().empty());
    // Five signals for five calls: hold, repeated hold, resume, hold, terminate. The repeated hold
    // sends SIGSTOP again and does not answer from its record alone.
    EXPECT_EQ(sender.sent(), (std::vector<Sent>{{pid, SIGSTOP}, {pid, SIGSTOP}, {pid, SIGCONT}, {pid, SIGSTOP}, {pid, SIGKILL}}));
}

// One hold puts up with a single outside SIGCONT. The first checkHolds that finds the process
// running stops it again, and the second kills it; a check that finds it still stopped reports
// nothing.
TEST_F(InterceptorTest, AHoldContinuedByAnotherIsStoppedAgainOnceThenKilled) {
    using Change = ProcessInterception::HoldChange;
    using Seen = ProcessInterceptor::HeldProcessChange;
    auto child = start();
    const pid_t pid = child.pid();
    std::vector<Seen> reported;
    // The start time is left out of the record, so the comparison at the end rests on the pid and
    // the kind of change. The handler must see the same changes, in the same order, as checkHolds
    // returns.
    interceptor.setHoldChangeHandler([&](int32_t changed, ProcessStartTime, Change change) {
        reported.push_back({changed, change});
    });
    ASSERT_EQ(interceptor.holdProcess(pid, "qb_test_child", std::nullopt), Outcome::held());
    ASSERT_TRUE(test::waitForState(pid, 'T'));
    EXPECT_TRUE(interceptor.checkHolds().empty()) << "still stopped";

    ASSERT_EQ(::kill(pid, SIGCONT), 0);  // as a sibling of the same user would
    // Without this wait the check could still find the process in state T and report no change.
    ASSERT_TRUE(test::waitForState(pid, 'T', true));
    EXPECT_EQ(interceptor.checkHolds(), (std::vector<Seen>{{pid, Change::heldAgain}}));
    ASSERT_TRUE(test::waitForState(pid, 'T'));
    // The change was reported by the previous call, so a second look at the stopped process yields
    // nothing.
    EXPECT_TRUE(interceptor.checkHolds().empty());
    EXPECT_EQ(interceptor.currentlyHeldPIDs(), std::set<pid_t>{pid});

    // Once more within the same hold: a fight, and the hold ends with the process.
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_TRUE(test::waitForState(pid, 'T', true));
    EXPECT_EQ(interceptor.checkHolds(), (std::vector<Seen>{{pid, Change::terminated}}));
    const auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_TRUE(interceptor.currentlyHeldPIDs().empty());
    EXPECT_EQ(reported, (std::vector<Seen>{{pid, Change::heldAgain}, {pid, Change::terminated}}));
    // The two outside SIGCONTs went through ::kill and do not appear. What remains is the hold,
    // the second stop and the kill.
    EXPECT_EQ(sender.sent(), (std::vector<Sent>{{pid, SIGSTOP}, {pid, SIGSTOP}, {pid, SIGKILL}}));
}

// A hold can leave the watch in two ways: its process ends, which is reported once, or it is
// resumed, after which a running process is no longer a change worth reporting.
TEST_F(InterceptorTest, AHoldWhoseProcessEndedIsForgottenAndAReleasedOneIsNotWatched) {
    using Seen = ProcessInterceptor::HeldProcessChange;
    auto ending = start();
    auto released = start();
    ASSERT_EQ(interceptor.holdProcess(ending.pid(), "qb_test_child", std::nullopt), Outcome::held());
    ASSERT_EQ(interceptor.holdProcess(released.pid(), "qb_test_child", std::nullopt), Outcome::held());
    ASSERT_TRUE(test::waitForState(released.pid(), 'T'));
    // Killed by someone else while held (a stopped process still dies of SIGKILL).
    ASSERT_EQ(::kill(ending.pid(), SIGKILL), 0);
    // Waiting for the child makes sure it is dead before the check, so the result does not depend
    // on how fast SIGKILL takes effect.
    ASSERT_TRUE(ending.wait());
    // The other held child is still stopped and adds no entry, so the list has exactly one
    // element.
    EXPECT_EQ(interceptor.checkHolds(), (std::vector<Seen>{{ending.pid(), ProcessInterception::HoldChange::ended}}));
    EXPECT_EQ(interceptor.currentlyHeldPIDs(), std::set<pid_t>{released.pid()});

    // Once we let it go, running is its own business.
    EXPECT_EQ(interceptor.resumeProcess(released.pid()), Outcome::resumed());
    ASSERT_TRUE(test::waitForState(released.pid(), 'T', true));
    EXPECT_TRUE(interceptor.checkHolds().empty());
}

// What the interceptor tells the keeper, in order.
struct Told {
    // 'K' stands for a keep call and 'R' for a release call.
    char kind;
    pid_t pid;
    uint64_t startTime;
    friend bool operator==(const Told&, const Told&) = default;
};
// Writes both kinds of call into one list, so a test can check their order against each other and
// not just their number.
struct RecordingKeeper final : HeldProcessKeeper {
    bool keep(pid_t pid, const ProcessHandle& process, uint64_t startTime) override {
        // The keeper must be handed a usable process handle, not a bare pid that could come to
        // name another process.
        EXPECT_TRUE(process);
        told.push_back({'K', pid, startTime});
        return takes;
    }
    void release(pid_t pid, uint64_t startTime) override { told.push_back({'R', pid, startTime}); }
    std::vector<Told> told;
    // The answer keep() gives. With false the call is still recorded but the process is not taken.
    bool takes = true;
};

TEST_F(InterceptorTest, EveryHoldAndReleaseIsToldToTheKeeper) {
    auto a = start();
    auto b = start();
    auto c = start();
    // Reads the real table and not the overlay, and dereferences the result, so it may be called
    // only for a process that still has an entry.
    auto startOf = [](pid_t pid) { return ProcessTable::system().statInfo(pid)->startTime; };
    ASSERT_EQ(interceptor.holdProcess(a.pid(), "qb_test_child", std::nullopt), Outcome::held());
    auto keeper = std::make_shared<RecordingKeeper>();
    // a was held before a keeper existed, so its 'K' entry has to come from this call.
    interceptor.useKeeper(keeper);  // told of the hold made before it came
    ASSERT_EQ(interceptor.holdProcess(b.pid(), "qb_test_child", std::nullopt), Outcome::held());
    ASSERT_EQ(interceptor.resumeProcess(b.pid()), Outcome::resumed());
    ASSERT_EQ(interceptor.holdProcess(c.pid(), "qb_test_child", std::nullopt), Outcome::held());
    ASSERT_EQ(interceptor.terminateProcess(c.pid(), "qb_test_child", childPath()), Outcome::stopped());
    interceptor.resumeAllHeldProcesses();
    // The list pairs each 'K' with an 'R' of the same start time. c has been killed by now, so its
    // time comes from the recorded entry at index 3 and not from the process table; the check
    // after this one makes sure that value is not zero. a is released last, by
    // resumeAllHeldProcesses.
    EXPECT_EQ(keeper->told, (std::vector<Told>{{'K', a.pid(), startOf(a.pid())},
                                               {'K', b.pid(), startOf(b.pid())},
                                               {'R', b.pid(), startOf(b.pid())},
                                               {'K', c.pid(), keeper->told[3].startTime},
                                               {'R', c.pid(), keeper->told[3].startTime},
                                               {'R', a.pid(), startOf(a.pid())}}));
    EXPECT_NE(keeper->told[3].startTime, 0u);
}

TEST_F(InterceptorTest, NothingIsFrozenThatTheKeeperDidNotTake) {
    auto child = start();
    auto keeper = std::make_shared<RecordingKeeper>();
    keeper->takes = false;
    interceptor.useKeeper(keeper);
    EXPECT_EQ(interceptor.holdProcess(child.pid(), "qb_test_child", std::nullopt),
              Outcome::permissionDenied(ProcessInterception::kNoKeeperError));
    // The keeper is asked before SIGSTOP goes out. A refusal therefore leaves nothing to undo: no
    // signal was sent and no entry was made.
    EXPECT_TRUE(sender.sent().empty());
    EXPECT_TRUE(interceptor.currentlyHeldPIDs().empty());
    // A kill needs no keeper.
    EXPECT_EQ(interceptor.terminateProcess(child.pid(), "qb_test_child", childPath()), Outcome::stopped());
}

// Losing sight of a process in the table is not the same as losing the process. The handle opened
// at the hold decides whether it still exists, and the table only supplies the start time.
TEST_F(InterceptorTest, AHeldProcessWhoseStatCannotBeReadIsStillHeld) {
    auto child = start();
    const pid_t pid = child.pid();
    // splitStartTime turns the table's single number into the form heldProcessStartTime returns,
    // so the two can be compared.
    const auto real = splitStartTime(ProcessTable::system().statInfo(pid)->startTime);
    // Unreadable later: the pidfd still names the process we froze.
    ASSERT_EQ(interceptor.holdProcess(pid, "qb_test_child", std::nullopt), Outcome::held());
    table.hide(pid);
    EXPECT_EQ(interceptor.heldProcessStartTime(pid), real);
    table.show(pid);
    ASSERT_EQ(interceptor.resumeProcess(pid), Outcome::resumed());

    // Unreadable at the hold: read once it can be, while the pidfd has not ended.
    table.hide(pid);
    ASSERT_EQ(interceptor.holdProcess(pid, "qb_test_child", std::nullopt), Outcome::held());
    // The hold succeeded although no start time could be read, so the answer is empty for now and
    // not a wrong value.
    EXPECT_EQ(interceptor.heldProcessStartTime(pid), std::nullopt);
    table.show(pid);
    EXPECT_EQ(interceptor.heldProcessStartTime(pid), real);

    child.kill();
    // The table entry is visible again, so the empty answer here comes from the end of the process
    // and not from a hidden entry.
    EXPECT_EQ(interceptor.heldProcessStartTime(pid), std::nullopt) << "gone";
}

TEST_F(InterceptorTest, ExitedProcess) {
    // This child ends by itself at once, so the spawn must not wait for it to report that it is
    // ready.
    auto child = ChildProcess::helper({"exit:0"}, SpawnOptions::notWaiting());
    // Allowed even though no signal is expected: the empty list at the end then shows that the
    // interceptor sent nothing, not that the sender turned a signal away.
    sender.allow(child.pid());
    // Waiting reaps the child, so the pid names no process when the calls below are made.
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(interceptor.holdProcess(child.pid(), "qb_test_child", std::nullopt), Outcome::processAlreadyExited());
    EXPECT_TRUE(interceptor.currentlyHeldPIDs().empty());
    EXPECT_EQ(interceptor.resumeProcess(child.pid()), Outcome::processAlreadyExited());
    EXPECT_EQ(interceptor.terminateProcess(child.pid(), "qb_test_child", std::nullopt), Outcome::processAlreadyExited());
    EXPECT_TRUE(sender.sent().empty());
}

TEST_F(InterceptorTest, HeldProcessThatExitsIsReportedGone) {
    auto child = start();
    ASSERT_EQ(interceptor.holdProcess(child.pid(), "qb_test_child", std::nullopt), Outcome::held());
    child.kill();
    // The entry from the hold is still there when resume is called. The exit has to be noticed at
    // that moment, or the caller would be told that a dead process was resumed.
    EXPECT_EQ(interceptor.resumeProcess(child.pid()), Outcome::processAlreadyExited());
}

TEST_F(InterceptorTest, NeverSignalsInitOurselvesOrOurAncestors) {
    const pid_t parent = ::getppid();
    // For kill(2), 0 means the caller's process group and -1 every process it may signal, so these
    // values must be stopped before they reach a send. The name and path are unremarkable, which
    // leaves the pid as the ground for refusal.
    for (pid_t pid : {0, 1, -1, ::getpid(), parent}) {
        EXPECT_FALSE(interceptor.isSafeToSignal(pid, "x", "/opt/x")) << pid;
        EXPECT_EQ(interceptor.holdProcess(pid, "x", "/opt/x"), kRefused) << pid;
        EXPECT_EQ(interceptor.resumeProcess(pid), kRefused) << pid;
        EXPECT_EQ(interceptor.terminateProcess(pid, "x", "/opt/x"), kRefused) << pid;
    }
    EXPECT_TRUE(sender.sent().empty());
    // An empty refused list shows that the attempts ended inside the interceptor and did not reach
    // the sender's own guard.
    EXPECT_TRUE(sender.refused().empty());
}

// A pid with a different start time is a different process. Resume and terminate both compare the
// time recorded at the hold with the current one and send nothing when they differ.
TEST_F(InterceptorTest, ReusedPidIsNotSignalled) {
    auto child = start();
    const pid_t pid = child.pid();
    const uint64_t start = ProcessTable::system().bsdInfo(pid)->startTime;
    ASSERT_EQ(interceptor.holdProcess(pid, "qb_test_child", std::nullopt), Outcome::held());
    const size_t sentBefore = sender.sent().size();

    // The overlay makes the same live child look like a later process under its pid. The recorded
    // time is start and the table now says start + 500.
    table.setStartTime(pid, start + 500);
    EXPECT_EQ(interceptor.resumeProcess(pid), Outcome::targetProcessRecycled());
    EXPECT_EQ(sender.sent().size(), sentBefore);
    // The entry is gone: the next resume has nothing to compare and continues.
    EXPECT_EQ(interceptor.resumeProcess(pid), Outcome::resumed());

    ASSERT_EQ(interceptor.holdProcess(pid, "qb_test_child", std::nullopt), Outcome::held());
    // The second hold was made while the table said start + 500, so the value has to change again
    // to count as a mismatch.
    table.setStartTime(pid, start + 1000);
    EXPECT_EQ(interceptor.terminateProcess(pid, "qb_test_child", childPath()), Outcome::targetProcessRecycled());
    // The last signal is still the SIGSTOP of the hold, so no SIGKILL followed.
    EXPECT_EQ(sender.sent().back(), (Sent{pid, SIGSTOP}));
    // A short wait ends without a status, which means the child is still alive.
    EXPECT_FALSE(child.wait(50));
}

TEST_F(InterceptorTest, HeldStartTimeNamesOnlyTheProcessWeFroze) {
    auto child = start();
    const pid_t pid = child.pid();
    const auto running = interceptor.runningProcessStartTime(pid);
    ASSERT_TRUE(running);
    EXPECT_EQ(running, splitStartTime(ProcessTable::system().statInfo(pid)->startTime));
    EXPECT_EQ(interceptor.heldProcessStartTime(pid), std::nullopt) << "not held yet";

    ASSERT_EQ(interceptor.holdProcess(pid, "qb_test_child", std::nullopt), Outcome::held());
    EXPECT_EQ(interceptor.heldProcessStartTime(pid), running);
    // The pid now names another process: still in the table, but no longer the one we froze.
    table.setStartTime(pid, ProcessTable::system().statInfo(pid)->startTime + 9);
    EXPECT_EQ(interceptor.heldProcessStartTime(pid), std::nullopt);
    // Asking for the start time does not remove the entry: the pid stays listed although its
    // process no longer matches.
    EXPECT_EQ(interceptor.currentlyHeldPIDs(), std::set<pid_t>{pid});
    EXPECT_NE(interceptor.runningProcessStartTime(pid), running);

    test::ProcessTableOverlay plain;
    // A second interceptor with an overlay that changes nothing, because the first table now gives
    // this pid a false start time that would hide the effect of the exit.
    ProcessInterceptor fresh{sender, plain};
    ASSERT_EQ(fresh.holdProcess(pid, "qb_test_child", std::nullopt), Outcome::held());
    ::kill(pid, SIGKILL);  // our own child: it becomes a zombie until reaped
    // The zombie state has to be seen before child.wait() below reaps it. The pid is then still in
    // the process table, so the empty answers come from its state and not from a missing entry.
    ASSERT_TRUE(test::waitForState(pid, 'Z'));
    EXPECT_EQ(fresh.runningProcessStartTime(pid), std::nullopt) << "a zombie has exited";
    EXPECT_EQ(fresh.heldProcessStartTime(pid), std::nullopt);
    child.wait();
    EXPECT_EQ(fresh.runningProcessStartTime(pid), std::nullopt);
}

// With no hold there is no recorded start time, so the path the caller expects is what ties the
// pid to a process. A path that differs from the live one counts as a recycled pid.
TEST_F(InterceptorTest, TerminateWithoutHoldComparesPaths) {
    auto child = start();
    EXPECT_EQ(interceptor.terminateProcess(child.pid(), "qb_test_child", "/opt/elsewhere/qb_test_child"),
              Outcome::targetProcessRecycled());
    EXPECT_TRUE(sender.sent().empty());

    // No live path: only the name can refuse.
    table.setExecutablePath(child.pid(), std::nullopt);
    EXPECT_EQ(interceptor.terminateProcess(child.pid(), "securityd", std::nullopt), kRefused);
    EXPECT_FALSE(interceptor.isSafeToSignal(child.pid(), "gnome-shell", std::nullopt));
    EXPECT_EQ(interceptor.holdProcess(child.pid(), "systemd-logind", std::nullopt), kRefused);
    // The same child without a live path is accepted under an ordinary name, so the refusals just
    // above came from the names.
    EXPECT_TRUE(interceptor.isSafeToSignal(child.pid(), "qb_test_child", std::nullopt));

    // A protected live path refuses whatever the caller says.
    table.setExecutablePath(child.pid(), "/usr/lib/xorg/Xorg");
    EXPECT_EQ(interceptor.terminateProcess(child.pid(), "qb_test_child", "/usr/lib/xorg/Xorg"), kRefused);
    EXPECT_EQ(interceptor.holdProcess(child.pid(), "Xorg", std::nullopt), kRefused);
    // A stale path from an earlier look does not vouch for what holds the pid now.
    EXPECT_EQ(interceptor.holdProcess(child.pid(), "qb_test_child", childPath()), kRefused);
    EXPECT_TRUE(sender.sent().empty());

    // With the real path back, the call that was refused before succeeds, which shows that the
    // refusals left nothing behind that blocks the pid.
    table.setExecutablePath(child.pid(), childPath());
    EXPECT_EQ(interceptor.terminateProcess(child.pid(), "qb_test_child", childPath()), Outcome::stopped());
    ASSERT_TRUE(child.wait());
}

TEST_F(InterceptorTest, ResumeAllChecksStartTimes) {
    auto kept = start();
    auto reused = start();
    ASSERT_EQ(interceptor.holdProcess(kept.pid(), "qb_test_child", std::nullopt), Outcome::held());
    ASSERT_EQ(interceptor.holdProcess(reused.pid(), "qb_test_child", std::nullopt), Outcome::held());
    // The last check expects this child to be stopped still, so it must have reached state T
    // before anything is resumed.
    ASSERT_TRUE(test::waitForState(reused.pid(), 'T'));
    // Seven more than the real value is enough: any difference from the recorded start time makes
    // it another process.
    table.setStartTime(reused.pid(), ProcessTable::system().bsdInfo(reused.pid())->startTime + 7);

    interceptor.resumeAllHeldProcesses();
    // Both entries go, also the one whose process was not continued.
    EXPECT_TRUE(interceptor.currentlyHeldPIDs().empty());
    EXPECT_TRUE(test::waitForState(kept.pid(), 'T', true));
    EXPECT_EQ(test::processState(reused.pid()), 'T');
}

// The startup sweep goes by path and state, not by the interceptor's own records: a process is
// continued if it is stopped and its executable is a protected system one.
TEST_F(InterceptorTest, StartupResumesStoppedSystemProcessesOnly) {
    struct Case {
        std::string path;
        bool resumed;
    };
    const Case cases[] = {
        {"/System/Applications/Notes.app/Contents/MacOS/Notes", true},
        {"/System/Library/PrivateFrameworks/Example.framework/Versions/A/agentd", true},
        {"/usr/libexec/at-spi-bus-launcher", true},
        {"/Applications/Editor.app/Contents/MacOS/Editor", false},
        {"/System/Volumes/Data/usr/bin/ssh-agent", false},
    };
    std::vector<ChildProcess> children;
    std::set<pid_t> pids;
    for (const auto& c : cases) {
        // The child is moved into the vector, so its pid is read back from there.
        children.push_back(start());
        const pid_t pid = children.back().pid();
        pids.insert(pid);
        table.setExecutablePath(pid, c.path);
        // The test stops its own children; the interceptor never held them.
        ASSERT_EQ(LinuxSignalSender().send(pid, {}, SIGSTOP), 0);
        // The sweep looks at the state, so a child that had not stopped yet would be passed over.
        ASSERT_TRUE(test::waitForState(pid, 'T'));
    }
    // A protected path on a process that is not stopped. It must get no signal, which the count of
    // three below confirms.
    auto running = start();
    pids.insert(running.pid());
    table.setExecutablePath(running.pid(), "/usr/bin/ssh-agent");
    // Keeps the sweep to these six children, so it cannot touch real processes of the machine the
    // test runs on.
    table.limitListingTo(pids);

    interceptor.resumeSuspendedSystemDaemons();
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].resumed) {
            EXPECT_TRUE(test::waitForState(children[i].pid(), 'T', true)) << cases[i].path;
        } else {
            EXPECT_EQ(test::processState(children[i].pid()), 'T') << cases[i].path;
        }
    }
    // One signal for each of the three cases marked true. The two other stopped children and the
    // running one got none.
    EXPECT_EQ(sender.sent().size(), 3u);
    EXPECT_TRUE(interceptor.currentlyHeldPIDs().empty());
}

TEST(ProtectedSystemExecutableTest, Table) {
    // Both the directory and the name count. gpg-agent is protected in /usr/bin and not in
    // /usr/local/bin, and cat is not protected although it is in /usr/bin. /usr/lib/systemdx shows
    // that a directory must match as a whole component and not as a string prefix. An empty path
    // is not protected.
    const std::pair<const char*, bool> cases[] = {
        {"/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder", true},
        {"/Applications/Finder", false},
        {"/Applications/Quellbarrow.app/Contents/MacOS/Quellbarrow", false},
        {"/System/Volumes/Data/usr/bin/ssh-agent", false},
        {"/usr/bin/ssh-agent", true},
        {"/opt/homebrew/bin/gpg-agent", true},
        {"/usr/local/bin/gpg-agent", false},
        {"/usr/bin/gpg-agent", true},
        {"/usr/bin/cat", false},
        {"", false},
        // The session on Linux.
        {"/usr/lib/systemd/systemd", true},
        {"/lib/systemd/systemd-logind", true},
        {"/usr/lib/systemd/systemd-journald", true},
        {"/usr/bin/dbus-daemon", true},
        {"/usr/bin/dbus-broker-launch", true},
        {"/usr/lib/xorg/Xorg", true},
        {"/usr/bin/Xwayland", true},
        {"/usr/bin/gnome-shell", true},
        {"/usr/libexec/gnome-session-binary", true},
        {"/usr/sbin/gdm3", true},
        {"/usr/libexec/gdm-session-worker", true},
        {"/usr/sbin/sshd", true},
        {"/usr/lib/polkit-1/polkitd", true},
        {"/usr/bin/pipewire", true},
        {"/usr/libexec/xdg-desktop-portal", true},
        {"/sbin/agetty", true},
        {"/home/u/bin/gnome-shell", false},
        {"/usr/local/bin/Xorg", false},
        {"/tmp/systemd-evil", false},
        {"/usr/lib/systemdx", false},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(ProcessInterceptor::isProtectedSystemExecutable(path), expected) << path;
}

TEST(InteractiveShellTest, Table) {
    using Args = std::vector<std::string>;
    // An option or a script decides against a session: -l, -i and --login keep it interactive,
    // while -c or a file name makes it run a command. An empty argument list still counts as
    // interactive, and -c counts even in first place.
    const struct {
        const char* path;
        Args args;
        bool expected;
    } cases[] = {
        {"/bin/zsh", {"-zsh"}, true},
        {"/bin/zsh", {"zsh", "-l", "-i"}, true},
        {"/bin/zsh", {}, true},
        {"/bin/zsh", {"zsh", "-c", "id"}, false},
        {"/bin/zsh", {"-c"}, false},
        {"/bin/zsh", {"zsh", "run.sh"}, false},
        {"/usr/local/bin/fish", {"fish", "--login"}, true},
        {"/usr/bin/python3", {"python3"}, false},
        // Merged /usr: the table's /bin/bash is /usr/bin/bash here.
        {"/usr/bin/bash", {"-bash"}, true},
        {"/usr/bin/zsh", {"zsh", "-c", "id"}, false},
    };
    // The terminal flag is true throughout, so the path and the arguments alone decide these
    // cases.
    for (const auto& c : cases)
        EXPECT_EQ(ProcessInterceptor::isInteractiveShellSession(c.path, c.args, true), c.expected) << c.path;

    ProcessInfoRecord record;
    record.executablePath = "/bin/bash";
    record.arguments = {"bash", "-i"};
    EXPECT_TRUE(ProcessInterceptor::isInteractiveShellSession(record, true));
    // Without a terminal on its standard input a shell reads a script, not the user.
    EXPECT_FALSE(ProcessInterceptor::isInteractiveShellSession(record, false));
    // The accepted paths have a number after /dev/pts/ or /dev/tty. The bare prefixes have none,
    // and in /dev/ttyS0 a letter comes first.
    for (const auto& [path, terminal] : std::vector<std::pair<std::string, bool>>{
             {"/dev/pts/3", true}, {"/dev/tty2", true}, {"/dev/pts/", false}, {"/dev/tty", false},
             {"/dev/ttyS0", false}, {"/dev/null", false}, {"/home/u/script.sh", false}, {"pipe:[123]", false}})
        EXPECT_EQ(ProcessInterceptor::isTerminalDevicePath(path), terminal) << path;
}

TEST(LoginShellPathsTest, FromEtcShells) {
    // These nine paths are present whatever the file holds; its content can only add to them.
    const std::set<std::string> defaults = {
        "/bin/zsh", "/bin/bash", "/bin/sh", "/opt/homebrew/bin/zsh", "/opt/homebrew/bin/bash", "/opt/homebrew/bin/fish",
        "/usr/local/bin/zsh", "/usr/local/bin/bash", "/usr/local/bin/fish"};
    EXPECT_EQ(ProcessInterceptor::buildLoginShellPaths(std::nullopt), defaults);
    // Nothing here adds a path: a comment, two shells with names outside the known ones, and a
    // name without a directory.
    EXPECT_EQ(ProcessInterceptor::buildLoginShellPaths("# comment\n/usr/local/bin/tcsh\n/bin/dash\nzsh\n"), defaults);
    EXPECT_EQ(ProcessInterceptor::buildLoginShellPaths("\xff/bin/fish\n"), defaults);

    test::TempHome home;
    home.makeFolder("bin");
    // The link gives one shell two paths, the one written in the list and the one it resolves to.
    ASSERT_EQ(::symlink("/usr/bin/bash", home.at("bin/bash").c_str()), 0);
    const std::string linked = home.at("bin/bash");
    // Mixes blanks around an entry with several line ends: CR LF, U+2028 and U+0085. Each entry
    // must come out without any of them.
    const auto paths = ProcessInterceptor::buildLoginShellPaths(" \t" + linked + "  \r\n/opt/x/fish\u2028/opt/y/sh\u0085");
    EXPECT_TRUE(paths.count(linked));
    EXPECT_TRUE(paths.count(std::filesystem::canonical("/usr/bin/bash").string()));
    EXPECT_TRUE(paths.count("/opt/x/fish"));
    EXPECT_TRUE(paths.count("/opt/y/sh"));
    // Four are new: the link, its target, /opt/x/fish and /opt/y/sh, which makes 13. The target
    // /usr/bin/bash counts as new because the defaults spell it /bin/bash.
    EXPECT_EQ(paths.size(), defaults.size() + 4);
}

// The tests above depend on this: a comparison with kRefused would prove little if 1 and 13 were
// equal.
TEST(InterceptOutcomeTest, EqualityCarriesTheErrorNumber) {
    EXPECT_EQ(Outcome::permissionDenied(1), Outcome::permissionDenied(1));
    EXPECT_NE(Outcome::permissionDenied(1), Outcome::permissionDenied(13));
    EXPECT_NE(Outcome::held(), Outcome::resumed());
}

}  // namespace
}  // namespace qb
