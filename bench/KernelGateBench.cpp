// Kernel open authorization, side by side with a bare fanotify listener of this benchmark's own:
// the round trip of a marked open by another process (same CPU, and default placement), an
// unmarked open with and without our group, an owner storm's decisions per second (and the bare
// listener's under the same storm), how a non-owner storm is answered and where its decisions'
// time goes, what each new process costs the gate's threads (and the bare listener's), and how
// soon a file renamed into a vault folder is marked. Needs root; opens come from children of this
// benchmark (the same binary started with "--opener" or "--open-once").
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/EndpointSecurityBridge.h"
#include "engine/FileAccessMonitor.h"
#include "engine/ProcessInterceptor.h"
#include "engine/ProcessLifecycleMonitor.h"
#include "engine/PolicyEngine.h"
#include "engine/PreparedPolicy.h"
#include "engine/ProcessInspector.h"
#include "models/VaultCatalog.h"
#include "platform/Clock.h"
#include "platform/FileEventWatcher.h"
#include "platform/SignalSender.h"

extern char** environ;

namespace qb {
namespace {

using SteadyClock = std::chrono::steady_clock;

void pinTo(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

void unpin() {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

// The child side: opens and closes the file `count` times (after a warm-up) and prints the mean
// nanoseconds per open; with `cpu` >= 0 it runs on that CPU only.
int runOpener(const char* path, int count, int cpu) {
    pinTo(cpu);
    int refused = 0;  // warm-up included
    for (int i = 0; i < 50; ++i) {
        const int fd = ::open(path, O_RDONLY);
        if (fd >= 0)
            ::close(fd);
        else
            ++refused;
    }
    const auto began = SteadyClock::now();
    for (int i = 0; i < count; ++i) {
        const int fd = ::open(path, O_RDONLY);
        if (fd >= 0)
            ::close(fd);
        else
            ++refused;
    }
    const double ns = std::chrono::duration<double, std::nano>(SteadyClock::now() - began).count() / count;
    std::printf("%f %d\n", ns, refused);
    return 0;
}

// The child side of a new process's single open: 0 when it was allowed.
int runOpenOnce(const char* path) {
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) return 1;
    ::close(fd);
    return 0;
}

struct Opener {
    pid_t pid = -1;
    int output = -1;
};

// Starts this binary as a child with these arguments after its name, its output on a pipe.
Opener spawnSelf(const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> argv = {"kernel_gate_bench"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    Opener opener;
    if (::posix_spawn(&opener.pid, "/proc/self/exe", &actions, nullptr, pointers.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    opener.output = fds[0];
    return opener;
}

Opener spawnOpener(const std::string& path, int count, int cpu) {
    return spawnSelf({"--opener", path, std::to_string(count), std::to_string(cpu)});
}

// Waits for the opener and returns its mean ns per open and its refused count.
std::pair<double, int> finish(Opener& opener) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(opener.output, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(opener.output);
    int status = 0;
    ::waitpid(opener.pid, &status, 0);
    double ns = 0;
    int refused = 0;
    std::sscanf(text.c_str(), "%lf %d", &ns, &refused);
    return {ns, refused};
}

double openerRoundTrip(const std::string& path, int count, int cpu) {
    auto opener = spawnOpener(path, count, cpu);
    return finish(opener).first;
}

// The least a permission listener can do: poll, read, allow, close.
class BareListener {
public:
    BareListener(const std::string& path, int cpu) {
        group_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (group_ < 0 || ::fanotify_mark(group_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0) std::abort();
        thread_ = std::thread([this, cpu] {
            pinTo(cpu);
            ::pthread_setname_np(::pthread_self(), "bare-listener");
            run();
        });
    }
    ~BareListener() {
        stop_ = true;
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(group_);
        ::close(wake_);
    }

private:
    void run() {
        alignas(fanotify_event_metadata) char buffer[4096];
        while (!stop_) {
            pollfd fds[2] = {{group_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) <= 0 || stop_) continue;
            const ssize_t n = ::read(group_, buffer, sizeof buffer);
            if (n <= 0) continue;
            ssize_t left = n;
            for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, left);
                 event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0) continue;
                const fanotify_response response{event->fd, FAN_ALLOW};
                (void)!::write(group_, &response, sizeof response);
                ::close(event->fd);
            }
        }
    }

    int group_ = -1;
    int wake_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Files {
    Files() {
        char pattern[] = "/tmp/qb-gate-bench-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        folder = pattern;
        std::filesystem::create_directories(folder + "/vault");
        std::filesystem::create_directories(folder + "/other");
        for (const auto& file : {marked, unmarked}) {
            const int fd = ::open((folder + file).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            (void)!::write(fd, "key\n", 4);
            ::close(fd);
        }
    }
    ~Files() { std::filesystem::remove_all(folder); }
    std::string at(const char* relative) const { return folder + relative; }
    // A key in the SSH folder of a home that is this folder.
    std::string sshKey() const {
        std::filesystem::create_directories(folder + "/.ssh");
        const std::string key = folder + "/.ssh/id_ed25519";
        const int fd = ::open(key.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        (void)!::write(fd, "key\n", 4);
        ::close(fd);
        return key;
    }

    std::string folder;
    const char* marked = "/vault/key";
    const char* unmarked = "/other/file";
};

constexpr int kOpens = 20000;

bool skipWithoutRoot(benchmark::State& state) {
    if (::geteuid() == 0) return false;
    state.SkipWithError("needs root");
    return true;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Marked open, bare listener against our bridge with a handler that allows (a cached owner):
// arg 0 = same CPU for the listener, the bridge and the opener; 1 = default placement. The two
// take turns, five rounds each, and the medians are compared (the machine may be busy).
void BM_MarkedOpenRoundTrip(benchmark::State& state) {
    if (skipWithoutRoot(state)) return;
    const int cpu = state.range(0) == 0 ? 2 : -1;
    Files files;
    std::vector<double> bare, ours;
    EndpointSecurityBridge::Counters counters;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            {
                BareListener listener(files.at(files.marked), cpu);
                bare.push_back(openerRoundTrip(files.at(files.marked), kOpens, cpu));
            }
            pinTo(cpu);  // the bridge's threads start with this affinity
            EndpointSecurityBridge bridge;
            bridge.start({files.at("/vault")}, [](const EndpointSecurityBridge::AuthOpenEvent&) { return true; });
            unpin();
            ours.push_back(openerRoundTrip(files.at(files.marked), kOpens, cpu));
            counters = bridge.counters();
            bridge.stop();
        }
        state.SetIterationTime(median(ours) * 1e-9);
    }
    state.counters["bare_us"] = median(bare) / 1000;
    state.counters["ours_us"] = median(ours) / 1000;
    state.counters["ratio"] = median(ours) / median(bare);
    state.counters["reused_share"] = counters.events ? double(counters.answeredByReuse) / double(counters.events) : 0;
}
BENCHMARK(BM_MarkedOpenRoundTrip)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

// An open of a file outside every mark, with our group running against no group at all.
void BM_UnmarkedOpen(benchmark::State& state) {
    if (skipWithoutRoot(state)) return;
    Files files;
    std::vector<double> without, with;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            without.push_back(openerRoundTrip(files.at(files.unmarked), kOpens * 5, 2));
            EndpointSecurityBridge bridge;
            bridge.start({files.at("/vault")}, [](const EndpointSecurityBridge::AuthOpenEvent&) { return true; });
            with.push_back(openerRoundTrip(files.at(files.unmarked), kOpens * 5, 2));
            bridge.stop();
        }
        state.SetIterationTime(median(with) * 1e-9);
    }
    state.counters["without_us"] = median(without) / 1000;
    state.counters["with_us"] = median(with) / 1000;
    state.counters["ratio"] = median(with) / median(without);
}
BENCHMARK(BM_UnmarkedOpen)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

// `processes` children opening the file `opens` times each, all at once: the seconds until the
// last ended, and how many of their opens were refused.
std::pair<double, int> openStorm(const std::string& path, int processes, int opens) {
    std::vector<Opener> storm;
    const auto began = SteadyClock::now();
    for (int i = 0; i < processes; ++i) storm.push_back(spawnOpener(path, opens, -1));
    int refused = 0;
    for (auto& opener : storm) refused += finish(opener).second;
    return {std::chrono::duration<double>(SteadyClock::now() - began).count(), refused};
}

// A storm of `processes` children opening the key `opens` times each, judged by a handler that
// costs `judgementUs` and allows (owners) or refuses (non-owners).
void runStorm(benchmark::State& state, int processes, int opens, bool allow) {
    if (skipWithoutRoot(state)) return;
    constexpr auto kJudgement = std::chrono::microseconds(740);  // one judgement as measured before
    Files files;
    for (auto _ : state) {
        EndpointSecurityBridge bridge;
        bridge.start({files.at("/vault")}, [allow, kJudgement](const EndpointSecurityBridge::AuthOpenEvent&) {
            std::this_thread::sleep_for(kJudgement);
            return allow;
        });
        const auto [seconds, refused] = openStorm(files.at(files.marked), processes, opens);
        const auto counters = bridge.counters();
        bridge.stop();
        state.SetIterationTime(seconds);
        const double events = static_cast<double>(counters.events);
        state.counters["decisions_per_s"] = events / seconds;
        state.counters["handler_or_reuse_share"] =
            events > 0 ? double(counters.answeredByHandler + counters.answeredByReuse) / events : 0;
        state.counters["by_budget"] = static_cast<double>(counters.answeredByBudget);
        state.counters["allowed_unauthorized"] = allow ? 0 : static_cast<double>(int64_t(processes) * (opens + 50) - refused);
    }
}

void BM_OwnerStorm(benchmark::State& state) { runStorm(state, 50, 1000, true); }
BENCHMARK(BM_OwnerStorm)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The same storm against the bare listener: the kernel's own ceiling on this machine. Every
// answer wakes each opener still waiting on the group, so it falls with the waiters' count and
// with the cost of waking an idle CPU.
void BM_OwnerStormBareListener(benchmark::State& state) {
    if (skipWithoutRoot(state)) return;
    constexpr int kProcesses = 50, kOpens = 1000;
    Files files;
    for (auto _ : state) {
        BareListener listener(files.at(files.marked), -1);
        const double seconds = openStorm(files.at(files.marked), kProcesses, kOpens).first;
        state.SetIterationTime(seconds);
        state.counters["decisions_per_s"] = double(kProcesses) * (kOpens + 50) / seconds;
    }
}
BENCHMARK(BM_OwnerStormBareListener)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NonOwnerStorm(benchmark::State& state) { runStorm(state, 1500, 20, false); }
BENCHMARK(BM_NonOwnerStorm)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// --- where a decision's time goes under a storm of non-owners -------------------------------

struct Percentiles {
    double p50 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 99 / 100)]};
}

// 1,500 children open a key in a vault 20 times each, judged as the monitor judges them: the
// opener's record from the real inspector (once per process, as the monitor caches it), then
// the policy engine against the built-in vaults. Each judged open's time from the reader's
// taking it: waiting (preparation and the queue before a worker), inspection, policy.
void BM_NonOwnerStormDecisionTime(benchmark::State& state) {
    if (skipWithoutRoot(state)) return;
    Files files;
    const std::string home = files.folder;
    const std::string key = files.sshKey();
    const PolicyEngine engine;
    const PreparedPolicy policy(VaultCatalog::defaultVaults(), {}, VaultProtectionMode::armedHold, home);
    ProcessInspector& inspector = ProcessInspector::shared();
    for (auto _ : state) {
        std::mutex lock;
        std::vector<double> waits, inspections, policies, decisions;
        std::map<EndpointSecurityBridge::ProcessKey, ProcessInfoRecord> records;
        EndpointSecurityBridge bridge;
        bridge.start({home + "/.ssh"}, [&](const EndpointSecurityBridge::AuthOpenEvent& event) {
            const auto began = SteadyClock::now();
            std::optional<ProcessInfoRecord> record;
            {
                std::lock_guard guard(lock);
                if (const auto it = records.find(*event.process); event.process && it != records.end())
                    record = it->second;
            }
            if (!record && event.opener) record = inspector.inspectProcess(*event.opener);
            const auto inspected = SteadyClock::now();
            bool allow = true;
            if (record) {
                const auto decision = engine.evaluateFileAccess(*record, event.path, "opens", policy, SystemClock::shared().now());
                allow = !decision || decision->verdict == AccessVerdict::allowed;
            }
            const auto decided = SteadyClock::now();
            const auto us = [](auto d) { return std::chrono::duration<double, std::micro>(d).count(); };
            std::lock_guard guard(lock);
            if (record && event.process) records.emplace(*event.process, *record);
            waits.push_back(us(began - event.receivedAt));
            inspections.push_back(us(inspected - began));
            policies.push_back(us(decided - inspected));
            decisions.push_back(us(decided - event.receivedAt));
            return allow;
        });
        const auto [seconds, refused] = openStorm(key, 1500, 20);
        const auto counters = bridge.counters();
        bridge.stop();
        state.SetIterationTime(seconds);
        std::lock_guard guard(lock);
        const auto decision = percentiles(decisions), wait = percentiles(waits), inspection = percentiles(inspections),
                   judging = percentiles(policies);
        state.counters["judged"] = static_cast<double>(decisions.size());
        state.counters["decision_p50_us"] = decision.p50;
        state.counters["decision_p99_us"] = decision.p99;
        state.counters["wait_p50_us"] = wait.p50;
        state.counters["wait_p99_us"] = wait.p99;
        state.counters["inspect_p50_us"] = inspection.p50;
        state.counters["inspect_p99_us"] = inspection.p99;
        state.counters["policy_p99_us"] = judging.p99;
        state.counters["by_budget"] = static_cast<double>(counters.answeredByBudget);
        state.counters["allowed_by_budget"] = static_cast<double>(counters.allowedByBudget);
        state.counters["allowed_unauthorized"] = static_cast<double>(1500 * (20 + 50) - refused);
    }
}
BENCHMARK(BM_NonOwnerStormDecisionTime)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// --- what each new process costs the gate ---------------------------------------------------

// The benchmark signals nobody: every process it would hold is refused to it.
class NoSignals final : public SignalSender {
public:
    Opened openHandle(pid_t) override { return {nullptr, EPERM}; }
    int send(pid_t, const ProcessHandle&, int) override { return EPERM; }
};

// The CPU this process's threads of these names have run, in seconds.
double threadCpuSeconds(std::initializer_list<std::string_view> names) {
    uint64_t ns = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        char name[32] = {};
        uint64_t ran = 0;
        FILE* comm = std::fopen((task.path() / "comm").c_str(), "r");
        FILE* schedstat = std::fopen((task.path() / "schedstat").c_str(), "r");
        if (comm && schedstat && std::fscanf(comm, "%31s", name) == 1 && std::fscanf(schedstat, "%lu", &ran) == 1 &&
            std::find(names.begin(), names.end(), std::string_view(name)) != names.end())
            ns += ran;
        if (comm) std::fclose(comm);
        if (schedstat) std::fclose(schedstat);
    }
    return double(ns) * 1e-9;
}

// The CPU our gate's threads (its reader and workers) have run, in seconds.
double gateCpuSeconds() { return threadCpuSeconds({"es-worker", "es-reader"}); }

constexpr int kNewProcesses = 1000;

// A child that opens the key once and ends, waited for.
void openOnceInNewProcess(const std::string& key) {
    auto child = spawnSelf({"--open-once", key});
    ::close(child.output);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
}

// New processes one after another, each opening a key once, judged by the real monitor as the
// application wires it in Watch Only (the policy decides, nothing is refused or signalled): the
// CPU of the gate's reader and workers per new process.
void BM_NewProcessGateCost(benchmark::State& state) {
    if (skipWithoutRoot(state)) return;
    Files files;
    const std::string home = files.folder;
    const std::string key = files.sshKey();
    NoSignals signals;
    ProcessInterceptor interceptor(signals, ProcessTable::system());
    const ProcessTable& table = ProcessTable::system();
    ProcessLifecycleMonitor::Services services{.interceptor = interceptor, .table = table, .runsTimer = false};
    auto monitor = FileAccessMonitor::make(
        {.interceptor = interceptor,
         .table = table,
         .lifecycleMonitor = std::make_shared<ProcessLifecycleMonitor>(ProcessInspector::shared(), services),
         .runningUnderTests = true});
    const auto vaults = VaultCatalog::defaultVaults();
    const PolicyEngine engine;
    const PreparedPolicy policy(vaults, {}, VaultProtectionMode::watchOnly, home);
    std::atomic<uint64_t> judged{0};
    monitor->start(vaults, home, {}, {},
                   [&](const ProcessInfoRecord& actor, const std::string& path, const std::string& operation,
                       const std::string&, bool, const std::optional<PayloadTargetMatch>&,
                       const std::optional<std::string>&) {
                       (void)engine.evaluateFileAccess(actor, path, operation, policy, SystemClock::shared().now());
                       ++judged;
                       return true;
                   });
    monitor->waitForQueue();
    if (monitor->endpointSecurityStatus() != EndpointSecurityStatus::activeKernelAuth()) {
        state.SkipWithError("no kernel gate");
        return;
    }
    // The opener's executable is checked once (and the package index built), not per process.
    openOnceInNewProcess(key);
    while (judged.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto _ : state) {
        const uint64_t judgedBefore = judged.load();
        const double cpuBefore = gateCpuSeconds();
        const auto began = SteadyClock::now();
        for (int i = 0; i < kNewProcesses; ++i) openOnceInNewProcess(key);
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - began).count();
        const double gateCpu = gateCpuSeconds() - cpuBefore;
        state.SetIterationTime(seconds / kNewProcesses);
        state.counters["gate_cpu_us_per_process"] = gateCpu / kNewProcesses * 1e6;
        state.counters["judged_share"] = double(judged.load() - judgedBefore) / kNewProcesses;
    }
    monitor->stop({});
    monitor->waitForQueue();
}
BENCHMARK(BM_NewProcessGateCost)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

// The same new processes answered by the bare listener: what the kernel's round trip alone costs
// a listener's thread on this machine (mostly its wake-up), the floor under the figure above.
void BM_NewProcessBareListenerCost(benchmark::State& state) {
    if (skipWithoutRoot(state)) return;
    Files files;
    const std::string key = files.sshKey();
    BareListener listener(key, -1);
    openOnceInNewProcess(key);
    for (auto _ : state) {
        const double cpuBefore = threadCpuSeconds({"bare-listener"});
        const auto began = SteadyClock::now();
        for (int i = 0; i < kNewProcesses; ++i) openOnceInNewProcess(key);
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - began).count();
        state.SetIterationTime(seconds / kNewProcesses);
        state.counters["listener_cpu_us_per_process"] =
            (threadCpuSeconds({"bare-listener"}) - cpuBefore) / kNewProcesses * 1e6;
    }
}
BENCHMARK(BM_NewProcessBareListenerCost)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

// --- a file saved into a vault folder by rename: how long until it is marked ----------------

// The watcher wired to the gate as the monitor wires it; each round renames a new file into the
// vault folder and waits until the gate has marked it.
void BM_NewFileMarkWindow(benchmark::State& state) {
    if (skipWithoutRoot(state)) return;
    Files files;
    const std::string vault = files.at("/vault");
    EndpointSecurityBridge bridge;
    bridge.start({vault}, [](const EndpointSecurityBridge::AuthOpenEvent&) { return true; });
    FileEventWatcher watcher([] {}, [&bridge](const std::string& path) { (void)bridge.markAppearedPath(path); });
    watcher.add(vault);
    std::vector<double> windows;
    for (auto _ : state) {
        for (int round = 0; round < 100; ++round) {
            const std::string staged = files.at("/other/new") + std::to_string(round);
            const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            (void)!::write(fd, "secret\n", 7);
            ::close(fd);
            const size_t before = bridge.markCount();
            const auto renamed = SteadyClock::now();
            // A name of its own each round: a replaced file's inode number could be the next one's.
            const std::string saved = vault + "/login" + std::to_string(round) + ".keyring";
            if (::rename(staged.c_str(), saved.c_str()) != 0) std::abort();
            // Asked at a short spacing: a tight loop would keep the gate's lock from the marking.
            while (bridge.markCount() == before && SteadyClock::now() - renamed < std::chrono::seconds(2))
                std::this_thread::sleep_for(std::chrono::microseconds(10));
            windows.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - renamed).count());
        }
        state.SetIterationTime(median(windows) * 1e-6);
    }
    const auto window = percentiles(windows);
    state.counters["window_p50_us"] = window.p50;
    state.counters["window_p99_us"] = window.p99;
}
BENCHMARK(BM_NewFileMarkWindow)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qb

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--open-once") == 0) return qb::runOpenOnce(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "--opener") == 0)
        return qb::runOpener(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
