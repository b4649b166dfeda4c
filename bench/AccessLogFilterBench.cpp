// One rebuild of the access-log list: the filtered events and the display rows over a log of 500
// events (the default log size) and of 2,000, with a search query, as each keystroke or new event
// asks for.
#include <benchmark/benchmark.h>

#include <string>

#include "views/controlcenter/accesslog/LiveAccessLogModel.h"

namespace qb {
namespace {

AccessEvent sampleEvent(int i) {
    struct Kind {
        const char* process;
        const char* vaultID;
        const char* vaultName;
        VaultCategory category;
        const char* path;
        AccessVerdict verdict;
        ThreatKind threat;
    };
    static const Kind kinds[] = {
        {"Google Chrome", "browser.chrome", "Google Chrome", VaultCategory::browser,
         "/home/user/.config/google-chrome/Default/Login Data", AccessVerdict::allowed, ThreatKind::ownerAccess},
        {"Google Chrome Helper", "browser.chrome", "Google Chrome", VaultCategory::browser,
         "/home/user/.config/google-chrome/Default/Cookies", AccessVerdict::allowed, ThreatKind::ownerAccess},
        {"firefox-esr", "browser.firefox", "Mozilla Firefox", VaultCategory::browser,
         "/home/user/.mozilla/firefox/x1.default-esr/logins.json", AccessVerdict::allowed, ThreatKind::ownerAccess},
        {"cat", "shell.ssh", "SSH Keys (.ssh)", VaultCategory::shellCredential, "/home/user/.ssh/id_ed25519",
         AccessVerdict::held, ThreatKind::shellOrScriptSecretAccess},
        {"python3", "shell.aws", "AWS & S3 Credentials (.aws / .s3cfg)", VaultCategory::shellCredential,
         "/home/user/.aws/credentials", AccessVerdict::stopped, ThreatKind::unauthorizedVaultAccess},
        {"curl", "pm.keychain", "macOS Keychain", VaultCategory::passwordManager,
         "/home/user/.local/share/keyrings/login.keyring", AccessVerdict::watched, ThreatKind::unauthorizedVaultAccess},
    };
    const Kind& k = kinds[i % 6];
    AccessEvent e;
    e.id = Uuid::random();
    e.timestamp = Date::fromReference(800000000.0 - i);
    e.actor.pid = 1000 + i;
    e.actor.ppid = 1;
    e.actor.processName = k.process;
    e.actor.executablePath = std::string("/usr/bin/") + k.process;
    e.actor.ancestry = {{.pid = 1, .name = "systemd", .executablePath = "/usr/lib/systemd/systemd"},
                        {.pid = 900, .name = "gnome-shell", .executablePath = "/usr/bin/gnome-shell"},
                        {.pid = 950, .name = "bash", .executablePath = "/usr/bin/bash"}};
    e.vaultID = k.vaultID;
    e.vaultName = k.vaultName;
    e.vaultCategory = k.category;
    e.touchedPath = k.path;
    e.verdict = k.verdict;
    e.threatKind = k.threat;
    e.isProcessCurrentlyHeld = k.verdict == AccessVerdict::held;
    return e;
}

void rebuild(benchmark::State& state, const char* query, ResolvedLanguage lang) {
    const int events = int(state.range(0));
    AccessEventList log;
    for (int i = 0; i < events; ++i) log.push_back(sampleEvent(i));
    LiveAccessLogState view;
    view.searchQuery = query;
    size_t rows = 0;
    for (auto _ : state) {
        const LiveAccessLogModel model(log, std::nullopt, view, lang);
        const auto filtered = model.filteredEvents();
        const auto items = model.displayItems();
        rows = items.size();
        benchmark::DoNotOptimize(filtered.size());
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = double(rows);
    state.SetItemsProcessed(state.iterations() * events);
}

// Matches a sixth of the events in their vault name.
void BM_RebuildWithQuery(benchmark::State& state) { rebuild(state, "SSH", ResolvedLanguage::english); }
// Matches nothing: every event is compared on all eight fields.
void BM_RebuildWithQueryMatchingNothing(benchmark::State& state) {
    rebuild(state, "zzz", ResolvedLanguage::english);
}
void BM_RebuildWithPolishQueryMatchingNothing(benchmark::State& state) {
    rebuild(state, "żółw", ResolvedLanguage::polish);
}
void BM_RebuildWithoutQuery(benchmark::State& state) { rebuild(state, "", ResolvedLanguage::english); }

BENCHMARK(BM_RebuildWithQuery)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RebuildWithQueryMatchingNothing)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RebuildWithPolishQueryMatchingNothing)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RebuildWithoutQuery)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qb
