#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/Pidfd.h"

namespace qb {

// A child program we started ourselves, known by the pidfd taken before anyone could reap it:
// signals go through that pidfd, so none reaches a later holder of its pid, and the child is
// reaped through it once it has ended, so no zombie stays behind.
class SpawnedProcess {
public:
    struct Started {
        std::unique_ptr<SpawnedProcess> process;  // empty on failure
        int error = 0;                            // errno of the failed start
    };

    struct Options {
        bool newSession = false;       // the child leads a session of its own (setsid)
        bool inputFromNull = false;    // standard input on /dev/null instead of ours
    };

    // posix_spawn of program with argv (argv[0] included), the environment, working folder and
    // standard input inherited, standard output and error on /dev/null, no other descriptor of
    // ours and no blocked or ignored signal passed on.
    static Started start(const std::string& program, const std::vector<std::string>& argv) {
        return start(program, argv, Options{});
    }
    static Started start(const std::string& program, const std::vector<std::string>& argv, const Options& options);

    // Reaps the child when it has ended; never waits for it and never signals it.
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    pid_t pid() const { return pid_; }
    const ProcessHandle& handle() const { return handle_; }
    // True until the child ends (its pidfd has not become readable); a stopped child runs.
    bool isRunning() const;
    // Waits up to `wait` for the child to end, then reaps it; true once it is reaped.
    bool reap(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    bool isReaped() const { return reaped_; }

private:
    SpawnedProcess(pid_t pid, ProcessHandle handle) : pid_(pid), handle_(std::move(handle)) {}

    const pid_t pid_;
    const ProcessHandle handle_;
    bool reaped_ = false;
};

}  // namespace qb
