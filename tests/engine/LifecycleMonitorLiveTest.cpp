// The lifecycle monitor on the real /proc watcher, timer and clock, with readers of a file in
// a temporary vault. The watcher sees only this test's descendants, and only they may be signalled.
#include <algorithm>
#include <csignal>

#include "engine/LifecycleMonitorFixture.h"

namespace qb {
namespace {

using test::ChildProcess;
using test::SpawnOptions;

class LifecycleMonitorLiveTest : public test::LifecycleMonitorFixture {
protected:
    bool waitForTargetReport(pid_t pid) {
        // A generous deadline: the watcher and the inspection share a loaded machine.
        return eventually(
            [&] {
                for (const auto& report : reportsFor(pid, ""))
                    if (report.target == secret) return true;
                return false;
            },
            10000);
    }
};

TEST_F(LifecycleMonitorLiveTest, LongRunningReaderIsFrozenBeforeItIsReported) {
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "every report allows" : "the target report refuses");
        drop();
        answer = [allowed](const ProcessInfoRecord&, const std::optional<PayloadTargetMatch>& match) {
            return !match || allowed;
        };
        make(liveServices());
        start(true);
        auto reader = ChildProcess::spawn("/usr/bin/tail", {"tail", "-n", "0", "-f", secret}, SpawnOptions::notWaiting());
        ASSERT_TRUE(waitForTargetReport(reader.pid()));
        const auto asked = questionsFor(reader.pid());
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked[0].processName, "tail");
        EXPECT_EQ(asked[0].targetedPaths, std::vector<std::string>{secret});
        for (const auto& report : reportsFor(reader.pid(), "tail")) EXPECT_EQ(report.stateAtReport, 'T');

        if (allowed) {
            EXPECT_TRUE(test::waitForState(reader.pid(), 'T', true));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            EXPECT_EQ(test::processState(reader.pid()), 'T');
            EXPECT_TRUE(interceptor.currentlyHeldPIDs().count(reader.pid()));
        }
        // Inspected once, though it stays young for two seconds of watcher passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const auto made = reportsFor(reader.pid(), "tail");
        EXPECT_EQ(std::count_if(made.begin(), made.end(), [&](const auto& r) { return r.target == secret; }), 1);
    }
}

TEST_F(LifecycleMonitorLiveTest, ScriptNamingTheVaultFileIsFrozenAtExec) {
    make(liveServices());
    start(true);
    // The script waits for the test before it reads: sh runs its last command in its own process,
    // so a script that went on by itself could become cat before a loaded watcher's first pass.
    const std::string go = home.at("go");
    auto script = ChildProcess::spawn(
        "/bin/sh", {"sh", "-c", "while [ ! -e " + go + " ]; do sleep 0.05; done; cat " + secret + " >/dev/null"},
        SpawnOptions::notWaiting());
    ASSERT_TRUE(waitForTargetReport(script.pid()));
    home.writeFile("go");
    const auto asked = questionsFor(script.pid());
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].processName, "sh");
    EXPECT_EQ(asked[0].targetedPaths, std::vector<std::string>{secret});
    for (const auto& report : reportsFor(script.pid(), "sh")) EXPECT_EQ(report.stateAtReport, 'T');
    const auto status = script.wait(10000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_TRUE(sender.refused().empty());
}

}  // namespace
}  // namespace qb
