/*
 * Starts a child program with posix_spawn and follows it through a pidfd rather than its pid.
 * start prepares the file actions and signal attributes, spawns, then opens the pidfd; an object
 * is created only when both steps succeed, so it holds an open handle on its own child. isRunning
 * looks at that handle without reaping, while reap consumes the ended child and sets reaped_,
 * which answers later calls at once. The destructor makes one last reap attempt with no wait.
 */
#include "platform/SpawnedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace qb {

SpawnedProcess::Started SpawnedProcess::start(const std::string& program, const std::vector<std::string>& argv,
                                              const Options& options) {
    if (argv.empty()) return {nullptr, EINVAL};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.inputFromNull) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A descriptor without close-on-exec (a fanotify group among them) must not outlive the exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    // The signal mask and ignored signals survive an exec, so both are reset here instead of being
    // inherited.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                             (options.newSession ? POSIX_SPAWN_SETSID : 0)));

    // posix_spawn takes mutable pointers and a null terminator. The pointers lead into args, which
    // must not change before the spawn.
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return {nullptr, error};

    // Until we reap it, the pid cannot pass to anyone else: this pidfd names our child.
    ProcessHandle handle = adoptProcessHandle(pidfdOpen(pid, 0));
    if (!handle) {
        // kill and waitpid may overwrite errno. The child is killed and reaped because no object
        // will own it.
        const int openError = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {nullptr, openError};
    }
    ::fcntl(*handle, F_SETFD, FD_CLOEXEC);
    return {std::unique_ptr<SpawnedProcess>(new SpawnedProcess(pid, std::move(handle))), 0};
}

SpawnedProcess::~SpawnedProcess() { reap(); }

bool SpawnedProcess::isRunning() const { return !reaped_ && !pidfdHasExited(*handle_); }

bool SpawnedProcess::reap(std::chrono::milliseconds wait) {
    if (reaped_) return true;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // With WNOHANG, waitid also returns 0 while the child runs and leaves si_pid at 0, so info
        // is zeroed on each pass.
        siginfo_t info{};
        const int r = ::waitid(P_PIDFD, static_cast<id_t>(*handle_), &info, WEXITED | WNOHANG);
        // ECHILD: reaped already (SIGCHLD ignored process-wide reaps children itself).
        if ((r == 0 && info.si_pid != 0) || (r < 0 && errno == ECHILD)) {
            reaped_ = true;
            return true;
        }
        if (r < 0 && errno != EINTR) return false;
        // Measured against a fixed deadline: a 100 ms wait interrupted after 30 ms polls for at
        // most 70 more. A zero wait tries once.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // The pidfd turns readable when the child ends.
        pollfd p{*handle_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

}  // namespace qb
