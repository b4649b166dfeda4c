// The access-time sentinel: real files in a temporary home, real reads by child processes,
// ticks run by hand on a virtual clock.
#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "engine/LifecycleMonitorFixture.h"

namespace qb {
namespace {

using test::ChildProcess;
using test::SpawnOptions;

// Fixture for driving the sentinel by hand. Both tick helpers count in the same field, so between
// them they know which tick polls; a test that runs ticks of its own leaves that count behind and
// cannot mix them with pollOnce.
class AccessTimeSentinelTest : public test::LifecycleMonitorFixture {
protected:
    // Runs ticks until the next one that polls (ticks 1, 4, 7, ...), the clock moving 0.4 s a tick.
    void pollOnce() {
        // The body runs at least once, so a call ends on a new polling tick. From 0 a single tick
        // reaches 1 and stops; from 1 it takes ticks 2, 3 and 4 and moves the clock 1.2 s.
        do {
            clock.advance(0.4);
            monitor->runTimerTick();
            ++ticks;
        } while (ticks % 3 != 1);
    }
    // Waits out the handled window and reaches the next polling tick without polling on the way.
    void passHandledWindow() {
        // Call this after pollOnce, when the count is 3n+1: the tick below is then 3n+2 and does
        // not poll. Called on a multiple of three, that tick would poll.
        clock.advance(3.1);
        monitor->runTimerTick();
        ++ticks;
        // The clock stands still here. After a poll on tick 1, the tick above was 2 and this loop
        // runs 3, so the next pollOnce needs a single tick, number 4.
        while (ticks % 3 != 0) {
            monitor->runTimerTick();
            ++ticks;
        }
    }
    static void readAsOtherProcess(const std::string& path) {
        // The path travels as $0 and is quoted in the script, so spaces or shell characters in it
        // need no escaping. Waiting for the child makes sure the read is over before the caller
        // polls.
        auto reader = ChildProcess::spawn("/bin/sh", {"sh", "-c", "cat \"$0\" >/dev/null", path}, SpawnOptions::notWaiting());
        ASSERT_TRUE(reader.wait());
    }
    static int64_t atimeOf(const std::string& path) { return *ProcessLifecycleMonitor::readFileAtimeNanoseconds(path); }

    // Counts the ticks of the current monitor. Which ticks poll is counted from the monitor's
    // first, so this goes back to 0 when a test replaces the monitor and still wants pollOnce.
    uint64_t ticks = 0;
};

TEST_F(AccessTimeSentinelTest, PushedAccessTimeIsReportedOnceAndNamesAShellThatHasTheFileOpen) {
    auto idle = startShell();
    auto shell = startShell({"open:" + secret + ":1"});
    start(std::nullopt);
    pushAtime(secret, 5);
    pollOnce();
    const auto reported = takeAtimeReports();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].path, secret);
    EXPECT_EQ(reported[0].pid, shell.pid());
    // Each round polls again with the handled window over, so silence here means the first report
    // moved the baseline, not that a repeat was suppressed for a while.
    for (int i = 0; i < 3; ++i) {
        passHandledWindow();
        pollOnce();
    }
    EXPECT_TRUE(takeAtimeReports().empty());
}

TEST_F(AccessTimeSentinelTest, RepeatReadThatRelatimeHidesIsReportedThroughTheReadStamp) {
    auto shell = startShell();
    start(std::nullopt);
    if (!monitor->stampsReads()) GTEST_SKIP() << "no read-notification group on this kernel";
    readAsOtherProcess(secret);  // the first read after a write moves the access time
    pollOnce();
    EXPECT_EQ(takeAtimeReports().size(), 1u);

    passHandledWindow();
    // Taken after the first read, when the access time is already newer than the last write;
    // relatime then leaves it alone on further reads within a day.
    const int64_t before = atimeOf(secret);
    readAsOtherProcess(secret);
    struct statvfs fs {};
    if (::statvfs(secret.c_str(), &fs) == 0 && (fs.f_flag & ST_RELATIME)) {
        EXPECT_EQ(atimeOf(secret), before);
    }
    pollOnce();
    const auto second = takeAtimeReports();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].path, secret);
}

TEST_F(AccessTimeSentinelTest, OurOwnReadsAreNotReported) {
    auto shell = startShell();
    start(std::nullopt);
    if (!monitor->stampsReads()) GTEST_SKIP() << "no read-notification group on this kernel";
    const int64_t before = atimeOf(secret);
    {
        std::ifstream in(secret);
        std::string text;
        std::getline(in, text);
    }
    // Shows that our read did move the access time, so the empty report that follows comes from
    // who read the file and not from an unchanged time.
    EXPECT_GT(atimeOf(secret), before);
    pollOnce();
    EXPECT_TRUE(takeAtimeReports().empty());
    readAsOtherProcess(secret);
    pushAtime(secret, 1);
    pollOnce();
    EXPECT_EQ(takeAtimeReports().size(), 1u);
}

TEST_F(AccessTimeSentinelTest, ReadsBeforeTheBaselineOrAlreadyHandledAreNotReported) {
    auto shell = startShell();
    enum class Step { readBeforeStart, handledElsewhere, targetedByCommand, timeGoesBack };
    const std::pair<const char*, Step> cases[] = {
        {"read just before start", Step::readBeforeStart},
        {"handled elsewhere", Step::handledElsewhere},
        {"targeted by an inspected command", Step::targetedByCommand},
        {"access time going back", Step::timeGoesBack},
    };
    for (const auto& [name, step] : cases) {
        SCOPED_TRACE(name);
        drop();
        ticks = 0;
        // Must come before start: the pushed time is then part of the baseline instead of a change
        // against it.
        if (step == Step::readBeforeStart) pushAtime(secret, 5);
        start(std::nullopt);
        if (step == Step::handledElsewhere) {
            pushAtime(secret, 5);
            monitor->recordHandledPathAccess(secret);
        } else if (step == Step::targetedByCommand) {
            pushAtime(secret, 5);
            auto reader = startReader();
            inspect(reader.pid());
        } else if (step == Step::timeGoesBack) {
            pushAtime(secret, -50);
        }
        pollOnce();
        EXPECT_TRUE(takeAtimeReports().empty());
        // The baseline moved all the same: a later read is measured from it.
        passHandledWindow();
        pollOnce();
        EXPECT_TRUE(takeAtimeReports().empty());
        pushAtime(secret, 1);
        pollOnce();
        EXPECT_EQ(takeAtimeReports().size(), 1u);
    }
}

TEST_F(AccessTimeSentinelTest, TheReaderIsNamedOnlyOnEvidence) {
    auto idleShell = startShell();
    auto unrelated = ChildProcess::helper({});
    // This helper runs through all the cases, yet two of them expect 0: an open file in a command
    // that was not inspected recently is no evidence.
    auto holding = ChildProcess::helper({"open:" + secret + ":1"});
    // The exec road reported the folder such a command names, not the file inside it.
    auto naming = ChildProcess::spawn(test::testChildPath(), {test::testChildPath(), home.at("vault")});
    auto newerNaming = ChildProcess::spawn(test::testChildPath(), {test::testChildPath(), home.at("vault")});
    struct Inspected {
        pid_t pid;
        double ago;  // seconds before the poll
    };
    struct Case {
        const char* name;
        std::vector<Inspected> inspected;  // oldest first
        pid_t expected;                    // 0: the unidentified reader
    };
    const Case cases[] = {
        {"command line names the file, 1.5 s before", {{naming.pid(), 1.5}}, naming.pid()},
        {"command line names the file, 2.5 s before", {{naming.pid(), 2.5}}, 0},
        // A command that started just before the read is no evidence by itself.
        {"unrelated command just before", {{naming.pid(), 1.9}, {unrelated.pid(), 0.1}}, naming.pid()},
        {"only an unrelated command", {{unrelated.pid(), 0.1}}, 0},
        {"a recent command with the file open", {{holding.pid(), 1.0}}, holding.pid()},
        {"the newest of two that name it", {{naming.pid(), 1.9}, {newerNaming.pid(), 0.5}}, newerNaming.pid()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drop();
        start(std::nullopt);
        double before = c.inspected.front().ago;
        for (const auto& step : c.inspected) {
            // Walks the clock from the oldest inspection to the poll. With ages 1.9 and 0.1 it
            // moves 0, then 1.8, and 0.1 after the loop, so each command is inspected exactly its
            // age before the poll.
            clock.advance(before - step.ago);
            before = step.ago;
            inspect(step.pid);
        }
        clock.advance(before);
        pushAtime(secret, 5);
        // The new monitor polls on its first tick. pollOnce would add 0.4 s and turn the age of
        // 1.9 s into 2.3 s, while the limit lies somewhere between the accepted 1.9 and the
        // refused 2.5.
        monitor->runTimerTick();
        const auto reported = takeAtimeReports();
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0].pid, c.expected);
    }
}

TEST_F(AccessTimeSentinelTest, WithoutEvidenceTheUnidentifiedReaderIsReported) {
    auto idleShell = startShell();
    start(std::nullopt);
    pushAtime(secret, 5);
    pollOnce();
    const auto reported = takeAtimeReports();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].pid, 0);
    EXPECT_EQ(reported[0].path, secret);
    const ProcessInfoRecord unidentified = ProcessLifecycleMonitor::unidentifiedReader();
    EXPECT_EQ(unidentified.pid, 0);
    EXPECT_EQ(unidentified.processName, "unidentified reader");
}

TEST_F(AccessTimeSentinelTest, TrackedFilesLeaveOutPublicAndHistoryFilesAndSessionFolders) {
    const std::string ssh = home.makeFolder("ssh");
    // Three names must survive: id_ed25519, config and cli/token. The last lies one folder down
    // and is taken, while cli/deeper/too-deep lies two down and is not.
    for (const char* name : {"id_ed25519", "config", "id_ed25519.pub", "known_hosts", "known_hosts.old", ".zsh_history",
                             ".DS_Store", ".zsh_sessions/session", "cli/token", "cli/deeper/too-deep"})
        home.writeFile(std::string("ssh/") + name);
    home.writeFile("browser/Cookies");
    home.writeFile("passwords/vault.db");
    home.writeFile("off/secret");
    // Besides the ssh files only the existing canary file is expected. The browser and password
    // manager vaults add nothing, nor do the disabled vault and the missing canary path.
    const std::vector<ProtectedVault> vaults = {
        makeVault("shell.test", VaultCategory::shellCredential, {"~/ssh"}),
        makeVault("browser.test", VaultCategory::browser, {"~/browser"}),
        makeVault("pm.test", VaultCategory::passwordManager, {"~/passwords"}),
        makeVault("custom.off", VaultCategory::custom, {"~/off"}, VaultProtectionMode::disabled),
        makeVault("canary.test", VaultCategory::canaryTrap, {"~/vault/secret.txt", "~/missing"}),
    };
    make().updateVaults(vaults, home.path());
    const auto tracked = monitor->trackedAtimeFiles();
    EXPECT_EQ(std::set<std::string>(tracked.begin(), tracked.end()),
              (std::set<std::string>{ssh + "/id_ed25519", ssh + "/config", ssh + "/cli/token", secret}));
    EXPECT_EQ(tracked.back(), secret);  // vault order
}

TEST_F(AccessTimeSentinelTest, AtMost64EntriesAreExaminedPerFolderLevel) {
    // In the nested vault the top level holds a single entry, the folder inner, so its 100 files
    // meet the limit one level further down, on a count of their own.
    for (int i = 0; i < 100; ++i) {
        home.writeFile("flat/file" + std::to_string(i));
        home.writeFile("nested/inner/file" + std::to_string(i));
    }
    make().updateVaults({makeVault("custom.flat", VaultCategory::custom, {"~/flat"}),
                         makeVault("custom.nested", VaultCategory::custom, {"~/nested"})},
                        home.path());
    const auto tracked = monitor->trackedAtimeFiles();
    const auto under = [&](const std::string& folder) {
        return std::count_if(tracked.begin(), tracked.end(),
                             [&](const std::string& path) { return path.rfind(home.at(folder) + "/", 0) == 0; });
    };
    EXPECT_EQ(under("flat"), 64);
    EXPECT_EQ(under("nested/inner"), 64);
    EXPECT_EQ(tracked.size(), 128u);
}

}  // namespace
}  // namespace qb
