// Needs root: kernel open authorization, and a child that drops to nobody.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "coordinator/LiveProtectionHarness.h"
#include "support/TestAsNobody.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

// Kernel authorization refuses the reader's open: logged as stopped, alerted, and the reader
// ends by itself with nothing signalled.
TEST(SelfTestRootTest, TheKernelRefusesTheReadersOpenAndTheAlertStillArrives) {
    if (::geteuid() != 0) GTEST_SKIP() << "kernel open authorization needs root";
    testing::LiveProtectionHarness h;
    h.sender.allowDescendants();
    const auto monitor = h.restartWithRealMonitor();
    ASSERT_EQ(h.coordinator->endpointSecurityStatus.get(), EndpointSecurityStatus::activeKernelAuth());
    std::vector<AccessEvent> alerts;
    h.coordinator->onCriticalAlert = [&](const AccessEvent& e) { alerts.push_back(e); };
    // The canary's marks are in place before the reader starts.
    h.coordinator->setCanaryTrapEnabled(true);
    monitor->waitForQueue();

    h.coordinator->runLiveProtectionSelfTest();
    ASSERT_EQ(h.coordinator->selfTestProcesses().size(), 1u);
    const auto reader = h.coordinator->selfTestProcesses().begin()->second;
    for (int i = 0; i < 500 && alerts.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        h.queue->drain();
    }
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].actor.pid, reader->pid());
    EXPECT_EQ(alerts[0].vaultID, "canary.honeypot");
    EXPECT_EQ(alerts[0].detectionLayer, "EndpointSecurity");
    EXPECT_EQ(alerts[0].verdict, AccessVerdict::stopped);
    EXPECT_TRUE(h.coordinator->pendingHeldEvents.get().empty());

    for (int i = 0; i < 500 && reader->isRunning(); ++i) std::this_thread::sleep_for(10ms);
    if (!reader->isRunning()) {
        // tail ends once its only file cannot be opened, and is reaped without a signal.
        h.queue->advance(ProtectionCoordinator::selfTestReapIntervalSeconds);
        EXPECT_TRUE(reader->isReaped());
        EXPECT_TRUE(h.sender.sent().empty());
    } else {
        // On a machine loaded enough for the judgement to outlast the kernel's answer budget the
        // open went through; the other sources and the clean-up deal with the reader then.
        GTEST_LOG_(INFO) << "the open was answered at the budget";
    }
    EXPECT_TRUE(h.stopMonitoringAndWait());
    EXPECT_TRUE(h.coordinator->selfTestProcesses().empty());
    EXPECT_TRUE(reader->isReaped());
    EXPECT_TRUE(h.sender.refused().empty());
}

// The ordinary user's road, in the coordinator suite run as nobody.
TEST(SelfTestRootTest, AsAnOrdinaryUserTheExecRoadFreezesTheReader) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody; the coordinator suite runs it directly";
    const auto run = test::runTestsAsNobody(
        QB_COORDINATOR_TESTS_PATH, "SelfTestEndToEndTest.WithoutRootTheExecRoadFreezesTheReaderForTheVerdict", 60000);
    ASSERT_TRUE(run.status) << run.output;
    EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << run.output;
    EXPECT_NE(run.output.find("[       OK ]"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace qb
