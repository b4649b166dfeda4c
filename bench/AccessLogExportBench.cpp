// The access-log export of a log at its largest size: masking, encoding and the pretty text.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "CoordinatorBenchFakes.h"
#include "coordinator/ProtectionCoordinator.h"

namespace qb {
namespace {

// A command-line reader of a cloud credential, with a password flag, a token and an environment
// assignment among ordinary arguments: every masking rule has work to do.
AccessEvent exportedEvent(int index, Date when) {
    ProcessInfoRecord actor;
    actor.pid = 20000 + index;
    actor.ppid = 1900;
    actor.uid = 1000;
    actor.executablePath = "/usr/bin/python3.11";
    actor.processName = "python3";
    actor.arguments = {"python3", "/home/ada/tools/sync.py", "--password", "hunter2", "--region", "eu-west-1",
                       "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG", "--note",
                       "key AKIAABCDEFGHIJKLMNOP run " + std::to_string(index)};
    actor.suspiciousFlags = {"--password"};
    actor.ancestry = {{1, "systemd", "/usr/lib/systemd/systemd"}, {1800, "bash", "/usr/bin/bash"},
                      {1900, "make", "/usr/bin/make"}};
    actor.codeSignature.isSigned = true;
    actor.codeSignature.isValid = true;
    actor.codeSignature.isApplePlatformBinary = true;
    actor.codeSignature.bundleID = "python3.11-minimal";
    actor.codeSignature.signingAuthority = "Debian";
    actor.codeSignature.sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    return AccessEvent::make(Uuid::random(), when, std::move(actor), "cloud.aws", "AWS Credentials",
                             VaultCategory::shellCredential, "/home/ada/.aws/credentials", std::nullopt, "reads",
                             index % 3 == 0 ? AccessVerdict::held : AccessVerdict::watched,
                             ThreatKind::shellOrScriptSecretAccess, "python3 (sync.py) read AWS Credentials.",
                             "CLI Guard", false, std::string("Denied & permanently blocked (SIGKILL)"));
}

void BM_ExportFullAccessLog(benchmark::State& state) {
    constexpr int kEvents = 2000;
    std::string templ = (std::filesystem::temp_directory_path() / "qb-bench-XXXXXX").string();
    const std::string root = mkdtemp(templ.data());
    auto clock = std::make_shared<VirtualClock>();
    auto queue = std::make_shared<ManualMainQueue>(clock);

    auto coordinator = ProtectionCoordinator::make(bench::scratchCoordinatorOptions(root, clock, queue));

    std::vector<AccessEvent> log;
    log.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) log.push_back(exportedEvent(i, clock->now().adding(-i)));
    coordinator->accessLog.set(std::move(log));

    size_t bytes = 0;
    for (auto _ : state) {
        const auto exported = coordinator->exportAccessLogJSON();
        bytes = exported ? exported->size() : 0;
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["events"] = kEvents;
    state.counters["bytes"] = static_cast<double>(bytes);
    std::filesystem::remove_all(root);
}

BENCHMARK(BM_ExportFullAccessLog)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qb
