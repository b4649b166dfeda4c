// The whole road with the real file-access monitor where kernel open authorization is refused,
// as for an ordinary user: the exec road freezes a reader of a vault file for the user's verdict.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "coordinator/LiveProtectionHarness.h"
#include "engine/FileAccessMonitor.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

// A kernel client that is refused, as for an ordinary user: the monitor falls back to the
// lifecycle monitor and the scan.
class RefusedBridge final : public EndpointSecurityBridge {
public:
    EndpointSecurityStatus status() const override { return EndpointSecurityStatus::disabled(); }
    EndpointSecurityStatus start(const std::vector<std::string>&, AuthOpenHandler, UnjudgedOpenHandler) override {
        return EndpointSecurityStatus::rootPrivilegesRequired();
    }
    bool updateMarkedPaths(const std::vector<std::string>&) override { return true; }
    void stop() override {}
};

TEST(RealMonitorFallbackTest, WithoutKernelAuthorizationTheExecRoadFreezesTheReaderUntilAllowed) {
    testing::LiveProtectionHarness h;
    const std::string key = h.secretFile();
    const auto monitor = h.restartWithRealMonitor(std::make_shared<RefusedBridge>());
    ASSERT_EQ(h.coordinator->endpointSecurityStatus.get(), EndpointSecurityStatus::rootPrivilegesRequired());
    ASSERT_TRUE(monitor->lifecycleMonitor().isRunning());

    auto cat = h.startCat(key);  // `cat - KEY`: names the key, reads it once its input ends
    std::optional<AccessEvent> pending;
    for (int i = 0; i < 300 && !pending; ++i) {
        std::this_thread::sleep_for(10ms);
        h.queue->drain();
        pending = h.onlyPending();
    }
    ASSERT_TRUE(pending) << "the reader was never held";
    EXPECT_EQ(pending->actor.pid, cat.pid());
    EXPECT_EQ(pending->vaultID, "shell.ssh");
    EXPECT_EQ(pending->detectionLayer, "EVFILT_PROC/Exec");
    EXPECT_TRUE(test::waitForState(cat.pid(), 'T'));

    cat.input->closeWrite();
    EXPECT_FALSE(cat.process.wait(50)) << "a frozen reader cannot finish";
    h.coordinator->allowEvent(*pending, RuleDuration::once, false);
    const auto finished = cat.finish();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(WIFEXITED(finished->first) && WEXITSTATUS(finished->first) == 0);
    EXPECT_EQ(finished->second, "KEY\n");
    EXPECT_TRUE(h.sender.refused().empty());
    h.coordinator->stopMonitoring();
}

}  // namespace
}  // namespace qb
