// From a detection on an engine thread to its event in a full access log on the main thread:
// the handler's own work (policy read, decision, event) plus the hop through the main queue.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "CoordinatorBenchFakes.h"
#include "coordinator/ProtectionCoordinator.h"

namespace qb {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A main queue on a thread of its own, as the application's event loop would be, with its
// delayed tasks run when they fall due.
class ThreadMainQueue final : public MainQueue {
public:
    ThreadMainQueue() : thread_([this] { run(); }) {}
    ~ThreadMainQueue() override {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void async(Task task) override {
        {
            std::lock_guard guard(lock_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }
    TimerId asyncAfter(double seconds, Task task) override {
        TimerId id;
        {
            std::lock_guard guard(lock_);
            id = nextTimer_++;
            const auto due = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                      std::chrono::duration<double>(std::max(0.0, seconds)));
            timers_.emplace(id, Timer{due, std::move(task)});
        }
        wake_.notify_one();
        return id;
    }
    void cancel(TimerId timer) override {
        std::lock_guard guard(lock_);
        timers_.erase(timer);
    }
    bool isCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }

private:
    struct Timer {
        SteadyClock::time_point due;
        Task task;
    };
    void run() {
        std::unique_lock guard(lock_);
        for (;;) {
            if (stopping_ && tasks_.empty()) return;
            if (!tasks_.empty()) {
                Task task = std::move(tasks_.front());
                tasks_.pop_front();
                guard.unlock();
                task();
                guard.lock();
                continue;
            }
            auto next = std::min_element(timers_.begin(), timers_.end(),
                                         [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
            if (next != timers_.end() && next->second.due <= SteadyClock::now()) {
                Task task = std::move(next->second.task);
                timers_.erase(next);
                guard.unlock();
                task();
                guard.lock();
                continue;
            }
            if (next == timers_.end())
                wake_.wait(guard);
            else
                wake_.wait_until(guard, next->second.due);
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    std::map<TimerId, Timer> timers_;
    bool stopping_ = false;
    TimerId nextTimer_ = 1;
    std::thread thread_;
};

ProcessInfoRecord stealer(const std::string& home) {
    ProcessInfoRecord actor;
    actor.pid = 43210;
    actor.ppid = 43200;
    actor.uid = 1000;
    actor.executablePath = "/usr/bin/python3.11";
    actor.processName = "python3";
    actor.arguments = {"python3", home + "/Downloads/update_helper.py", "--quiet"};
    actor.ancestry = {
        {1, "systemd", "/usr/lib/systemd/systemd"}, {2100, "bash", "/usr/bin/bash"}, {43200, "sh", "/usr/bin/dash"}};
    actor.codeSignature.isSigned = true;
    actor.codeSignature.isValid = true;
    actor.codeSignature.isApplePlatformBinary = true;
    actor.codeSignature.bundleID = "python3.11";
    actor.codeSignature.signingAuthority = "Debian";
    return actor;
}

void BM_DetectionToLoggedEvent(benchmark::State& state) {
    std::string templ = (std::filesystem::temp_directory_path() / "qb-bench-XXXXXX").string();
    const std::string root = mkdtemp(templ.data());
    const std::string home = root + "/home";
    auto queue = std::make_shared<ThreadMainQueue>();
    auto monitor = std::make_shared<bench::CapturingMonitor>();

    CoordinatorOptions options;
    options.homeDirectory = home;
    options.storageDirectory = root + "/storage";
    options.monitor = monitor;
    options.interceptor = std::make_shared<bench::IdleInterceptor>(false);
    options.mainQueue = queue;
    options.localization = LocalizationManager::make(AppLanguage::english, {"en"}, queue);
    options.preferredLanguages = std::vector<std::string>{"en"};
    options.runningUnderTests = true;

    std::mutex lock;
    std::condition_variable logged;
    size_t loggedCount = 0;
    SteadyClock::time_point loggedAt;
    std::shared_ptr<ProtectionCoordinator> coordinator;
    {
        // Everything of the coordinator happens on its main queue, its construction included.
        std::promise<void> ready;
        queue->async([&] {
            coordinator = ProtectionCoordinator::make(options);
            // Watch Only: every read is logged and nothing is signalled or deduplicated.
            coordinator->setGlobalProtectionMode(VaultProtectionMode::watchOnly);
            // A full log from the first measured event on.
            for (int i = 0; i < ProtectionCoordinator::defaultMaxAccessLogEvents; ++i)
                coordinator->ingestDetectedEvent(bench::sampleOwnerEvent(i, SystemClock::shared().now().adding(-60 - i * 0.01)),
                                                 std::nullopt);
            coordinator->accessLog.subscribe([&](const AccessEventList&) {
                std::lock_guard guard(lock);
                ++loggedCount;
                loggedAt = SteadyClock::now();
                logged.notify_one();
            });
            ready.set_value();
        });
        ready.get_future().wait();
    }
    const auto handler = monitor->onDetection;
    const ProcessInfoRecord actor = stealer(home);
    const std::string path = home + "/.ssh/id_ed25519";

    double handlerSeconds = 0;
    for (auto _ : state) {
        size_t before;
        {
            std::lock_guard guard(lock);
            before = loggedCount;
        }
        const auto start = SteadyClock::now();
        const bool answer = handler(actor, path, "reads", "VNode/libproc", false, std::nullopt);
        const auto returned = SteadyClock::now();
        benchmark::DoNotOptimize(answer);
        std::unique_lock guard(lock);
        logged.wait(guard, [&] { return loggedCount > before; });
        state.SetIterationTime(std::chrono::duration<double>(loggedAt - start).count());
        handlerSeconds += std::chrono::duration<double>(returned - start).count();
    }
    state.counters["handler_us"] = benchmark::Counter(handlerSeconds * 1e6 / static_cast<double>(state.iterations()));

    std::promise<void> released;
    queue->async([&] {
        coordinator.reset();
        released.set_value();
    });
    released.get_future().wait();
    std::filesystem::remove_all(root);
}

BENCHMARK(BM_DetectionToLoggedEvent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace
}  // namespace qb
