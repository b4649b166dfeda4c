#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/CodeSignatureInspector.h"
#include "platform/DpkgProvenance.h"
#include "platform/FileHandle.h"
#include "platform/ProcessExecutable.h"

namespace {

using namespace qb;

std::string packagedTool() {
    for (const char* path : {"/usr/bin/ssh", "/usr/bin/git", "/usr/bin/cmake"}) {
        if (std::filesystem::exists(path)) return path;
    }
    return "/usr/bin/cat";
}

// First use of the package database: reading and indexing every *.md5sums file.
void BM_DpkgIndexBuild(benchmark::State& state) {
    std::size_t files = 0;
    for (auto _ : state) {
        DpkgProvenance dpkg;
        files = dpkg.indexedFileCount();
        benchmark::DoNotOptimize(files);
    }
    state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_DpkgIndexBuild)->Unit(benchmark::kMillisecond)->Iterations(10);

// A first static check once the index exists: resolve, look up, MD5 of the whole file.
void BM_InspectCold(benchmark::State& state) {
    const std::string tool = packagedTool();
    for (auto _ : state) {
        state.PauseTiming();
        auto dpkg = std::make_shared<DpkgProvenance>();  // empty digest cache
        dpkg->indexedFileCount();
        CodeSignatureInspector inspector(dpkg);
        state.ResumeTiming();
        benchmark::DoNotOptimize(inspector.inspect(tool));
    }
    state.SetLabel(tool);
}
BENCHMARK(BM_InspectCold)->Unit(benchmark::kMillisecond)->Iterations(20);

// A repeated check of an unchanged file: one lstat and a map look-up.
void BM_InspectWarm(benchmark::State& state) {
    const std::string tool = packagedTool();
    CodeSignatureInspector inspector;
    inspector.inspect(tool);
    for (auto _ : state) benchmark::DoNotOptimize(inspector.inspect(tool));
}
BENCHMARK(BM_InspectWarm)->Unit(benchmark::kMicrosecond);

// A running process whose executable was checked before: /proc reads and a look-up, no hashing.
void BM_InspectAuditTokenWarm(benchmark::State& state) {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("/usr/bin/sleep"), const_cast<char*>("60"), nullptr};
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
        state.SkipWithError("spawn failed");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    AuditToken token;
    token.pid = pid;
    const auto stat = readRegularFile("/proc/" + std::to_string(pid) + "/stat", 4096, LinkPolicy::follow);
    token.startTime = stat ? startTimeFromStat(*stat).value_or(0) : 0;
    CodeSignatureInspector inspector;
    inspector.inspect("/usr/bin/sleep");
    for (auto _ : state) benchmark::DoNotOptimize(inspector.inspectAuditToken(token));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_InspectAuditTokenWarm)->Unit(benchmark::kMicrosecond);

// The prewarm as monitoring starts it the first time: index build and the tools' digests.
void BM_PrewarmFirstRun(benchmark::State& state) {
    for (auto _ : state) {
        CodeSignatureInspector inspector(std::make_shared<DpkgProvenance>());
        inspector.prewarmCommonBinaries();
    }
}
BENCHMARK(BM_PrewarmFirstRun)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
