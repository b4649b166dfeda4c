// The whole road with the real file-access monitor and kernel open authorization: a reader's
// open of a vault file is refused in the kernel, logged as stopped, and nothing is signalled.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "coordinator/LiveProtectionHarness.h"
#include "engine/FileAccessMonitor.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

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
        h.restartWithRealMonitor();
        ASSERT_EQ(h.coordinator->endpointSecurityStatus.get(), EndpointSecurityStatus::activeKernelAuth());

        auto cat = h.spawn("/usr/bin/cat", {"cat", secret});
        const auto status = cat.wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << "the open must fail";

        for (int i = 0; i < 500 && h.coordinator->accessLog.get().empty(); ++i) {
            std::this_thread::sleep_for(10ms);
            h.queue->drain();
        }
        ASSERT_FALSE(h.coordinator->accessLog.get().empty());
        const AccessEvent& event = h.coordinator->accessLog.get().front();
        EXPECT_EQ(event.vaultID, c.vault);
        EXPECT_EQ(event.touchedPath, secret);
        EXPECT_EQ(event.detectionLayer, "EndpointSecurity");
        EXPECT_EQ(event.verdict, AccessVerdict::stopped);
        EXPECT_TRUE(h.sender.sent().empty());
        h.coordinator->stopMonitoring();
    }
}

}  // namespace
}  // namespace qb
