// The holds that hold: the cost of the held-state check one /proc watcher pass makes, with 1, 10
// and 100 held processes, and how soon the keeper continues a held process after our process is
// killed (SIGKILL, 100 times). Only this benchmark's own children and grandchildren are signalled.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "engine/ProcessInterceptor.h"
#include "platform/HeldProcessKeeper.h"
#include "platform/Pidfd.h"
#include "platform/ProcessTable.h"

extern char** environ;

namespace qb {
namespace {

using SteadyClock = std::chrono::steady_clock;

pid_t spawnSleep() {
    char program[] = "/usr/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {program, seconds, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) std::abort();
    return pid;
}

char stateOf(pid_t pid) {
    const auto info = ProcessTable::system().statInfo(pid);
    return info ? info->state : '?';
}

void waitForState(pid_t pid, bool stopped) {
    while ((stateOf(pid) == 'T') != stopped) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Passes signals only to the pids it was given: processes this benchmark started.
class OwnSender final : public SignalSender {
public:
    std::set<pid_t> allowed;
    Opened openHandle(pid_t pid) override {
        if (!allowed.count(pid)) return {{}, EPERM};
        return real_.openHandle(pid);
    }
    int send(pid_t pid, const ProcessHandle& handle, int signal) override {
        if (!allowed.count(pid)) return EPERM;
        return real_.send(pid, handle, signal);
    }

private:
    LinuxSignalSender real_;
};

void endAndReap(pid_t pid) {
    if (const auto handle = adoptProcessHandle(pidfdOpen(pid, 0))) pidfdSendSignal(*handle, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

void BM_HeldStateCheck(benchmark::State& state) {
    OwnSender sender;
    ProcessInterceptor interceptor(sender, ProcessTable::system());
    std::vector<pid_t> held;
    for (int64_t i = 0; i < state.range(0); ++i) {
        const pid_t pid = spawnSleep();
        sender.allowed.insert(pid);
        held.push_back(pid);
        if (interceptor.holdProcess(pid, "sleep", std::nullopt) != InterceptOutcome::held()) std::abort();
    }
    for (pid_t pid : held) waitForState(pid, true);
    for (auto _ : state) benchmark::DoNotOptimize(interceptor.checkHolds());
    state.counters["held"] = static_cast<double>(held.size());
    interceptor.resumeAllHeldProcesses();
    for (pid_t pid : held) endAndReap(pid);
}
BENCHMARK(BM_HeldStateCheck)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// A child that holds a sleep through the real interceptor and keeper, reports its pid and waits
// to be killed.
[[noreturn]] void holderChild(int report) {
    auto keeper = KeeperProcess::launch(QB_KEEPER_PATH);
    if (!keeper) std::_Exit(4);
    OwnSender sender;
    ProcessInterceptor interceptor(sender, ProcessTable::system());
    interceptor.useKeeper(keeper);
    const pid_t pid = spawnSleep();
    sender.allowed.insert(pid);
    if (interceptor.holdProcess(pid, "sleep", std::nullopt) != InterceptOutcome::held()) std::_Exit(5);
    const pid_t both[2] = {pid, keeper->pid()};
    if (::write(report, both, sizeof both) != sizeof both) std::_Exit(6);
    for (;;) ::pause();
}

void BM_KeeperResumeAfterKill(benchmark::State& state) {
    // The holder's orphans (the sleep, the keeper) come to this process to be reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<double> latenciesMs;
    for (auto _ : state) {
        for (int round = 0; round < 100; ++round) {
            int report[2];
            if (::pipe(report) != 0) std::abort();
            const pid_t holder = ::fork();
            if (holder == 0) {
                ::close(report[0]);
                holderChild(report[1]);
            }
            ::close(report[1]);
            pid_t both[2] = {0, 0};
            if (::read(report[0], both, sizeof both) != sizeof both) std::abort();
            ::close(report[0]);
            waitForState(both[0], true);
            const auto killedAt = SteadyClock::now();
            ::kill(holder, SIGKILL);
            waitForState(both[0], false);
            latenciesMs.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - killedAt).count());
            ::waitpid(holder, nullptr, 0);
            endAndReap(both[0]);
            ::waitpid(both[1], nullptr, 0);
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    std::sort(latenciesMs.begin(), latenciesMs.end());
    auto quantile = [&](double q) {
        return latenciesMs[std::min(latenciesMs.size() - 1, static_cast<size_t>(q * static_cast<double>(latenciesMs.size())))];
    };
    state.counters["kills"] = static_cast<double>(latenciesMs.size());
    state.counters["median_ms"] = quantile(0.5);
    state.counters["p99_ms"] = quantile(0.99);
    state.counters["max_ms"] = latenciesMs.back();
}
BENCHMARK(BM_KeeperResumeAfterKill)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qb

BENCHMARK_MAIN();
