// The lifecycle monitor's costs: one /proc watcher pass at this machine's process count and
// with 500 extra idle processes (as a share of one core at the 50 ms period), and the delay
// from the start of a new command to its freeze. Only the benchmark's own children are ever
// signalled: the sender refuses any other pid.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/ProcessLifecycleMonitor.h"
#include "platform/Pidfd.h"
#include "platform/ProcWatcher.h"

extern char** environ;

namespace qb {
namespace {

using SteadyClock = std::chrono::steady_clock;

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Children of this process, ended through their pidfds and reaped when dropped.
class Children {
public:
    pid_t spawn(const std::string& program, std::vector<std::string> argv) {
        std::vector<char*> pointers;
        for (auto& arg : argv) pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, pointers.data(), environ) != 0) std::abort();
        std::lock_guard guard(lock_);
        handles_[pid] = adoptProcessHandle(pidfdOpen(pid));
        return pid;
    }
    void reapFinished() {
        std::lock_guard guard(lock_);
        for (auto it = handles_.begin(); it != handles_.end();) {
            if (::waitpid(it->first, nullptr, WNOHANG) == it->first) {
                it = handles_.erase(it);
            } else {
                ++it;
            }
        }
    }
    size_t alive() {
        std::lock_guard guard(lock_);
        return handles_.size();
    }
    ~Children() {
        std::lock_guard guard(lock_);
        for (auto& [pid, handle] : handles_) {
            if (handle) pidfdSendSignal(*handle, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

private:
    std::mutex lock_;
    std::map<pid_t, ProcessHandle> handles_;
};

bool isOwnChild(pid_t pid) {
    const auto info = ProcessTable::system().statInfo(pid);
    return info && info->ppid == ::getpid();
}

// Passes signals only to this process's own children and notes when each stop went out.
class ChildrenOnlySender final : public SignalSender {
public:
    Opened openHandle(pid_t pid) override {
        if (!isOwnChild(pid)) return {{}, EPERM};
        return real_.openHandle(pid);
    }
    int send(pid_t pid, const ProcessHandle& handle, int signal) override {
        if (!isOwnChild(pid)) return EPERM;
        const int result = real_.send(pid, handle, signal);
        if (signal == SIGSTOP && result == 0) {
            std::lock_guard guard(lock_);
            stoppedAt_.emplace(pid, SteadyClock::now());
        }
        return result;
    }
    std::map<pid_t, SteadyClock::time_point> stops() {
        std::lock_guard guard(lock_);
        return stoppedAt_;
    }

private:
    LinuxSignalSender real_;
    std::mutex lock_;
    std::map<pid_t, SteadyClock::time_point> stoppedAt_;
};

// One pass of the watcher over every process of this user; arg 0: extra idle processes,
// arg 1: whether they are still young (their command lines re-read on every pass).
void BM_WatcherPass(benchmark::State& state) {
    Children extras;
    for (int64_t i = 0; i < state.range(0); ++i) extras.spawn("/usr/bin/sleep", {"sleep", "600"});
    const bool young = state.range(1) != 0;
    if (state.range(0) > 0 && !young) std::this_thread::sleep_for(std::chrono::milliseconds(2200));

    ProcWatcher watcher;
    watcher.startManual(::getuid());
    const double cpuStart = threadCpuSeconds();
    for (auto _ : state) watcher.scan();
    const double cpuPerPass = (threadCpuSeconds() - cpuStart) / static_cast<double>(state.iterations());
    state.counters["processes"] = static_cast<double>(ProcessTable::system().listAllPIDs().size());
    state.counters["watched"] = static_cast<double>(watcher.watchedCount());
    state.counters["cpu_us_per_pass"] = cpuPerPass * 1e6;
    state.counters["core_share_pct"] = cpuPerPass / ProcWatcher::kPeriodSeconds * 100;
}
BENCHMARK(BM_WatcherPass)->Args({0, 0})->Args({500, 0})->Unit(benchmark::kMicrosecond);
// Within the two seconds in which 500 fresh processes are young.
BENCHMARK(BM_WatcherPass)->Args({500, 1})->Iterations(40)->Unit(benchmark::kMicrosecond);

// 1,000 commands that live 200 ms, one started every 20 ms: the time from posix_spawn (which
// returns once the child has exec'd) to the monitor's SIGSTOP. The command is a copy of sleep
// named python3, a name the monitor offers to the freeze predicate.
void BM_ExecToFreezeDelay(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path() / ("qb-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "bin");
    const std::string command = (folder / "bin" / "python3").string();
    std::filesystem::copy_file("/usr/bin/sleep", command, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(command, std::filesystem::perms::owner_all);

    ChildrenOnlySender sender;
    const ProcessTable& table = ProcessTable::system();
    ProcessInterceptor interceptor(sender, table);
    CodeSignatureInspector signatures;
    ProcessInspector inspector(signatures);
    std::map<pid_t, SteadyClock::time_point> started;
    int64_t missed = 0;
    std::vector<double> delaysMs;

    for (auto _ : state) {
        Children children;
        {
            const auto shared = std::make_shared<ProcessLifecycleMonitor>(
                inspector, ProcessLifecycleMonitor::Services{.interceptor = interceptor, .table = table});
            ProcessLifecycleMonitor& monitor = *shared;
            ProtectedVault vault;
            vault.id = "custom.bench001";
            vault.category = VaultCategory::custom;
            vault.monitoredPaths = {(folder / "vault").string()};
            monitor.start(
                {vault}, folder.string(),
                [](int32_t pid, const std::string&, const std::string&, const std::vector<std::string>&,
                   const std::vector<std::string>&) { return isOwnChild(pid); },
                [](const ProcessInfoRecord&, const std::optional<PayloadTargetMatch>&) { return true; }, {});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int64_t count = state.range(0);
            for (int64_t i = 0; i < count; ++i) {
                const auto before = SteadyClock::now();
                const pid_t pid = children.spawn(command, {"python3", "0.2"});
                started.emplace(pid, before);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (i % 10 == 0) children.reapFinished();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            monitor.stop();
        }
        const auto stops = sender.stops();
        for (const auto& [pid, at] : started) {
            const auto stop = stops.find(pid);
            if (stop == stops.end()) {
                ++missed;
            } else {
                delaysMs.push_back(std::chrono::duration<double, std::milli>(stop->second - at).count());
            }
        }
    }
    std::filesystem::remove_all(folder);
    std::sort(delaysMs.begin(), delaysMs.end());
    auto quantile = [&](double q) {
        if (delaysMs.empty()) return -1.0;
        return delaysMs[std::min(delaysMs.size() - 1, static_cast<size_t>(q * static_cast<double>(delaysMs.size())))];
    };
    state.counters["commands"] = static_cast<double>(started.size());
    state.counters["frozen"] = static_cast<double>(delaysMs.size());
    state.counters["missed"] = static_cast<double>(missed);
    state.counters["median_ms"] = quantile(0.5);
    state.counters["p99_ms"] = quantile(0.99);
    state.counters["max_ms"] = delaysMs.empty() ? -1.0 : delaysMs.back();
}
BENCHMARK(BM_ExecToFreezeDelay)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qb

BENCHMARK_MAIN();
