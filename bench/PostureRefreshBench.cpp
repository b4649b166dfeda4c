// One security-posture refresh on a home holding the 17 audited credential items and 20 watched
// persistence files: the scans on the posture queue, and the main thread's share (the copies
// taken before the scans and the publication after them).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "CoordinatorBenchFakes.h"
#include "coordinator/ProtectionCoordinator.h"

namespace qb {
namespace {

using SteadyClock = std::chrono::steady_clock;

void write(const std::string& path, const std::string& content, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
}

// The 17 audited items (some of them insecure) and 11 shell, Git and SSH files plus 9 autostart
// entries: 20 watched files.
void populate(const std::string& home) {
    for (const char* folder : {".ssh", ".aws", ".azure", ".gnupg"}) std::filesystem::create_directories(home + "/" + folder);
    ::chmod((home + "/.aws").c_str(), 0755);
    write(home + "/.ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n", 0600);
    write(home + "/.ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\n", 0644);
    write(home + "/.ssh/authorized_keys", "ssh-ed25519 AAAAC3Nza user@host\n", 0600);
    write(home + "/.ssh/config", "Host *\n  ForwardAgent yes\n  StrictHostKeyChecking no\n", 0600);
    write(home + "/.aws/credentials", "[default]\naws_access_key_id = AKIAEXAMPLE\n", 0600);
    for (const char* file : {".s3cfg", ".kube/config", ".npmrc", ".netrc", ".git-credentials", ".pgpass", ".my.cnf"})
        write(home + "/" + file, "secret\n", 0600);
    write(home + "/.gitconfig", "[credential]\n  helper = store\n[core]\n  hooksPath = ~/.hooks\n", 0644);
    for (const char* file : {".zshrc", ".zprofile", ".zshenv", ".zlogin", ".zlogout", ".bashrc", ".bash_profile",
                             ".bash_logout", ".config/fish/config.fish"})
        write(home + "/" + file, std::string(4096, '#') + "\nexport PATH=$PATH:/opt/bin\n", 0644);
    for (int i = 0; i < 9; ++i)
        write(home + "/.config/autostart/agent" + std::to_string(i) + ".desktop",
              "[Desktop Entry]\nType=Application\nName=Agent\nExec=/usr/bin/agent --start\n", 0644);
}

void BM_SecurityPostureRefresh(benchmark::State& state) {
    std::string templ = (std::filesystem::temp_directory_path() / "qb-bench-XXXXXX").string();
    const std::string root = mkdtemp(templ.data());
    const std::string home = root + "/home";
    populate(home);
    std::filesystem::create_directories(root + "/system-autostart");

    auto clock = std::make_shared<VirtualClock>();
    auto queue = std::make_shared<ManualMainQueue>(clock);
    auto postureQueue = std::make_shared<DispatchQueue>("bench.posture", DispatchQueue::QualityOfService::utility);
    CoordinatorOptions options;
    options.homeDirectory = home;
    options.storageDirectory = root + "/storage";
    options.monitor = std::make_shared<bench::CapturingMonitor>();
    options.interceptor = std::make_shared<bench::IdleInterceptor>(true);
    options.mainQueue = queue;
    options.clock = clock;
    options.localization = LocalizationManager::make(AppLanguage::english, {"en"}, queue);
    options.preferredLanguages = std::vector<std::string>{"en"};
    options.systemAutostartDirectory = root + "/system-autostart";
    options.postureQueue = postureQueue;
    options.runningUnderTests = true;
    auto coordinator = ProtectionCoordinator::make(options);
    // The start-up refresh takes the baseline; the measured ones compare with it.
    postureQueue->sync([] {});
    queue->drain();

    double scanSeconds = 0;
    double mainSeconds = 0;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        coordinator->refreshSecurityPosture();
        const auto queued = SteadyClock::now();
        postureQueue->sync([] {});
        const auto scanned = SteadyClock::now();
        queue->drain();
        const auto published = SteadyClock::now();
        scanSeconds += std::chrono::duration<double>(scanned - queued).count();
        mainSeconds += std::chrono::duration<double>((queued - start) + (published - scanned)).count();
        state.SetIterationTime(std::chrono::duration<double>(published - start).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["scan_us"] = benchmark::Counter(scanSeconds / n * 1e6);
    state.counters["main_thread_us"] = benchmark::Counter(mainSeconds / n * 1e6);
    state.counters["audit_items"] = static_cast<double>(coordinator->credentialAuditItems.get().size());
    state.counters["watched_files"] = static_cast<double>(coordinator->persistenceEntries.get().size());
    coordinator.reset();
    std::filesystem::remove_all(root);
}

BENCHMARK(BM_SecurityPostureRefresh)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qb
