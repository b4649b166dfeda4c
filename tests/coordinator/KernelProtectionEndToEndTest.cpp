// The whole road with the real file-access monitor and kernel open authorization: a reader's
// open of a vault file is refused in the kernel, logged as stopped, and nothing is signalled.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "coordinator/LiveProtectionHarness.h"
#include "engine/FileAccessMonitor.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

// Drains the main queue until the log holds `count` events; false on timeout.
bool waitForLog(testing::LiveProtectionHarness& h, size_t count) {
    for (int i = 0; i < 2000 && h.coordinator->accessLog.get().size() < count; ++i) {
        std::this_thread::sleep_for(10ms);
        h.queue->drain();
    }
    return h.coordinator->accessLog.get().size() >= count;
}

// The kernel client with a generous answer budget: on a loaded machine judging the reader can take
// longer than the product's budget, after which the open is let through. The refusal is tested here.
std::shared_ptr<EndpointSecurityBridge> patientBridge(testing::LiveProtectionHarness& h) {
    return std::make_shared<EndpointSecurityBridge>(std::chrono::milliseconds(30000), h.table);
}

// Whether `cat PATH` read the file.
bool catReads(testing::LiveProtectionHarness& h, const std::string& path) {
    auto cat = h.spawn("/usr/bin/cat", {"cat", path});
    const auto status = cat.wait();
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST(KernelProtectionEndToEndTest, AnArmedVaultRefusesTheOpenInTheKernel) {
    if (geteuid() != 0) GTEST_SKIP() << "kernel open authorization needs root";
    // Kernel authorization is asked for every open of a vault file; the lifecycle monitor stays off.
    const struct {
        const char* secret;
        const char* vault;
    } cases[] = {
        {".ssh/id_ed25519", "shell.ssh"},
        {".config/chromium/Default/Cookies", "browser.chrome"},  // where Chromium keeps them on Linux
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret);
        testing::LiveProtectionHarness h;
        const std::string secret = h.secretFile(c.secret);
        // The first look at the package database builds its index: done here, not inside the
        // kernel's answer budget of the reader's open.
        (void)h.signatures.inspect("/usr/bin/cat");
        h.restartWithRealMonitor(patientBridge(h));
        ASSERT_EQ(h.coordinator->endpointSecurityStatus.get(), EndpointSecurityStatus::activeKernelAuth());

        auto cat = h.spawn("/usr/bin/cat", {"cat", secret});
        const auto status = cat.wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << "the open must fail";

        for (int i = 0; i < 2000 && h.coordinator->accessLog.get().empty(); ++i) {
            std::this_thread::sleep_for(10ms);
            h.queue->drain();
        }
        ASSERT_FALSE(h.coordinator->accessLog.get().empty());
        const AccessEvent& event = h.coordinator->accessLog.get().front();
        EXPECT_EQ(event.vaultID, c.vault);
        EXPECT_EQ(event.touchedPath, secret);
        EXPECT_FALSE(event.openedByPath) << "opened by the vault's own path";
        EXPECT_EQ(event.detectionLayer, "EndpointSecurity");
        EXPECT_EQ(event.verdict, AccessVerdict::stopped);
        EXPECT_TRUE(h.sender.sent().empty());
        EXPECT_TRUE(h.stopMonitoringAndWait());
    }
}

TEST(KernelProtectionEndToEndTest, TheVaultsFileIsRefusedHoweverItIsReached) {
    if (geteuid() != 0) GTEST_SKIP() << "kernel open authorization needs root";
    testing::LiveProtectionHarness h;
    const std::string key = h.secretFile();
    const std::string link = h.home.at("elsewhere/link");
    h.home.makeFolder("elsewhere");
    ASSERT_EQ(::link(key.c_str(), link.c_str()), 0);
    h.restartWithRealMonitor(patientBridge(h));
    ASSERT_EQ(h.coordinator->endpointSecurityStatus.get(), EndpointSecurityStatus::activeKernelAuth());

    // A hard link elsewhere in the home, the vault folder renamed, the key moved out of it.
    EXPECT_FALSE(catReads(h, link));
    std::filesystem::rename(h.home.at(".ssh"), h.home.at(".cache-x"));
    EXPECT_FALSE(catReads(h, h.home.at(".cache-x/id_ed25519")));
    std::filesystem::rename(h.home.at(".cache-x/id_ed25519"), h.home.at("moved"));
    EXPECT_FALSE(catReads(h, h.home.at("moved")));

    ASSERT_TRUE(waitForLog(h, 3));
    std::set<std::string> openedBy;
    for (const auto& event : h.coordinator->accessLog.get()) {
        EXPECT_EQ(event.vaultID, "shell.ssh");
        EXPECT_EQ(event.touchedPath, key) << "reported in the vault's own form";
        EXPECT_EQ(event.verdict, AccessVerdict::stopped);
        EXPECT_EQ(event.detectionLayer, "EndpointSecurity");
        ASSERT_TRUE(event.openedByPath) << "each open came by a path of its own";
        openedBy.insert(*event.openedByPath);
        const auto json = event.singleEventJSONString();
        ASSERT_TRUE(json);
        EXPECT_NE(json->find("\"openedByPath\""), std::string::npos);
    }
    EXPECT_EQ(openedBy, (std::set<std::string>{link, h.home.at(".cache-x/id_ed25519"), h.home.at("moved")}));
    EXPECT_TRUE(h.sender.sent().empty());
    EXPECT_TRUE(h.stopMonitoringAndWait());
}

TEST(KernelProtectionEndToEndTest, ADescriptorOpenedBeforeTheGateIsFoundAndHeld) {
    if (geteuid() != 0) GTEST_SKIP() << "kernel open authorization needs root";
    testing::LiveProtectionHarness h;
    const std::string key = h.secretFile();
    // Opened (and kept) before the gate exists: no later open is asked of the kernel.
    auto holder = test::ChildProcess::helper({"open:" + key + ":1"});
    h.sender.allow(holder.pid());
    h.children.insert(holder.pid());
    h.table.limitListingTo(h.children);
    h.restartWithRealMonitor();
    ASSERT_EQ(h.coordinator->endpointSecurityStatus.get(), EndpointSecurityStatus::activeKernelAuth());

    std::optional<AccessEvent> pending;
    for (int i = 0; i < 500 && !pending; ++i) {
        std::this_thread::sleep_for(10ms);
        h.queue->drain();
        pending = h.onlyPending();
    }
    ASSERT_TRUE(pending) << "the open descriptor was never found";
    EXPECT_EQ(pending->actor.pid, holder.pid());
    EXPECT_EQ(pending->vaultID, "shell.ssh");
    EXPECT_EQ(pending->touchedPath, key);
    EXPECT_EQ(pending->detectionLayer, "VNode/libproc");
    EXPECT_TRUE(test::waitForState(holder.pid(), 'T'));

    // The stop returns at once; the main queue keeps turning while the gate's threads are joined,
    // and the held reader goes before the stop reports back.
    bool reported = false;
    h.coordinator->stopMonitoring([&] { reported = true; });
    EXPECT_TRUE(h.coordinator->isStoppingMonitoring());
    EXPECT_EQ(h.coordinator->endpointSecurityStatus.get(), EndpointSecurityStatus::disabled());
    EXPECT_EQ(h.coordinator->pendingHeldEvents.get().size(), 1u) << "cleared only once the monitor has stopped";
    int turns = 0;
    for (int i = 0; i < 5000 && !reported; ++i) {
        h.queue->async([&] { ++turns; });
        h.queue->drain();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(reported);
    EXPECT_GT(turns, 0);
    EXPECT_NE(test::processState(holder.pid()), 'T');
    EXPECT_TRUE(h.coordinator->pendingHeldEvents.get().empty());
    EXPECT_FALSE(h.coordinator->accessLog.get().front().isProcessCurrentlyHeld);
}

// The owner's open is allowed in the kernel; the program it then becomes reads without an open,
// so its exec report has its descriptors checked, and it is held before it reads.
TEST(KernelProtectionEndToEndTest, ADescriptorCarriedIntoANewProgramIsJudgedAtItsExec) {
    if (geteuid() != 0) GTEST_SKIP() << "kernel open authorization needs root";
    testing::LiveProtectionHarness h;
    const std::string secret = h.secretFile("notes/token.txt", "SECRET\n");
    const auto monitor = h.restartWithRealMonitor(patientBridge(h));
    ASSERT_EQ(h.coordinator->endpointSecurityStatus.get(), EndpointSecurityStatus::activeKernelAuth());
    h.addBashOwnedVault(monitor, secret);
    EXPECT_EQ(h.carriedDescriptorReaderIsHeldBeforeItReads(secret), "");
    const auto& log = h.coordinator->accessLog.get();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const AccessEvent& e) {
        return e.actor.processName == "bash" && e.verdict == AccessVerdict::allowed;
    })) << "the owner's own open was allowed";
    EXPECT_TRUE(h.sender.refused().empty());
    EXPECT_TRUE(h.stopMonitoringAndWait());
}

}  // namespace
}  // namespace qb
