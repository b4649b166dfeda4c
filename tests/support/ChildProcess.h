#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/Pidfd.h"

namespace qb::test {

// The helper program built beside the tests (see TestChild.cpp).
std::string testChildPath();

struct SpawnOptions {
    std::vector<std::string> environment;  // replaces the inherited one when not empty
    bool inheritEnvironment = true;        // with an empty list: inherit, or start empty
    bool waitForReady = true;              // wait for the "ready PID" line on descriptor 3
    int standardInput = -1;                // descriptors given to the child as 0 and 1
    int standardOutput = -1;

    static SpawnOptions withEnvironment(std::vector<std::string> environment) {
        SpawnOptions options;
        options.environment = std::move(environment);
        options.inheritEnvironment = false;
        return options;
    }
    // For a child that exits at once and never reports.
    static SpawnOptions notWaiting() {
        SpawnOptions options;
        options.waitForReady = false;
        return options;
    }
};

// A child this test started with posix_spawn (so it inherits no fanotify group and runs no
// code of ours between fork and exec). Killed through its pidfd and reaped when dropped.
class ChildProcess {
public:
    // Starts program with argv (argv[0] included).
    static ChildProcess spawn(const std::string& program, const std::vector<std::string>& argv, SpawnOptions options);
    static ChildProcess spawn(const std::string& program, const std::vector<std::string>& argv) {
        return spawn(program, argv, SpawnOptions{});
    }
    // The helper program with these actions.
    static ChildProcess helper(const std::vector<std::string>& actions, SpawnOptions options = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The pid the deepest generation reported (itself for a single child).
    pid_t reportedPid() const { return reportedPid_; }
    bool started() const { return pid_ > 0; }
    // Waits for the child to end and returns its waitpid status; absent after the timeout.
    std::optional<int> wait(int timeoutMs = 5000);
    // Kills (SIGKILL through the pidfd) and reaps it, unless already reaped.
    void kill();

private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    pid_t reportedPid_ = -1;
    ProcessHandle handle_;
    bool reaped_ = false;
};

// State letter of /proc/PID/stat ('?' when unreadable).
char processState(pid_t pid);
// Polls until the state is (or, with `negate`, is no longer) the letter; false on timeout.
bool waitForState(pid_t pid, char state, bool negate = false, int timeoutMs = 3000);

}  // namespace qb::test
