// The costs on the detection path: one process snapshot, warm and cold, and one pass of the
// open-file scan's queries over 175 idle processes in a PID namespace of their own, with the
// vault prefixes of a temporary home. Read-only: nothing is signalled but the benchmark's own
// child.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include "BenchNamespace.h"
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

std::vector<std::string> catalogPrefixes(const std::string& home) {
    std::vector<std::string> paths;
    for (const auto& vault : VaultCatalog::defaultVaults())
        for (const auto& path : vault.monitoredPaths) paths.push_back(PolicyEngine::normalizePath(path, home));
    return ProcessInspector::buildWatchedCPrefixes(paths);
}

// Runs `pass` over the namespace's processes until `passes` have run; the time column is the
// mean time of one pass.
template <class Pass>
void passInNamespace(benchmark::State& state, size_t passes, Pass pass) {
    for (auto _ : state) {
        std::string error;
        const auto figures = bench::runInPidNamespace(
            [&] {
                bench::spawnSleepers(174);
                const auto pids = ProcessInspector::listAllPIDs();
                const double start = bench::monotonicSeconds();
                double found = 0;
                for (size_t i = 0; i < passes; ++i) found = static_cast<double>(pass());
                bench::Figures f;
                f["processes"] = static_cast<double>(pids.size());
                f["found"] = found;
                f["seconds_per_pass"] = (bench::monotonicSeconds() - start) / static_cast<double>(passes);
                return f;
            },
            error);
        bench::report(state, figures, error, "seconds_per_pass");
    }
}

void BM_OpenCandidateVaultPathsFullPass(benchmark::State& state) {
    const auto prefixes = catalogPrefixes("/tmp/qb-bench-home");
    passInNamespace(state, 200, [&] {
        size_t candidates = 0;
        for (pid_t pid : ProcessInspector::listAllPIDs())
            candidates += ProcessInspector::openCandidateVaultPaths(pid, 0, prefixes).size();
        return candidates;
    });
    state.counters["prefixes"] = static_cast<double>(prefixes.size());
}
BENCHMARK(BM_OpenCandidateVaultPathsFullPass)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ActivityStampFullPass(benchmark::State& state) {
    passInNamespace(state, 200, [&] {
        size_t stamps = 0;
        for (pid_t pid : ProcessInspector::listUserPIDs(::getuid()))
            stamps += ProcessInspector::queryActivityStamp(pid).has_value();
        return stamps;
    });
}
BENCHMARK(BM_ActivityStampFullPass)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qb

BENCHMARK_MAIN();
