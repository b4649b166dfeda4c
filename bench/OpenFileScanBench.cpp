// The periodic scan as it runs without kernel authorization (second argument 0) and with it but
// without exec reports (1), in a PID namespace of its own holding a fixed number of idle
// processes and over a temporary home: the CPU time of the monitor's thread over a window of
// about ten scans, as a share of one core. Nothing is ever signalled: the sender refuses every pid.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "BenchNamespace.h"
#include "engine/FileAccessMonitor.h"

namespace qb {
namespace {

class RefusingSender final : public SignalSender {
public:
    Opened openHandle(pid_t) override { return {{}, EPERM}; }
    int send(pid_t, const ProcessHandle&, int) override { return EPERM; }
};

// A kernel client that never starts, so the monitor scans in its fallback mode, or one that
// starts and serves no exec reports, as in a PID namespace.
class StubBridge final : public EndpointSecurityBridge {
public:
    explicit StubBridge(EndpointSecurityStatus result) : result_(std::move(result)) {}
    EndpointSecurityStatus status() const override { return current_; }
    EndpointSecurityStatus start(const std::vector<std::string>&, Handlers) override {
        current_ = result_;
        return current_;
    }
    bool updateMarkedPaths(const std::vector<std::string>&) override { return false; }
    void stop() override { current_ = EndpointSecurityStatus::disabled(); }

private:
    EndpointSecurityStatus result_;
    EndpointSecurityStatus current_ = EndpointSecurityStatus::disabled();
};

void BM_OpenFileScanThreadCpu(benchmark::State& state) {
    const auto processes = static_cast<size_t>(state.range(0));
    const auto gate = state.range(1) != 0 ? EndpointSecurityStatus::activeKernelAuth()
                                          : EndpointSecurityStatus::rootPrivilegesRequired();
    for (auto _ : state) {
        std::string error;
        const auto figures = bench::runInPidNamespace(
            [&] {
                bench::spawnSleepers(processes - 1);
                std::string templ = (std::filesystem::temp_directory_path() / "qb-bench-home-XXXXXX").string();
                const std::string home = ::mkdtemp(templ.data());
                std::filesystem::create_directories(home + "/.ssh");
                std::ofstream(home + "/.ssh/id_ed25519") << "key";

                RefusingSender sender;
                const ProcessTable& table = ProcessTable::system();
                ProcessInterceptor interceptor(sender, table);
                ProcessLifecycleMonitor::Services services{.interceptor = interceptor, .table = table, .runsTimer = false};
                auto lifecycle = std::make_shared<ProcessLifecycleMonitor>(ProcessInspector::shared(), services);
                auto monitor = FileAccessMonitor::make({.interceptor = interceptor,
                                                        .table = table,
                                                        .bridge = std::make_shared<StubBridge>(gate),
                                                        .lifecycleMonitor = lifecycle,
                                                        .runningUnderTests = true,
                                                        .realHomeDirectory = home});
                ProtectedVault ssh;
                ssh.id = "shell.ssh";
                ssh.name = "SSH Keys (.ssh)";
                ssh.category = VaultCategory::shellCredential;
                ssh.monitoredPaths = {"~/.ssh"};
                std::atomic<uint64_t> reports{0};
                monitor->start({ssh}, home, [](auto&&...) { return false; }, [](const std::string&) { return true; },
                               [&](auto&&...) {
                                   ++reports;
                                   return true;
                               });
                std::this_thread::sleep_for(std::chrono::seconds(3));  // first scans, the young age
                const double cpu0 = bench::threadRunSeconds("monitor").value_or(0);
                const uint64_t scans0 = monitor->scanCount();
                const double wall0 = bench::monotonicSeconds();
                std::this_thread::sleep_for(std::chrono::seconds(9));
                const double cpu1 = bench::threadRunSeconds("monitor").value_or(0);
                const uint64_t scans1 = monitor->scanCount();
                const double wall1 = bench::monotonicSeconds();
                monitor->stop({});
                monitor->waitForQueue();
                std::filesystem::remove_all(home);
                const auto scans = static_cast<double>(scans1 - scans0);
                bench::Figures f;
                f["processes"] = static_cast<double>(bench::processCount());
                f["scans"] = scans;
                f["reports"] = static_cast<double>(reports.load());
                f["core_share_pct"] = (cpu1 - cpu0) / (wall1 - wall0) * 100;
                f["cpu_s_per_scan"] = scans > 0 ? (cpu1 - cpu0) / scans : 0;
                return f;
            },
            error);
        bench::report(state, figures, error, "cpu_s_per_scan");
    }
}
BENCHMARK(BM_OpenFileScanThreadCpu)
    ->Args({175, 0})
    ->Args({675, 0})
    ->Args({675, 1})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qb
