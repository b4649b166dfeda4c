// A fixed, self-made setting for the benchmarks that read the process table: the body runs as
// pid 1 of a fresh PID namespace with its own /proc, so it sees only the processes it starts,
// never the runner's. Needs root (CI and the benchmark runs are root); elsewhere it says so.
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace qb::bench {

// The named numbers a body reports back, one "name value" line each.
using Figures = std::map<std::string, double>;

// Runs `body` as pid 1 of a new PID and mount namespace with /proc mounted afresh; its figures,
// or an error text. Everything the body started dies with it.
inline std::optional<Figures> runInPidNamespace(const std::function<Figures()>& body, std::string& error) {
    if (::geteuid() != 0) {
        error = "needs root for a PID namespace of its own";
        return std::nullopt;
    }
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        error = "pipe failed";
        return std::nullopt;
    }
    std::fflush(nullptr);
    const pid_t outer = ::fork();
    if (outer < 0) {
        error = "fork failed";
        return std::nullopt;
    }
    if (outer == 0) {
        ::close(pipeFds[0]);
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(10);
        const pid_t init = ::fork();
        if (init < 0) ::_exit(11);
        if (init == 0) {
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(12);
            if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(13);
            const Figures figures = body();
            std::ostringstream out;
            for (const auto& [name, value] : figures) out << name << ' ' << value << '\n';
            const std::string text = out.str();
            size_t written = 0;
            while (written < text.size()) {
                const ssize_t n = ::write(pipeFds[1], text.data() + written, text.size() - written);
                if (n <= 0) break;
                written += static_cast<size_t>(n);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(init, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 14);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(outer, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "namespace body failed (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
        return std::nullopt;
    }
    Figures figures;
    std::istringstream in(text);
    std::string name;
    double value = 0;
    while (in >> name >> value) figures[name] = value;
    return figures;
}

// Idle children of the namespace's pid 1, killed with it.
inline void spawnSleepers(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        char sleepPath[] = "/usr/bin/sleep";
        char seconds[] = "3600";
        char* argv[] = {sleepPath, seconds, nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, sleepPath, nullptr, nullptr, argv, environ) != 0) std::abort();
    }
}

inline size_t processCount() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') ++count;
        ::closedir(dir);
    }
    return count;
}

// The thread of this process first given this name (threads it starts inherit the name).
inline std::optional<std::string> threadPath(const std::string& name) {
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return std::nullopt;
    std::optional<long> first;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string threadName;
        std::getline(comm, threadName);
        const long tid = std::strtol(entry->d_name, nullptr, 10);
        if (threadName == name && (!first || tid < *first)) first = tid;
    }
    ::closedir(dir);
    if (!first) return std::nullopt;
    return "/proc/self/task/" + std::to_string(*first);
}

// That thread's run time, from its schedstat.
inline std::optional<double> threadRunSeconds(const std::string& name) {
    const auto task = threadPath(name);
    if (!task) return std::nullopt;
    std::ifstream schedstat(*task + "/schedstat");
    double ns = 0;
    if (!(schedstat >> ns)) return std::nullopt;
    return ns * 1e-9;
}

// How often that thread gave up the processor: its wake-ups.
inline std::optional<double> threadSwitches(const std::string& name) {
    const auto task = threadPath(name);
    if (!task) return std::nullopt;
    std::ifstream status(*task + "/status");
    std::string line;
    double total = 0;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::stod(line.substr(line.find(':') + 1));
    }
    return total;
}

inline double monotonicSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The body's figures as the benchmark's counters, `timeFigure` as its iteration time; a body that
// could not run skips the benchmark with its error.
inline void report(benchmark::State& state, const std::optional<Figures>& figures, const std::string& error,
                   const std::string& timeFigure) {
    if (!figures) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (const auto& [name, value] : *figures) state.counters[name] = value;
    state.SetIterationTime(figures->at(timeFigure));
}

}  // namespace qb::bench
