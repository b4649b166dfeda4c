// The costs on the detection path: one process snapshot, warm and cold, and one pass of the
// open-file scan's queries over every process of the machine. Read-only: nothing is signalled
// but the benchmark's own child.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include "engine/PolicyEngine.h"
#include "engine/ProcessInspector.h"
#include "models/VaultCatalog.h"
#include "platform/Pidfd.h"

extern char** environ;

namespace qb {
namespace {

// A sleeping child with this process's environment, ended through its pidfd.
class SleepingChild {
public:
    SleepingChild() {
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
        if (::posix_spawn(&pid_, "/usr/bin/sleep", nullptr, nullptr, argv, environ) != 0) std::abort();
        handle_ = adoptProcessHandle(pidfdOpen(pid_));
    }
    ~SleepingChild() {
        if (handle_) pidfdSendSignal(*handle_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    ProcessHandle handle_;
};

SleepingChild& child() {
    static SleepingChild instance;
    return instance;
}

void BM_InspectProcessWarm(benchmark::State& state) {
    const pid_t pid = child().pid();
    ProcessInspector inspector(CodeSignatureInspector::shared());
    inspector.inspectProcess(pid);
    for (auto _ : state) benchmark::DoNotOptimize(inspector.inspectProcess(pid));
}
BENCHMARK(BM_InspectProcessWarm);

// A fresh signature inspector each time: nothing cached for the executable.
void BM_InspectProcessCold(benchmark::State& state) {
    const pid_t pid = child().pid();
    for (auto _ : state) {
        auto signatures = std::make_unique<CodeSignatureInspector>();
        ProcessInspector inspector(*signatures);
        benchmark::DoNotOptimize(inspector.inspectProcess(pid));
    }
}
BENCHMARK(BM_InspectProcessCold);

std::vector<std::string> catalogPrefixes() {
    const char* home = std::getenv("HOME");
    std::vector<std::string> paths;
    for (const auto& vault : VaultCatalog::defaultVaults())
        for (const auto& path : vault.monitoredPaths) paths.push_back(PolicyEngine::normalizePath(path, home ? home : "/"));
    return ProcessInspector::buildWatchedCPrefixes(paths);
}

void BM_OpenCandidateVaultPathsFullPass(benchmark::State& state) {
    const auto prefixes = catalogPrefixes();
    size_t processes = 0, candidates = 0;
    for (auto _ : state) {
        const auto pids = ProcessInspector::listAllPIDs();
        processes = pids.size();
        candidates = 0;
        for (pid_t pid : pids) candidates += ProcessInspector::openCandidateVaultPaths(pid, 0, prefixes).size();
    }
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["candidates"] = static_cast<double>(candidates);
    state.counters["prefixes"] = static_cast<double>(prefixes.size());
}
BENCHMARK(BM_OpenCandidateVaultPathsFullPass)->Unit(benchmark::kMillisecond);

void BM_ActivityStampFullPass(benchmark::State& state) {
    for (auto _ : state) {
        for (pid_t pid : ProcessInspector::listUserPIDs(::getuid()))
            benchmark::DoNotOptimize(ProcessInspector::queryActivityStamp(pid));
    }
}
BENCHMARK(BM_ActivityStampFullPass)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qb

BENCHMARK_MAIN();
