#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ProcessLifecycleMonitor.h"
#include "support/ChildProcess.h"
#include "support/FakeProcessEventSource.h"
#include "support/GuardedSignalSender.h"
#include "support/ProcessTableOverlay.h"
#include "support/TempHome.h"

namespace qb::test {

// A lifecycle monitor over a temporary home: it sees only this test's descendants, may signal
// only them, and watches only vaults inside the temporary home. The fake event source and the
// virtual clock are the test's; the real watcher and clock are one switch away.
class LifecycleMonitorFixture : public ::testing::Test {
protected:
    struct Report {
        pid_t pid = 0;
        std::optional<std::string> target;  // absent for the command-line report
        char stateAtReport = '?';
        std::string processName;
    };
    struct FreezeQuestion {
        pid_t pid = 0;
        std::string processName;
        std::vector<std::string> targetedPaths;
    };
    struct AtimeReport {
        pid_t pid = 0;
        std::string path;
    };

    LifecycleMonitorFixture() {
        table.limitListingToDescendants();
        sender.allowDescendants();
        secret = home.writeFile("vault/secret.txt");
    }
    ~LifecycleMonitorFixture() override { drop(); }
    // As an owner does: stopped first, so that its worker lets go of it, then released.
    void drop() {
        if (monitor) monitor->stop();
        monitor.reset();
    }

    static ProtectedVault makeVault(std::string id, VaultCategory category, std::vector<std::string> paths,
                                    VaultProtectionMode mode = VaultProtectionMode::armedHold) {
        ProtectedVault vault;
        vault.id = std::move(id);
        vault.name = vault.id;
        vault.category = category;
        vault.monitoredPaths = std::move(paths);
        vault.mode = mode;
        return vault;
    }
    std::vector<ProtectedVault> defaultVaults() const {
        return {makeVault("custom.test0001", VaultCategory::custom, {home.at("vault")})};
    }

    // The fake source and the virtual clock, ticks run by hand.
    ProcessLifecycleMonitor::Services services() {
        return {.interceptor = interceptor,
                .table = table,
                .clock = clock,
                .makeEventSource = [this]() -> std::shared_ptr<ProcessEventSource> { return source; },
                .runsTimer = false};
    }
    // The /proc watcher, the system clock and the timer.
    ProcessLifecycleMonitor::Services liveServices() { return {.interceptor = interceptor, .table = table}; }
    ProcessLifecycleMonitor& make(ProcessLifecycleMonitor::Services s) {
        monitor = std::make_shared<ProcessLifecycleMonitor>(inspector, std::move(s));
        return *monitor;
    }
    ProcessLifecycleMonitor& make() { return make(services()); }

    // Starts the monitor with recording callbacks; freezeAnswer absent: no predicate at all.
    void start(std::optional<bool> freezeAnswer = true, std::vector<ProtectedVault> vaults = {}) {
        if (vaults.empty()) vaults = defaultVaults();
        if (!monitor) make();
        PreExecFreezePredicate freeze;
        if (freezeAnswer) {
            freeze = [this, answer = *freezeAnswer](int32_t pid, const std::string&, const std::string& name,
                                                    const std::vector<std::string>&,
                                                    const std::vector<std::string>& targets) {
                std::lock_guard guard(lock);
                questions.push_back({pid, name, targets});
                return answer;
            };
        }
        monitor->start(
            vaults, home.path(), freeze,
            [this](const ProcessInfoRecord& actor, const std::optional<PayloadTargetMatch>& match) {
                const char state = processState(actor.pid);
                std::function<bool(const ProcessInfoRecord&, const std::optional<PayloadTargetMatch>&)> answerFn;
                {
                    std::lock_guard guard(lock);
                    reports.push_back(
                        {actor.pid, match ? std::optional(match->matchedPath) : std::nullopt, state, actor.processName});
                    answerFn = answer;
                }
                return answerFn ? answerFn(actor, match) : true;
            },
            [this](const ProcessInfoRecord& actor, const std::string& path) {
                std::lock_guard guard(lock);
                atimeReports.push_back({actor.pid, path});
            });
    }

    // What was reported for pid (as the program it runs now, when a name is given: the real
    // watcher may catch a child before its exec, as a copy of this test).
    std::vector<Report> reportsFor(pid_t pid, const std::string& processName = {}) const {
        std::lock_guard guard(lock);
        std::vector<Report> out;
        for (const auto& r : reports)
            if (r.pid == pid && (processName.empty() || r.processName == processName)) out.push_back(r);
        return out;
    }
    std::vector<FreezeQuestion> questionsFor(pid_t pid) const {
        std::lock_guard guard(lock);
        std::vector<FreezeQuestion> out;
        for (const auto& q : questions)
            if (q.pid == pid) out.push_back(q);
        return out;
    }
    std::vector<AtimeReport> takeAtimeReports() {
        std::lock_guard guard(lock);
        return std::exchange(atimeReports, {});
    }

    // The fake source's road: post an exec event and wait until the worker handled it.
    void inspect(pid_t pid) {
        source->postExec(pid);
        ASSERT_TRUE(source->waitUntilHandled());
    }

    // A child that names the secret file on its command line (the helper ignores the word).
    ChildProcess startReader() { return ChildProcess::spawn(testChildPath(), {testChildPath(), secret}); }
    // A process named like a shell of the user (the helper under the name bash: a real shell
    // would leave a child behind that outlives the test).
    ChildProcess startShell(const std::vector<std::string>& actions = {}) {
        const std::string shell = home.makeFolder("bin") + "/bash";
        if (!std::filesystem::exists(shell)) {
            std::filesystem::copy_file(testChildPath(), shell);
            std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
        }
        std::vector<std::string> argv = {"bash"};
        argv.insert(argv.end(), actions.begin(), actions.end());
        return ChildProcess::spawn(shell, argv);
    }

    // Moves the file's access time by `seconds` (mtime left alone), with utimensat in another
    // process: setting an access time counts as an access of whoever sets it.
    static void pushAtime(const std::string& path, double seconds) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        const int64_t ns = static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec +
                           static_cast<int64_t>(seconds * 1e9);
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "@%lld.%09lld", static_cast<long long>(ns / 1000000000),
                      static_cast<long long>(ns % 1000000000));
        auto touch = ChildProcess::spawn("/usr/bin/touch", {"touch", "-a", "-h", "-d", stamp, path},
                                         SpawnOptions::notWaiting());
        const auto status = touch.wait();
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        ASSERT_EQ(static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec, ns);
    }

    template <class Predicate>
    static bool eventually(Predicate predicate, int timeoutMs = 3000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    TempHome home;
    std::string secret;
    GuardedSignalSender sender;
    ProcessTableOverlay table;
    ProcessTableOverlay inspectorTable;
    ProcessInterceptor interceptor{sender, table};
    CodeSignatureInspector signatures;
    ProcessInspector inspector{signatures, inspectorTable};
    VirtualClock clock;
    std::shared_ptr<FakeProcessEventSource> source = std::make_shared<FakeProcessEventSource>();

    mutable std::mutex lock;
    std::vector<Report> reports;
    std::vector<FreezeQuestion> questions;
    std::vector<AtimeReport> atimeReports;
    std::function<bool(const ProcessInfoRecord&, const std::optional<PayloadTargetMatch>&)> answer;

    std::shared_ptr<ProcessLifecycleMonitor> monitor;
};

}  // namespace qb::test
