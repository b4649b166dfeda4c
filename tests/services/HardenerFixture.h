#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "services/CredentialHardener.h"
#include "support/TempHome.h"
#include "support/Unprivileged.h"

namespace qb::test {

// Code that no backend knows: every path reads as unsigned.
class NoCodeIdentity final : public CodeIdentity {
public:
    std::optional<CodeIdentityFacts> identifyPath(const std::string&) override { return std::nullopt; }
    std::optional<CodeIdentityFacts> identifyExecutable(const std::string&, int) override { return std::nullopt; }
};

class HardenerTest : public ::testing::Test {
protected:
    CodeSignatureInspector inspector{std::make_shared<NoCodeIdentity>()};
    VirtualClock clock;
    CredentialHardener hardener{inspector, clock};
    TempHome home;

    mode_t modeOf(const std::string& relative) const {
        struct stat st {};
        return ::lstat(home.at(relative).c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
    }
    std::string link(const std::string& target, const std::string& relative) const {
        const std::string path = home.at(relative);
        if (::symlink(target.c_str(), path.c_str()) != 0) ADD_FAILURE() << "symlink " << path;
        return path;
    }
    std::string fifo(const std::string& relative) const {
        const std::string path = home.at(relative);
        if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
        return path;
    }
};

// Deploys the canary into the home as an ordinary user (nobody, when we are root); empty when
// the deployment threw with the expected errno.
inline std::string canaryDeploymentAsUserFails(const std::string& homePath, int expectedErrno) {
    return testing::runUnprivileged([&]() -> std::string {
        CodeSignatureInspector inspector{std::make_shared<NoCodeIdentity>()};
        CredentialHardener hardener{inspector};
        try {
            hardener.deployCanaryTrap(homePath);
        } catch (const std::system_error& error) {
            return error.code().value() == expectedErrno ? "" : "unexpected error " + std::string(error.what());
        }
        return "the deploy did not throw";
    });
}

// Runs a scenario in a forked child and fails when it has not finished within a generous
// deadline, so a read that blocks (a FIFO opened for reading with no writer) fails the test
// instead of hanging it. The scenario returns an empty text when it passed.
inline std::string finishesWithoutBlocking(const std::function<std::string()>& scenario) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(fds[0]);
        const std::string result = scenario();
        if (!result.empty() && ::write(fds[1], result.data(), result.size()) < 0) _exit(2);
        _exit(result.empty() ? 0 : 1);
    }
    ::close(fds[1]);
    std::string message;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd pfd{fds[0], POLLIN, 0};
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(&pfd, 1, 100) > 0) {
            char buffer[512];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) {
                ended = true;
                break;
            }
            message.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fds[0]);
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!ended) return "the scenario blocked";
    if (!WIFEXITED(status)) return "the scenario's child did not exit normally";
    if (WEXITSTATUS(status) != 0 && message.empty()) return "the scenario failed";
    return message;
}

}  // namespace qb::test
