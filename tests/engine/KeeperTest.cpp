// The keeper: a program holding children through the real interceptor and keeper is ended in
// every way our own process can end; what it held runs again, and nothing else is continued.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/Pidfd.h"
#include "support/ChildProcess.h"

namespace qb {
namespace {

using test::ChildProcess;
using test::SpawnOptions;

// Orphans of the holder (its children, the keeper) come to this process, which reaps them.
class Subreaper {
public:
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// One child of the holder: stopped and ended through its pidfd, reaped once it came to us.
struct Orphan {
    pid_t pid = 0;
    ProcessHandle handle;
    void end() {
        if (!handle) return;
        pidfdSendSignal(*handle, SIGKILL);
        for (int i = 0; i < 300 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        handle.reset();
    }
};

class KeeperTest : public ::testing::Test {
protected:
    ~KeeperTest() override {
        first.end();
        second.end();
        if (keeper > 0)
            for (int i = 0; i < 300 && ::waitpid(keeper, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (output[0] >= 0) ::close(output[0]);
    }

    // Starts the holder and reads what it holds.
    ChildProcess startHolder(const char* mode) {
        if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        auto options = SpawnOptions::notWaiting();
        options.standardOutput = output[1];
        auto holder = ChildProcess::spawn(QB_KEEPER_HOLDER_PATH, {QB_KEEPER_HOLDER_PATH, QB_KEEPER_PATH, mode}, options);
        ::close(output[1]);
        output[1] = -1;
        std::istringstream held(readLine());
        std::string word;
        held >> word >> first.pid >> second.pid >> keeper;
        if (word != "held") throw std::runtime_error("the holder held nothing");
        first.handle = adoptProcessHandle(pidfdOpen(first.pid, 0));
        second.handle = adoptProcessHandle(pidfdOpen(second.pid, 0));
        return holder;
    }
    std::string readLine() {
        std::string line;
        char c = 0;
        for (;;) {
            pollfd p{output[0], POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0 || ::read(output[0], &c, 1) != 1) return line;
            if (c == '\n') return line;
            line += c;
        }
    }
    static void endWith(ChildProcess& holder, int signal) {
        const auto handle = adoptProcessHandle(pidfdOpen(holder.pid(), 0));
        ASSERT_TRUE(handle);
        ASSERT_EQ(pidfdSendSignal(*handle, signal), 0);
        const auto status = holder.wait();
        ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal);
    }
    bool keeperEnds() const {
        for (int i = 0; i < 1000; ++i) {
            if (::waitpid(keeper, nullptr, WNOHANG) == keeper) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    Subreaper subreaper;
    int output[2] = {-1, -1};
    Orphan first;
    Orphan second;
    pid_t keeper = -1;
};

TEST_F(KeeperTest, WhatWeHeldRunsAgainWhenWeAreKilledOrTerminated) {
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        auto holder = startHolder("hold");
        ASSERT_TRUE(test::waitForState(first.pid, 'T'));
        ASSERT_TRUE(test::waitForState(second.pid, 'T'));
        endWith(holder, signal);
        // Within a millisecond or so (bench/HoldBench.cpp); the deadline is for a loaded machine.
        EXPECT_TRUE(test::waitForState(first.pid, 'T', /*negate=*/true, 5000)) << "the held child runs again";
        EXPECT_TRUE(keeperEnds());
        // The keeper was told another start time for the second pid: a process that reused
        // the pid is not ours, and stays as it is.
        EXPECT_EQ(test::processState(second.pid), 'T');
        first.end();
        second.end();
        ::close(output[0]);
        output[0] = -1;
    }
}

TEST_F(KeeperTest, AfterANormalStopNothingIsContinuedTwice) {
    auto holder = startHolder("stop");
    ASSERT_EQ(readLine(), "stopped");
    ASSERT_TRUE(test::waitForState(first.pid, 'T', /*negate=*/true));
    // Stopped again by someone else after our release: the keeper must not continue it.
    ASSERT_EQ(pidfdSendSignal(*first.handle, SIGSTOP), 0);
    ASSERT_TRUE(test::waitForState(first.pid, 'T'));
    endWith(holder, SIGKILL);
    EXPECT_TRUE(keeperEnds());
    EXPECT_EQ(test::processState(first.pid), 'T');
}

TEST_F(KeeperTest, TheKeeperIgnoresSignalsThatWouldEndItEarly) {
    auto holder = startHolder("hold");
    ASSERT_TRUE(test::waitForState(first.pid, 'T', false, 10000));
    const auto handle = adoptProcessHandle(pidfdOpen(keeper, 0));
    ASSERT_TRUE(handle);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE}) ASSERT_EQ(pidfdSendSignal(*handle, signal), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(pidfdHasExited(*handle)) << "the keeper is still there";
    EXPECT_EQ(test::processState(first.pid), 'T') << "and continued nothing";
    endWith(holder, SIGKILL);
    EXPECT_TRUE(test::waitForState(first.pid, 'T', /*negate=*/true, 10000));
    EXPECT_TRUE(keeperEnds());
}

TEST_F(KeeperTest, AKeeperThatDiesIsReplacedAndStillContinuesWhatWeHeld) {
    auto holder = startHolder("supervised");
    ASSERT_TRUE(test::waitForState(first.pid, 'T'));
    const pid_t killedKeeper = keeper;
    {
        const auto handle = adoptProcessHandle(pidfdOpen(killedKeeper, 0));
        ASSERT_TRUE(handle);
        ASSERT_EQ(pidfdSendSignal(*handle, SIGKILL), 0);
    }
    std::istringstream replaced(readLine());
    std::string word;
    replaced >> word >> keeper;
    ASSERT_EQ(word, "keeper") << "no new keeper was started";
    EXPECT_NE(keeper, killedKeeper);
    EXPECT_NE(test::processState(killedKeeper), 'Z') << "the dead keeper was reaped";
    EXPECT_EQ(test::processState(first.pid), 'T');

    endWith(holder, SIGKILL);
    EXPECT_TRUE(test::waitForState(first.pid, 'T', /*negate=*/true, 1000)) << "the held child runs again within 1 s";
    EXPECT_TRUE(keeperEnds());
    EXPECT_EQ(test::processState(second.pid), 'T') << "the new keeper was told the same start time";
}

}  // namespace
}  // namespace qb
