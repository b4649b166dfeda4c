#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include "platform/SignalSender.h"
#include "support/ChildProcess.h"

namespace qb {
namespace {

using test::ChildProcess;

TEST(SignalSenderTest, SignalsThroughThePidfd) {
    LinuxSignalSender sender;
    auto child = ChildProcess::helper({});
    const auto opened = sender.openHandle(child.pid());
    ASSERT_TRUE(opened.handle);
    EXPECT_FALSE(pidfdHasExited(*opened.handle));
    EXPECT_EQ(sender.send(child.pid(), opened.handle, SIGKILL), 0);
    const auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_TRUE(pidfdHasExited(*opened.handle));
    // The pidfd still names the reaped process, never a newcomer on its pid.
    EXPECT_EQ(sender.send(child.pid(), opened.handle, SIGCONT), ESRCH);
}

TEST(SignalSenderTest, GoneProcessesAndGroupsAreRefused) {
    LinuxSignalSender sender;
    auto child = ChildProcess::helper({"exit:0"}, test::SpawnOptions::notWaiting());
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(sender.openHandle(child.pid()).error, ESRCH);
    // kill(0) and kill(-1) would reach whole groups; nothing is sent.
    EXPECT_EQ(sender.send(0, {}, 0), EPERM);
    EXPECT_EQ(sender.send(-1, {}, 0), EPERM);
    EXPECT_EQ(sender.openHandle(0).error, EINVAL);
}

}  // namespace
}  // namespace qb
