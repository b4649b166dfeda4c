// Event intake into an access log at its default size: the main-thread cost of each detection.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "CoordinatorBenchFakes.h"
#include "coordinator/ProtectionCoordinator.h"

namespace qb {
namespace {

// A browser-like owner reading its store, with the facts a real record carries.
AccessEvent sampleEvent(int index, Date when) {
    ProcessInfoRecord actor;
    actor.pid = 10000 + index % 4000;
    actor.ppid = 1;
    actor.uid = 1000;
    actor.executablePath = "/usr/lib/chromium/chromium";
    actor.processName = "chromium";
    actor.arguments = {"/usr/lib/chromium/chromium", "--type=utility", "--utility-sub-type=network.mojom.NetworkService",
                       "--lang=en-US", "--service-sandbox-type=none"};
    actor.ancestry = {{1, "systemd", "/usr/lib/systemd/systemd"}, {2100, "chromium", "/usr/lib/chromium/chromium"}};
    actor.codeSignature.isSigned = true;
    actor.codeSignature.isValid = true;
    actor.codeSignature.isApplePlatformBinary = true;
    actor.codeSignature.bundleID = "chromium";
    actor.codeSignature.signingAuthority = "Debian";
    const AccessVerdict verdict = index % 50 == 0 ? AccessVerdict::stopped
                                  : index % 10 == 0 ? AccessVerdict::watched
                                                    : AccessVerdict::allowed;
    return AccessEvent::make(Uuid::random(), when, std::move(actor), "browser.chrome", "Google Chrome",
                             VaultCategory::browser,
                             "/home/ada/.config/chromium/Default/Login Data" + std::to_string(index % 7), std::nullopt,
                             "reads", verdict, ThreatKind::ownerAccess, "Verified owner access.", "VNode/libproc", false,
                             std::nullopt);
}

void BM_IngestIntoDefaultSizedLog(benchmark::State& state) {
    constexpr int kEvents = 100000;
    std::string templ = (std::filesystem::temp_directory_path() / "qb-bench-XXXXXX").string();
    const std::string root = mkdtemp(templ.data());
    auto clock = std::make_shared<VirtualClock>();
    auto queue = std::make_shared<ManualMainQueue>(clock);

    std::vector<AccessEvent> events;
    events.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) events.push_back(sampleEvent(i, clock->now().adding(i * 0.01)));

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
