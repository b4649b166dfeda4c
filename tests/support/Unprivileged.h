#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace qb::testing {

// Runs a scenario that root would pass trivially (a read-only folder, a mode-000 file) as an
// ordinary user: directly when we are one, else in a forked child that drops to nobody first.
// The scenario returns an empty text when it passed, else what went wrong.
inline std::string runUnprivileged(const std::function<std::string()>& scenario) {
    if (geteuid() != 0) return scenario();
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        close(fds[0]);
        std::string result;
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            result = "could not drop privileges";
        else
            result = scenario();
        if (!result.empty() && write(fds[1], result.data(), result.size()) < 0) result = "x";
        _exit(result.empty() ? 0 : 1);
    }
    close(fds[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status)) return "the unprivileged child did not exit normally";
    if (WEXITSTATUS(status) != 0 && message.empty()) return "the unprivileged child failed";
    return message;
}

}  // namespace qb::testing
