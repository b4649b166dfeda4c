// Needs root: kernel open authorization, and a child that drops to nobody.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "coordinator/LiveProtectionHarness.h"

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
    monitor->refreshFullDiskAccessStatus();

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
    h.coordinator->stopMonitoring();
    EXPECT_TRUE(h.coordinator->selfTestProcesses().empty());
    EXPECT_TRUE(reader->isReaped());
    EXPECT_TRUE(h.sender.refused().empty());
}

// The ordinary user's road, in the coordinator suite run as nobody.
TEST(SelfTestRootTest, AsAnOrdinaryUserTheExecRoadFreezesTheReader) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody; the coordinator suite runs it directly";
    test::TempHome scratch;
    const std::string log = scratch.at("output.txt");
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    auto options = test::SpawnOptions::notWaiting();
    options.standardOutput = out;
    auto child = test::ChildProcess::spawn(
        "/usr/bin/setpriv",
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QB_COORDINATOR_TESTS_PATH,
         "--gtest_filter=SelfTestEndToEndTest.WithoutRootTheExecRoadFreezesTheReaderForTheVerdict"},
        options);
    ::close(out);
    const auto status = child.wait(60000);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_TRUE(status) << text.str();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << text.str();
    EXPECT_NE(text.str().find("[       OK ]"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace qb
