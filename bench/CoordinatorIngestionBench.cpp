// Event intake into an access log at its default size: the main-thread cost of each detection.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "CoordinatorBenchFakes.h"
#include "coordinator/ProtectionCoordinator.h"

namespace qb {
namespace {

void BM_IngestIntoDefaultSizedLog(benchmark::State& state) {
    constexpr int kEvents = 100000;
    std::string templ = (std::filesystem::temp_directory_path() / "qb-bench-XXXXXX").string();
    const std::string root = mkdtemp(templ.data());
    auto clock = std::make_shared<VirtualClock>();
    auto queue = std::make_shared<ManualMainQueue>(clock);

    std::vector<AccessEvent> events;
    events.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) events.push_back(bench::sampleOwnerEvent(i, clock->now().adding(i * 0.01)));

    for (auto _ : state) {
        state.PauseTiming();
        auto coordinator = ProtectionCoordinator::make(bench::scratchCoordinatorOptions(root, clock, queue));
        for (int i = 0; i < ProtectionCoordinator::defaultMaxAccessLogEvents; ++i)
            coordinator->ingestDetectedEvent(events[static_cast<size_t>(kEvents - 1 - i)], std::nullopt);
        state.ResumeTiming();

        for (const auto& event : events) coordinator->ingestDetectedEvent(event, std::nullopt);
        benchmark::DoNotOptimize(coordinator->accessLog.get().size());
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
    std::filesystem::remove_all(root);
}

BENCHMARK(BM_IngestIntoDefaultSizedLog)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qb
