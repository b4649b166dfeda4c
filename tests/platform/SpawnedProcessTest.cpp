/*
 * Starts real children with SpawnedProcess::start and watches them from outside through /proc,
 * pidfd signals and waitid. A start that works hands back a process, one that fails an error
 * number. The tests that start a child also end and reap it. They need a mounted /proc and
 * /usr/bin/sleep.
 */
#include "platform/SpawnedProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

namespace qb {
namespace {

using namespace std::chrono_literals;

// The error_code overload turns a failed lookup into an empty string instead of an exception, so a
// descriptor closed between listing and reading simply matches no path.
std::string descriptorTarget(pid_t pid, int fd) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error).string();
}

TEST(SpawnedProcessTest, TheChildGetsNoDescriptorOfOursAndItsOutputGoesNowhere) {
    const int leaked = ::open("/dev/zero", O_RDONLY);  // no close-on-exec
    // At 3 or above, the marker cannot be mistaken for a standard stream, which the child has
    // anyway.
    ASSERT_GE(leaked, 3);
    // The marker is still open during the start, so an inherited copy would show in the child's
    // listing even after the parent closes its own.
    auto started = SpawnedProcess::start("/usr/bin/sleep", {"sleep", "30"});
    ::close(leaked);
    ASSERT_TRUE(started.process) << started.error;
    const pid_t pid = started.process->pid();
    // posix_spawn may return before the exec.
    for (int i = 0; i < 1000 && descriptorTarget(pid, STDOUT_FILENO) != "/dev/null"; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(descriptorTarget(pid, STDOUT_FILENO), "/dev/null");
    EXPECT_EQ(descriptorTarget(pid, STDERR_FILENO), "/dev/null");
    // The program may open files of its own while it starts; none of them is ours.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        EXPECT_NE(descriptorTarget(pid, std::stoi(entry.path().filename().string())), "/dev/zero");
    ASSERT_EQ(pidfdSendSignal(*started.process->handle(), SIGKILL), 0);
    EXPECT_TRUE(started.process->reap(5000ms));
}

TEST(SpawnedProcessTest, RunningUntilItEndsThenReapedSoNoZombieStays) {
    // A blocked signal of ours is not passed on: SIGTERM still ends the child.
    sigset_t term;
    ::sigemptyset(&term);
    ::sigaddset(&term, SIGTERM);
    // The old mask comes back right after the start, so SIGTERM is blocked here only while the
    // child is made.
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &term, &previous);
    auto started = SpawnedProcess::start("/usr/bin/sleep", {"sleep", "30"});
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(started.process);
    SpawnedProcess& child = *started.process;
    EXPECT_TRUE(child.isRunning());
    EXPECT_FALSE(child.reap()) << "a running child is not waited for";
    ASSERT_EQ(pidfdSendSignal(*child.handle(), SIGSTOP), 0);
    EXPECT_TRUE(child.isRunning()) << "a stopped child still runs";
    ASSERT_EQ(pidfdSendSignal(*child.handle(), SIGTERM), 0);
    // A stopped process acts on SIGTERM only once it continues, so SIGCONT has to follow.
    ASSERT_EQ(pidfdSendSignal(*child.handle(), SIGCONT), 0);
    EXPECT_TRUE(child.reap(5000ms));
    EXPECT_FALSE(child.isRunning());
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "reaped: no zombie is left to wait for";
    // Signal 0 delivers nothing and only checks whether the target can be reached.
    EXPECT_NE(pidfdSendSignal(*child.handle(), 0), 0) << "its pidfd reaches no one any more";
}

TEST(SpawnedProcessTest, AProgramThatCannotStartGivesItsError) {
    auto started = SpawnedProcess::start("/nonexistent/program", {"program"});
    EXPECT_FALSE(started.process);
    EXPECT_EQ(started.error, ENOENT);
}

}  // namespace
}  // namespace qb
