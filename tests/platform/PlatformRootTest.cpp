// Needs root: a child that drops to another user.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/Descriptor.h"
#include "platform/ExecEventSocket.h"
#include "platform/LinuxProcessTable.h"
#include "platform/Pidfd.h"
#include "support/ChildProcess.h"
#include "support/TempHome.h"

namespace qb {
namespace {

// The read-notification group needs no privilege: a child running as nobody makes one, sees
// its own read under its own pid and this process's read as another's.
TEST(PlatformRootTest, ReadNotificationGroupWorksUnprivileged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    test::TempHome home;
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    const std::string secret = home.writeFile("secret", "secret", 0644);
    auto child = test::ChildProcess::spawn(
        "/usr/bin/setpriv", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", test::testChildPath(),
                             "stamps:" + secret});
    std::ifstream in(secret);
    std::string text;
    std::getline(in, text);
    const auto status = child.wait(8000);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << "80: no group, 81: no mark, 82: own read not stamped, 83: no other read";
}

// The effective uid is the same whether the kernel tells it through a pidfd or the status text
// does, also for a process whose real uid is another.
TEST(PlatformRootTest, EffectiveUidThroughAPidfdOrTheStatus) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    auto child = test::ChildProcess::spawn("/usr/bin/setpriv", {"setpriv", "--ruid=65533", "--euid=65534", "--regid=65534",
                                                                "--clear-groups", test::testChildPath()});
    const pid_t pid = child.pid();
    const Descriptor pidfd(pidfdOpen(pid));
    ASSERT_TRUE(pidfd);
    const LinuxProcessTable table;
    EXPECT_EQ(table.effectiveUid(pid), 65534u);
    EXPECT_EQ(table.bsdInfo(pid)->uid, 65534u);
    // Where the kernel has the request at all; once the process is reaped it tells nothing.
    if (const auto held = table.heldProcess(pidfd.get())) {
        EXPECT_EQ(held->euid, 65534u);
        EXPECT_EQ(held->ppid, ::getpid());
        child.kill();
        EXPECT_FALSE(table.heldProcess(pidfd.get()));
    }
}

// The reports of a fork and of an exec are queued before the new process or program runs: once
// the child has told us it runs, one drain holds both; a thread is no new process.
TEST(PlatformRootTest, AForkAndAnExecAreReportedBeforeTheNewProgramRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    int error = 0;
    const auto execs = ExecEventSocket::open(error);
    ASSERT_TRUE(execs) << std::strerror(error);
    std::vector<pid_t> started, forked;
    (void)execs->drain(started, forked);
    auto child = test::ChildProcess::helper({});  // waits for its "ready" line
    pid_t thread = 0;
    std::thread([&] { thread = ::gettid(); }).join();
    started.clear();
    forked.clear();
    const auto drained = execs->drain(started, forked);
    EXPECT_FALSE(drained.missed);
    EXPECT_EQ(drained.error, 0);
    EXPECT_NE(std::find(started.begin(), started.end(), child.pid()), started.end());
    EXPECT_NE(std::find(forked.begin(), forked.end(), child.pid()), forked.end());
    EXPECT_EQ(std::find(forked.begin(), forked.end(), thread), forked.end()) << "a thread is no new process";
}

}  // namespace
}  // namespace qb
