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

class AccessTimeSentinelTest : public test::LifecycleMonitorFixture {
protected:
    // Runs ticks until the next one that polls (ticks 1, 4, 7, ...), the clock moving 0.4 s a tick.
    void pollOnce() {
        do {
            clock.advance(0.4);
            monitor->runTimerTick();
            ++ticks;
        } while (ticks % 3 != 1);
    }
    // Waits out the handled window and reaches the next polling tick without polling on the way.
    void passHandledWindow() {
        clock.advance(3.1);
        monitor->runTimerTick();
        ++ticks;
        while (ticks % 3 != 0) {
            monitor->runTimerTick();
            ++ticks;
        }
    }
    static void readAsOtherProcess(const std::string& path) {
        auto reader = ChildProcess::spawn("/bin/sh", {"sh", "-c", "cat \"$0\" >/dev/null", path}, SpawnOptions::notWaiting());
        ASSERT_TRUE(reader.wait());
    }
    static int64_t atimeOf(const std::string& path) { return *ProcessLifecycleMonitor::readFileAtimeNanoseconds(path); }

    uint64_t ticks = 0;
};

TEST_F(AccessTimeSentinelTest, PushedAccessTimeIsReportedOnceAndNamesAShellWhenNoCommandIsRecent) {
    auto shell = startShell();
    start(std::nullopt);
    pushAtime(secret, 5);
    pollOnce();
    const auto reported = takeAtimeReports();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].path, secret);
    EXPECT_EQ(reported[0].pid, shell.pid());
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
        monitor.reset();
        ticks = 0;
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

TEST_F(AccessTimeSentinelTest, TheReaderIsTheNewestCommandOfTheLastTwoSeconds) {
    auto shell = startShell();
    auto first = ChildProcess::helper({});
    auto second = ChildProcess::helper({});
    struct Case {
        const char* name;
        double firstAgo;                // seconds before the poll
        std::optional<double> secondAgo;
        pid_t expected;
    };
    const Case cases[] = {
        {"inspected 1.5 s before", 1.5, std::nullopt, first.pid()},
        {"inspected 2.5 s before", 2.5, std::nullopt, shell.pid()},
        {"two within the window", 1.9, 0.5, second.pid()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        monitor.reset();
        start(std::nullopt);
        inspect(first.pid());
        if (c.secondAgo) {
            clock.advance(c.firstAgo - *c.secondAgo);
            inspect(second.pid());
            clock.advance(*c.secondAgo);
        } else {
            clock.advance(c.firstAgo);
        }
        pushAtime(secret, 5);
        monitor->runTimerTick();
        const auto reported = takeAtimeReports();
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0].pid, c.expected);
    }
}

TEST_F(AccessTimeSentinelTest, NoReaderToNameMeansNoReport) {
    start(std::nullopt);
    pushAtime(secret, 5);
    pollOnce();
    EXPECT_TRUE(takeAtimeReports().empty());
}

TEST_F(AccessTimeSentinelTest, TrackedFilesLeaveOutPublicAndHistoryFilesAndSessionFolders) {
    const std::string ssh = home.makeFolder("ssh");
    for (const char* name : {"id_ed25519", "config", "id_ed25519.pub", "known_hosts", "known_hosts.old", ".zsh_history",
                             ".DS_Store", ".zsh_sessions/session", "cli/token", "cli/deeper/too-deep"})
        home.writeFile(std::string("ssh/") + name);
    home.writeFile("browser/Cookies");
    home.writeFile("passwords/vault.db");
    home.writeFile("off/secret");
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
