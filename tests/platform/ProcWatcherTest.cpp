/*
 * Checks the fork and exec events a ProcWatcher reports when real child processes start, change
 * program and end. In the first two tests startManual() takes a baseline and a pass runs when
 * scan() is called, so a test decides exactly what lies between two passes; a wait() of zero
 * length then collects what the pass found. The last test uses start() and lets wait() deliver the
 * passes. The tests go through a table overlay limited to descendants, which is why they can
 * compare exact process counts.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/ProcWatcher.h"
#include "support/ChildProcess.h"
#include "support/ProcessTableOverlay.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::SpawnOptions;
using Kind = ProcessEvent::Kind;

bool contains(const std::vector<ProcessEvent>& events, ProcessEvent event) {
    return std::find(events.begin(), events.end(), event) != events.end();
}

// The watcher sees only this test's own descendants.
class ProcWatcherTest : public ::testing::Test {
protected:
    // Set before a test constructs its watcher, so that the baseline is already limited.
    ProcWatcherTest() { table.limitListingToDescendants(); }

    // The zero timeout only collects what the pass has queued and doesn't block, so an empty
    // result means the pass found nothing new.
    std::vector<ProcessEvent> scanAndCollect(ProcWatcher& watcher) {
        watcher.scan();
        std::vector<ProcessEvent> events;
        watcher.wait(events, 64, 0ms);
        return events;
    }

    test::ProcessTableOverlay table;
};

TEST_F(ProcWatcherTest, BaselineIsQuietNewProcessesForkAndYoungOnesExec) {
    auto existing = ChildProcess::helper({});
    ProcWatcher watcher(table);
    ASSERT_TRUE(watcher.startManual(::getuid()));
    // The helper is the only descendant at this point. It belongs to the baseline and so must not
    // show up as a fork later.
    EXPECT_EQ(watcher.watchedCount(), 1u);
    EXPECT_TRUE(scanAndCollect(watcher).empty());

    // The shell execs only once the first pass has seen it, however slow the machine is.
    char folder[] = "/tmp/qb-procwatcher-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string go = std::string(folder) + "/go";
    // The shell prints no line to wait for, hence notWaiting().
    auto shell = ChildProcess::spawn(
        "/bin/sh", {"sh", "-c", "while [ ! -e '" + go + "' ]; do sleep 0.01; done; exec sleep 5"},
        SpawnOptions::notWaiting());
    const auto first = scanAndCollect(watcher);
    EXPECT_TRUE(contains(first, {Kind::fork, shell.pid()}));
    EXPECT_FALSE(contains(first, {Kind::fork, existing.pid()}));
    {
        // The temporary stream creates the empty file and closes it at once, which ends the
        // shell's loop.
        std::ofstream{go};
    }

    // The same pid running another program is an exec.
    const std::string proc = "/proc/" + std::to_string(shell.pid()) + "/exe";
    // Events are gathered over all passes, so that the check for a second fork covers each of them
    // and not just the last.
    std::vector<ProcessEvent> later;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!contains(later, {Kind::exec, shell.pid()}) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        const auto events = scanAndCollect(watcher);
        later.insert(later.end(), events.begin(), events.end());
    }
    EXPECT_TRUE(contains(later, {Kind::exec, shell.pid()}));
    EXPECT_FALSE(contains(later, {Kind::fork, shell.pid()}));

    // A process that is gone is forgotten.
    const size_t watched = watcher.watchedCount();
    shell.kill();
    scanAndCollect(watcher);
    EXPECT_LT(watcher.watchedCount(), watched);
    std::filesystem::remove_all(folder);
}

TEST_F(ProcWatcherTest, OtherUsersProcessesAreSkippedAndForgottenEvery64thTick) {
    auto child = ChildProcess::helper({});
    ProcWatcher watcher(table);
    // A uid other than the test's own: the children are counted as ignored, not as watched.
    ASSERT_TRUE(watcher.startManual(::getuid() + 4242));
    EXPECT_EQ(watcher.watchedCount(), 0u);
    EXPECT_EQ(watcher.ignoredCount(), 1u);
    auto another = ChildProcess::helper({});
    EXPECT_TRUE(scanAndCollect(watcher).empty());
    EXPECT_EQ(watcher.ignoredCount(), 2u);

    // The argument is a tick number: 8 leaves the ignored pids alone, 64 drops them. The next pass
    // finds both children again, still without an event.
    watcher.resynchronize(8);
    EXPECT_EQ(watcher.ignoredCount(), 2u);
    watcher.resynchronize(64);
    EXPECT_EQ(watcher.ignoredCount(), 0u);
    EXPECT_TRUE(scanAndCollect(watcher).empty());
    EXPECT_EQ(watcher.ignoredCount(), 2u);
}

TEST_F(ProcWatcherTest, WaitDeliversTimerPassesAndEndsOnWakeOrStop) {
    ProcWatcher watcher(table);
    ASSERT_TRUE(watcher.start(::getuid()));
    std::vector<ProcessEvent> events;
    EXPECT_EQ(watcher.wait(events, 64, 10ms), ProcessEventSource::WaitResult::timedOut);

    auto child = ChildProcess::helper({});
    std::vector<ProcessEvent> seen;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!contains(seen, {Kind::fork, child.pid()}) && std::chrono::steady_clock::now() < deadline) {
        if (watcher.wait(events, 64, 500ms) == ProcessEventSource::WaitResult::events)
            seen.insert(seen.end(), events.begin(), events.end());
    }
    EXPECT_TRUE(contains(seen, {Kind::fork, child.pid()}));

    // A wake that comes before the wait is kept for it and used up by it: the first wait returns
    // early, the second runs into its timeout.
    watcher.wake();
    EXPECT_EQ(watcher.wait(events, 64, 5s), ProcessEventSource::WaitResult::woken);
    EXPECT_EQ(watcher.wait(events, 64, 10ms), ProcessEventSource::WaitResult::timedOut);

    // Stops from another thread while this one is blocked in wait(). Returning within 2 s of a 5 s
    // timeout shows that the stop ended it.
    std::thread stopper([&] {
        std::this_thread::sleep_for(30ms);
        watcher.stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(watcher.wait(events, 64, 5s), ProcessEventSource::WaitResult::woken);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    stopper.join();
    // Unlike a wake, a stop isn't used up: later waits keep returning woken.
    EXPECT_EQ(watcher.wait(events, 64, 10ms), ProcessEventSource::WaitResult::woken);
}

}  // namespace
}  // namespace qb
