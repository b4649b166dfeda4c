/*
 * Starts child processes with posix_spawn, follows them by pid and pidfd, and reads process states
 * from /proc. spawn wires the descriptors, starts the program, takes a pidfd and, if asked, blocks
 * until the child writes its ready line to a pipe. The object that comes back owns the child: wait
 * and kill both reap it, and whichever does so first sets reaped_, after which the other does
 * nothing. The free functions at the end take a bare pid and poll.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qb::test {

namespace {

// The pointers lead into the strings' own buffers, so the strings must outlive the result and stay
// unchanged. The closing null marks the end of argv and envp for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Stops at the newline, at end of file, on an error or at the deadline, and returns what came so
// far. The caller may get a partial or empty line and has to check it.
std::string readLine(int fd, int timeoutMs) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (line.empty() || line.back() != '\n') {
        // The time left is worked out anew for each byte, so a child that writes slowly cannot
        // stretch the total wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char c;
        if (::read(fd, &c, 1) != 1) break;
        line.push_back(c);
    }
    return line;
}

}  // namespace

std::string testChildPath() { return QB_TEST_CHILD_PATH; }

ChildProcess ChildProcess::spawn(const std::string& program, const std::vector<std::string>& argv, SpawnOptions options) {
    int report[2] = {-1, -1};
    // Both ends close on exec, so the started program is left with the copy made as descriptor 3
    // and does not hold the read end.
    if (options.waitForReady && ::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The given descriptors first: one of them may be number 3, which the report takes next.
    if (options.standardInput >= 0) posix_spawn_file_actions_adddup2(&actions, options.standardInput, 0);
    if (options.standardOutput >= 0) posix_spawn_file_actions_adddup2(&actions, options.standardOutput, 1);
    if (options.waitForReady) posix_spawn_file_actions_adddup2(&actions, report[1], 3);

    std::vector<std::string> args = argv;
    std::vector<std::string> env = options.environment;
    auto argp = pointers(args);
    auto envp = pointers(env);
    char** envArg = (options.environment.empty() && options.inheritEnvironment) ? environ : envp.data();

    ChildProcess child;
    const int rc = ::posix_spawn(&child.pid_, program.c_str(), &actions, nullptr, argp.data(), envArg);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write end: while it is open, a child that exits without reporting
    // gives no end of file, and readLine would sit out its full 10 seconds.
    if (options.waitForReady) ::close(report[1]);
    if (rc != 0) {
        if (options.waitForReady) ::close(report[0]);
        throw std::runtime_error("posix_spawn " + program + " failed");
    }
    child.handle_ = adoptProcessHandle(pidfdOpen(child.pid_, 0));
    child.reportedPid_ = child.pid_;
    if (options.waitForReady) {
        const std::string line = readLine(report[0], 10000);
        ::close(report[0]);
        if (line.rfind("ready ", 0) != 0) {
            child.kill();
            throw std::runtime_error("child did not report ready: " + program);
        }
        // The number starts after the six characters of the prefix, and atoi stops at the newline:
        // "ready 4242\n" gives 4242.
        child.reportedPid_ = std::atoi(line.c_str() + 6);
    }
    return child;
}

ChildProcess ChildProcess::helper(const std::vector<std::string>& actions, SpawnOptions options) {
    std::vector<std::string> argv = {testChildPath()};
    argv.insert(argv.end(), actions.begin(), actions.end());
    return spawn(testChildPath(), argv, std::move(options));
}

// The moved-from object is left with pid -1 and marked as reaped, so its destructor neither
// signals nor waits for the child that now belongs to the new object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), reportedPid_(other.reportedPid_), handle_(std::move(other.handle_)), reaped_(other.reaped_) {
    other.pid_ = -1;
    other.reaped_ = true;
}

ChildProcess::~ChildProcess() { kill(); }

std::optional<int> ChildProcess::wait(int timeoutMs) {
    if (pid_ <= 0 || reaped_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        // WNOHANG gives 0 while the child runs, so the loop polls instead of blocking past the
        // deadline. The child is looked up before the clock, so even a timeout of 0 finds one that
        // has already ended.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return status;
        }
        if (r < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ChildProcess::kill() {
    if (pid_ <= 0 || reaped_) return;
    // Only through our own pidfd: the pid alone could name someone else by now.
    if (handle_) pidfdSendSignal(*handle_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
}

char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // last ')' is the one that ends it. In "42 (a) b) S 1" the letter two places after it is S.
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return '?';
    return text[close + 2];
}

bool waitForState(pid_t pid, char state, bool negate, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        // With negate, '?' also counts as having left the state, so a process that is gone ends
        // the wait with true. The check comes before the clock and therefore runs at least once.
        if ((processState(pid) == state) != negate) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace qb::test
