/*
 * Runs the file access monitor with its real kernel client against opens made by child processes,
 * and once without root to see the fallback. A child exits with the errno of its open, so EPERM
 * shows that the detection handler refused it. The handler runs while the test thread waits for
 * the child, so what the two share is atomic or under a mutex. Start and stop are queued, hence
 * the waitForQueue calls before a status is read or a child is started.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/FileAccessMonitor.h"
#include "support/ChildProcess.h"
#include "support/GuardedSignalSender.h"
#include "support/TempHome.h"
#include "support/Unprivileged.h"

namespace qb {
namespace {

// One vault whose path begins with ~; it is resolved against the home given to start, here a
// temporary folder.
std::vector<ProtectedVault> sshVault() {
    ProtectedVault ssh;
    ssh.id = "shell.ssh";
    ssh.name = "SSH Keys (.ssh)";
    ssh.category = VaultCategory::shellCredential;
    ssh.monitoredPaths = {"~/.ssh"};
    return {ssh};
}

// The real monitor with every part that could signal behind the guard. The first inspection of
// the helper's executable (its package lookup) is paid here, not inside an open's answer budget.
std::shared_ptr<FileAccessMonitor> guardedMonitor(ProcessInterceptor& interceptor) {
    {
        auto warm = test::ChildProcess::helper({});
        (void)ProcessInspector::shared().inspectProcess(warm.pid());
    }
    const ProcessTable& table = ProcessTable::system();
    ProcessLifecycleMonitor::Services services{.interceptor = interceptor, .table = table, .runsTimer = false};
    return FileAccessMonitor::make(
        {.interceptor = interceptor,
         .table = table,
         .lifecycleMonitor = std::make_shared<ProcessLifecycleMonitor>(ProcessInspector::shared(), services),
         .runningUnderTests = true});
}

// Opens the file in a child and returns its exit code: 0, or the errno of the failed open.
int childOpen(const std::string& path) {
    auto child = test::ChildProcess::helper({"probe:" + path}, test::SpawnOptions::notWaiting());
    const auto status = child.wait();
    // -1 stands for a failed wait or a child ended by a signal, so neither can pass for a
    // successful open or for an errno.
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Takes one key file through three states: refused, allowed, and no longer guarded after the stop.
TEST(FileAccessMonitorRootTest, KernelAuthorizationAsksTheDetectionHandler) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    test::TempHome home;
    const std::string key = home.writeFile(".ssh/id_ed25519", "key");
    test::GuardedSignalSender sender;
    ProcessInterceptor interceptor(sender, ProcessTable::system());
    auto monitor = guardedMonitor(interceptor);
    std::atomic<bool> allow{false};
    std::atomic<int> asked{0};
    monitor->start(sshVault(), home.path(), {}, {},
                   [&](const ProcessInfoRecord&, const std::string& path, const std::string& operation,
                       const std::string& layer, bool kernel, const std::optional<PayloadTargetMatch>&, const std::optional<std::string>&) {
                       // Other layers report through the same callback. Answering them first keeps
                       // the checks and the count to opens that the kernel asks about.
                       if (layer != "EndpointSecurity") return true;
                       EXPECT_EQ(path, key);
                       EXPECT_EQ(operation, "opens");
                       EXPECT_TRUE(kernel);
                       ++asked;
                       return allow.load();
                   });
    monitor->waitForQueue();
    ASSERT_EQ(monitor->endpointSecurityStatus(), EndpointSecurityStatus::activeKernelAuth());
    EXPECT_FALSE(monitor->lifecycleMonitor().isRunning());
    EXPECT_EQ(childOpen(key), EPERM);
    allow = true;
    EXPECT_EQ(childOpen(key), 0);
    // This file lies in the home but in no vault. As allow is true by now, the exit code alone
    // would prove little; the count of two below shows that the handler was not asked.
    EXPECT_EQ(childOpen(home.writeFile("notes.txt")), 0);
    EXPECT_EQ(asked.load(), 2);
    // The handler refers to local variables of this test, so the monitor is stopped and its queue
    // drained while they still exist.
    monitor->stop({});
    monitor->waitForQueue();
    EXPECT_EQ(childOpen(key), 0);
}

// The handler drops the test's reference while the kernel waits for its answer, so the monitor's
// end begins in the middle of its own callback. It must not deadlock there, nor leave the child's
// open hanging.
TEST(FileAccessMonitorRootTest, TheLastReferenceDroppedInsideTheKernelHandlerReturns) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    test::TempHome home;
    const std::string key = home.writeFile(".ssh/id_ed25519", "key");
    test::GuardedSignalSender sender;
    const ProcessTable& table = ProcessTable::system();
    ProcessInterceptor interceptor(sender, table);
    // The test keeps a reference of its own, so the status of the bridge can still be read when
    // the monitor is gone.
    auto bridge = std::make_shared<EndpointSecurityBridge>(EndpointSecurityBridge::kAnswerBudget, table);
    ProcessLifecycleMonitor::Services services{.interceptor = interceptor, .table = table, .runsTimer = false};
    // Guards owner, which the handler resets on another thread than the test's.
    std::mutex lock;
    std::shared_ptr<FileAccessMonitor> owner = FileAccessMonitor::make(
        {.interceptor = interceptor,
         .table = table,
         .bridge = bridge,
         .lifecycleMonitor = std::make_shared<ProcessLifecycleMonitor>(ProcessInspector::shared(), services),
         .runningUnderTests = true});
    // Shows when the monitor has ended without keeping it alive.
    const std::weak_ptr<FileAccessMonitor> watch = owner;
    owner->start(sshVault(), home.path(), {}, {},
                 [&](const ProcessInfoRecord&, const std::string&, const std::string&, const std::string& layer, bool,
                     const std::optional<PayloadTargetMatch>&, const std::optional<std::string>&) {
                     if (layer != "EndpointSecurity") return true;
                     std::lock_guard guard(lock);
                     owner.reset();  // the handler's own reference is the last one now
                     return false;
                 });
    {
        // Held over both uses of owner, so an early kernel open cannot reset the pointer between
        // them. The block ends before the child is started: the handler needs this lock to answer,
        // and the child waits for that answer.
        std::lock_guard guard(lock);
        owner->waitForQueue();
        ASSERT_EQ(owner->endpointSecurityStatus(), EndpointSecurityStatus::activeKernelAuth());
    }
    // The open is answered: refused by the handler, or let through by the stop that the
    // monitor's end brings, which may come first and lets every waiting open pass.
    const int opened = childOpen(key);
    EXPECT_TRUE(opened == EPERM || opened == 0) << opened;
    // The monitor's end may go on after the open has been answered, so both signs of it are
    // polled. The 30 seconds are an upper limit for a loaded machine, not an expected time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((!watch.expired() || bridge->status() != EndpointSecurityStatus::disabled()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(bridge->status(), EndpointSecurityStatus::disabled()) << "the kernel client was stopped";
    // The handler would have refused this open, so success shows that it is no longer asked.
    EXPECT_EQ(childOpen(key), 0);
}

// The vault folder is a link to a folder elsewhere, and the file can be opened through either
// path. Both opens must be refused, and the handler must see the path the vault knows, since its
// rules are written for that one.
TEST(FileAccessMonitorRootTest, ALinkedVaultFolderIsAskedUnderTheVaultsOwnPath) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    test::TempHome home;
    const std::string real = home.writeFile("elsewhere/ssh/id_ed25519", "key");
    std::filesystem::create_symlink(home.at("elsewhere/ssh"), home.at(".ssh"));
    test::GuardedSignalSender sender;
    ProcessInterceptor interceptor(sender, ProcessTable::system());
    auto monitor = guardedMonitor(interceptor);
    std::mutex lock;
    std::vector<std::string> asked;
    monitor->start(sshVault(), home.path(), {}, {},
                   [&](const ProcessInfoRecord&, const std::string& path, const std::string&, const std::string& layer,
                       bool, const std::optional<PayloadTargetMatch>&, const std::optional<std::string>&) {
                       if (layer != "EndpointSecurity") return true;
                       std::lock_guard guard(lock);
                       asked.push_back(path);
                       return false;
                   });
    monitor->waitForQueue();
    ASSERT_EQ(monitor->endpointSecurityStatus(), EndpointSecurityStatus::activeKernelAuth());
    EXPECT_EQ(childOpen(home.at(".ssh/id_ed25519")), EPERM);
    EXPECT_EQ(childOpen(real), EPERM);
    // asked is read below without the lock, so the monitor is stopped and its queue drained first.
    monitor->stop({});
    monitor->waitForQueue();
    // The second entry comes from the open of elsewhere/ssh/id_ed25519 and was translated back to
    // the path under .ssh.
    EXPECT_EQ(asked, (std::vector<std::string>{home.at(".ssh/id_ed25519"), home.at(".ssh/id_ed25519")}));
}

TEST(FileAccessMonitorRootTest, WithoutRootTheLifecycleMonitorRunsInstead) {
    // The body returns a text in place of using EXPECT: empty means success, and the check at the
    // end turns anything else into a failure of this test.
    const std::string failure = testing::runUnprivileged([] {
        test::TempHome home;
        home.writeFile(".ssh/id_ed25519", "key");
        test::GuardedSignalSender sender;
        ProcessInterceptor interceptor(sender, ProcessTable::system());
        auto monitor = guardedMonitor(interceptor);
        monitor->start(sshVault(), home.path(), {}, {}, [](auto&&...) { return true; });
        monitor->waitForQueue();
        std::string result;
        // The status says why there is no kernel authorization, the lifecycle monitor that the
        // fallback took over. The first of the two that is wrong is returned.
        if (monitor->endpointSecurityStatus() != EndpointSecurityStatus::rootPrivilegesRequired())
            result = "status is not rootPrivilegesRequired";
        else if (!monitor->lifecycleMonitor().isRunning())
            result = "the lifecycle monitor is not running";
        monitor->stop({});
        monitor->waitForQueue();
        return result;
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace qb
