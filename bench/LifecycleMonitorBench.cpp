// The lifecycle monitor's costs, each in a PID namespace of its own holding a fixed number of
// processes: the CPU time of the running /proc watcher's thread over a window, and the delay from
// the start of a new command to the moment it is stopped. Only the benchmark's own children are
// ever signalled: the sender refuses any other pid.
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

#include "BenchNamespace.h"
#include "engine/ProcessLifecycleMonitor.h"
#include "platform/Pidfd.h"
#include "platform/ProcWatcher.h"

extern char** environ;

namespace qb {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool isOwnChild(pid_t pid) {
    const auto info = ProcessTable::system().statInfo(pid);
    return info && info->ppid == ::getpid();
}

// Passes signals only to this process's own children.
class ChildrenOnlySender final : public SignalSender {
public:
    Opened openHandle(pid_t pid) override {
        if (!isOwnChild(pid)) return {{}, EPERM};
        return real_.openHandle(pid);
    }
    int send(pid_t pid, const ProcessHandle& handle, int signal) override {
        if (!isOwnChild(pid)) return EPERM;
        return real_.send(pid, handle, signal);
    }

private:
    LinuxSignalSender real_;
};

// The running watcher among `range(0)` processes, none of them young: its thread's CPU time over
// a ten-second window as a share of one core; the time column is its CPU time per pass.
void BM_WatcherThreadCpu(benchmark::State& state) {
    const auto processes = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        std::string error;
        const auto figures = bench::runInPidNamespace(
            [&] {
                bench::spawnSleepers(processes - 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the young age
                ProcWatcher watcher;
                std::atomic<uint64_t> passes{0};
                watcher.setPassObserver([&] { ++passes; });
                watcher.start(::getuid());
                std::this_thread::sleep_for(std::chrono::seconds(1));
                const double cpu0 = bench::threadRunSeconds("proc-watcher").value_or(0);
                const double switches0 = bench::threadSwitches("proc-watcher").value_or(0);
                const double wall0 = bench::monotonicSeconds();
                const uint64_t passes0 = passes;
                std::this_thread::sleep_for(std::chrono::seconds(10));
                const double cpu1 = bench::threadRunSeconds("proc-watcher").value_or(0);
                const double switches1 = bench::threadSwitches("proc-watcher").value_or(0);
                const double wall1 = bench::monotonicSeconds();
                const auto passCount = static_cast<double>(passes - passes0);
                bench::Figures f;
                f["processes"] = static_cast<double>(bench::processCount());
                f["watched"] = static_cast<double>(watcher.watchedCount());
                f["passes"] = passCount;
                f["wakeups"] = switches1 - switches0;
                f["core_share_pct"] = (cpu1 - cpu0) / (wall1 - wall0) * 100;
                f["cpu_s_per_pass"] = passCount > 0 ? (cpu1 - cpu0) / passCount : 0;
                watcher.stop();
                return f;
            },
            error);
        bench::report(state, figures, error, "cpu_s_per_pass");
    }
}
BENCHMARK(BM_WatcherThreadCpu)->Arg(175)->Arg(675)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Among 175 processes, 1,000 commands that live 200 ms, one started every 20 ms: the time from
// posix_spawn (which returns once the child has exec'd) to the moment the child is stopped, as
// waitid reports it. The command is a copy of sleep named python3, a name the monitor offers to
// the freeze predicate. The time column is the median delay.
void BM_ExecToFreezeDelay(benchmark::State& state) {
    const int64_t count = state.range(0);
    for (auto _ : state) {
        std::string error;
        const auto figures = bench::runInPidNamespace(
            [&] {
                bench::spawnSleepers(174);
                const auto folder = std::filesystem::temp_directory_path() / ("qb-bench-" + std::to_string(::getppid()));
                std::filesystem::create_directories(folder / "bin");
                const std::string command = (folder / "bin" / "python3").string();
                std::filesystem::copy_file("/usr/bin/sleep", command, std::filesystem::copy_options::overwrite_existing);
                std::filesystem::permissions(command, std::filesystem::perms::owner_all);

                ChildrenOnlySender sender;
                const ProcessTable& table = ProcessTable::system();
                ProcessInterceptor interceptor(sender, table);
                CodeSignatureInspector signatures;
                ProcessInspector inspector(signatures);
                std::mutex lock;
                std::map<pid_t, SteadyClock::time_point> started;
                std::map<pid_t, SteadyClock::time_point> stopped;
                std::atomic<bool> done{false};
                // The moment each child stops, and the reaping of those that end.
                std::thread waiter([&] {
                    while (!done) {
                        siginfo_t info{};
                        if (::waitid(P_ALL, 0, &info, WSTOPPED | WEXITED) != 0) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            continue;
                        }
                        const auto at = SteadyClock::now();
                        if (info.si_code != CLD_STOPPED) continue;
                        std::lock_guard guard(lock);
                        stopped.emplace(info.si_pid, at);
                    }
                });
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
                        // A threat: the frozen command stays stopped, as it would until the user's verdict.
                        [](const ProcessInfoRecord&, const std::optional<PayloadTargetMatch>&) { return false; }, {});
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    for (int64_t i = 0; i < count; ++i) {
                        char name[] = "python3";
                        char seconds[] = "0.2";
                        char* argv[] = {name, seconds, nullptr};
                        const auto before = SteadyClock::now();
                        pid_t pid = -1;
                        if (::posix_spawn(&pid, command.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
                        {
                            std::lock_guard guard(lock);
                            started.emplace(pid, before);
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    monitor.stop();
                }
                done = true;
                std::vector<double> delaysMs;
                int64_t missed = 0;
                {
                    std::lock_guard guard(lock);
                    for (const auto& [pid, at] : started) {
                        const auto stop = stopped.find(pid);
                        if (stop == stopped.end()) {
                            ++missed;
                        } else {
                            delaysMs.push_back(std::chrono::duration<double, std::milli>(stop->second - at).count());
                        }
                    }
                }
                // Wakes the waiter, which then sees it is done; the namespace ends the rest.
                char truePath[] = "/usr/bin/true";
                char* trueArgv[] = {truePath, nullptr};
                pid_t wake = -1;
                ::posix_spawn(&wake, truePath, nullptr, nullptr, trueArgv, environ);
                waiter.join();
                std::filesystem::remove_all(folder);
                std::sort(delaysMs.begin(), delaysMs.end());
                auto quantile = [&](double q) {
                    if (delaysMs.empty()) return -1.0;
                    return delaysMs[std::min(delaysMs.size() - 1,
                                             static_cast<size_t>(q * static_cast<double>(delaysMs.size())))];
                };
                bench::Figures f;
                f["processes"] = 175;
                f["commands"] = static_cast<double>(count);
                f["frozen"] = static_cast<double>(delaysMs.size());
                f["missed"] = static_cast<double>(missed);
                f["p50_ms"] = quantile(0.5);
                f["p99_ms"] = quantile(0.99);
                f["max_ms"] = delaysMs.empty() ? -1.0 : delaysMs.back();
                f["p50_s"] = quantile(0.5) / 1000;
                return f;
            },
            error);
        bench::report(state, figures, error, "p50_s");
    }
}
BENCHMARK(BM_ExecToFreezeDelay)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qb

BENCHMARK_MAIN();
