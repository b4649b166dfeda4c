// Event intake into a full access log with the Qt adapter subscribed, beside the same intake
// without it: what the views' notifications add to the main-thread cost of each detection.
// Both drain the main queue after every event, as the event loop's turn would.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <QObject>

#include <filesystem>

#include "CoordinatorBenchFakes.h"
#include "coordinator/ProtectionCoordinator.h"
#include "views/CoordinatorSignals.h"

namespace qb {
namespace {

constexpr int kEvents = 100000;

void ingest(benchmark::State& state, bool withAdapter) {
    std::string templ = (std::filesystem::temp_directory_path() / "qb-bench-XXXXXX").string();
    const std::string root = mkdtemp(templ.data());
    auto clock = std::make_shared<VirtualClock>();
    auto queue = std::make_shared<ManualMainQueue>(clock);
    std::vector<AccessEvent> events;
    events.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) events.push_back(bench::sampleOwnerEvent(i, clock->now().adding(i * 0.01)));

    size_t seen = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto options = bench::scratchCoordinatorOptions(root, clock, queue);
        auto localization = options.localization;
        auto coordinator = ProtectionCoordinator::make(options);
        for (int i = 0; i < ProtectionCoordinator::defaultMaxAccessLogEvents; ++i)
            coordinator->ingestDetectedEvent(events[static_cast<size_t>(kEvents - 1 - i)], std::nullopt);
        queue->drain();
        std::unique_ptr<CoordinatorSignals> adapter;
        if (withAdapter) {
            adapter = std::make_unique<CoordinatorSignals>(coordinator, queue, localization);
            // A list view's slot: it reads the log when told it changed.
            QObject::connect(adapter.get(), &CoordinatorSignals::accessLogChanged,
                             [&] { seen += coordinator->accessLog.get().size(); });
            QObject::connect(adapter.get(), &CoordinatorSignals::pendingHeldEventsChanged,
                             [&] { seen += coordinator->pendingHeldEvents.get().size(); });
        }
        state.ResumeTiming();

        for (const auto& event : events) {
            coordinator->ingestDetectedEvent(event, std::nullopt);
            queue->drain();
        }
        benchmark::DoNotOptimize(coordinator->accessLog.get().size());
    }
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(state.iterations() * kEvents);
    std::filesystem::remove_all(root);
}

void BM_IngestCoordinatorOnly(benchmark::State& state) { ingest(state, false); }
void BM_IngestWithQtAdapter(benchmark::State& state) { ingest(state, true); }

BENCHMARK(BM_IngestCoordinatorOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IngestWithQtAdapter)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qb
