// The Access Log tab on screen while events come in: a full log of 500, and at each turn a batch
// of new events at its head and as many old ones gone from its end, as the intake publishes them.
// Measures the tab's refresh for that change (the list, its rows and the inspector) and the rest of
// that event-loop turn: layout, the deletion of replaced widgets and the offscreen paint.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <QApplication>

#include <filesystem>

#include "CoordinatorBenchFakes.h"
#include "views/CoordinatorSignals.h"
#include "views/ViewRefresh.h"
#include "views/controlcenter/accesslog/LiveAccessLogView.h"

namespace qb {
namespace {

QApplication& application() {
    static int argc = 1;
    static char name[] = "views_bench";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("LC_ALL", "C.UTF-8", 1);
    setenv("TZ", "UTC", 1);
    static QApplication app(argc, argv);
    return app;
}

void refreshTab(benchmark::State& state) {
    application();
    const int batch = int(state.range(0));
    const int logSize = ProtectionCoordinator::defaultMaxAccessLogEvents;
    std::string templ = (std::filesystem::temp_directory_path() / "qb-bench-XXXXXX").string();
    const std::string root = mkdtemp(templ.data());
    auto clock = std::make_shared<VirtualClock>();
    auto queue = std::make_shared<ManualMainQueue>(clock);
    auto options = bench::scratchCoordinatorOptions(root, clock, queue);
    auto localization = options.localization;
    auto coordinator = ProtectionCoordinator::make(options);
    int next = 0;
    AccessEventList log;
    for (; next < logSize; ++next)
        log.pushFront(std::make_shared<const AccessEvent>(bench::sampleOwnerEvent(next, clock->now().adding(next))));
    coordinator->accessLog.set(log);
    queue->drain();

    {
        CoordinatorSignals signals(coordinator, queue, localization);
        LiveAccessLogView view(ControlCenterContext{coordinator, &signals, localization});
        view.resize(1100, 720);
        view.show();
        QCoreApplication::processEvents();
        ViewRefresh* refresh = view.findChild<ViewRefresh*>();
        const auto turn = [&] {
            AccessEventList newer = coordinator->accessLog.get();
            for (int i = 0; i < batch; ++i, ++next)
                newer.pushFront(
                    std::make_shared<const AccessEvent>(bench::sampleOwnerEvent(next, clock->now().adding(next))));
            std::vector<bool> drop(newer.size(), false);
            for (size_t i = size_t(logSize); i < newer.size(); ++i) drop[i] = true;
            newer.removeAt(drop);
            coordinator->accessLog.set(std::move(newer));
            queue->drain();
            refresh->flush();
            QCoreApplication::processEvents();
        };
        turn();  // the first refresh builds what later ones may keep
        for (auto _ : state) turn();
        state.counters["rows"] = double(view.builtRows().size());
    }
    state.SetItemsProcessed(state.iterations() * batch);
    std::filesystem::remove_all(root);
}

// Eight new events: a 32 ms turn of the stream of cat reads.
BENCHMARK(refreshTab)->Name("BM_AccessLogTabRefresh")->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qb
