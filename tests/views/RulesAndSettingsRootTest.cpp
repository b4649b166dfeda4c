// Needs root: the layers card over the real file-access monitor with kernel open authorization,
// and the ordinary user's card in a child dropped to nobody.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLabel>

#include <fstream>
#include <sstream>

#include "coordinator/LiveProtectionHarness.h"
#include "views/CoordinatorSignals.h"
#include "views/QBTheme.h"
#include "views/controlcenter/rules/RulesAndSettingsView.h"

namespace qb {
namespace {

// Both tests skip unless the effective user is root. The first restarts the harness on the real
// monitor, checks the status that reached the coordinator, and reads the first layer row before
// and after monitoring stops. The second starts the views test binary as a separate process under
// another user, with one test selected, and judges it by its exit status and captured output.
TEST(RulesAndSettingsRootTest, AsRootTheLayersCardShowsKernelAuthorization) {
    if (::geteuid() != 0) GTEST_SKIP() << "kernel open authorization needs root";
    testing::LiveProtectionHarness h;
    h.restartWithRealMonitor();
    ASSERT_EQ(h.coordinator->endpointSecurityStatus.get(), EndpointSecurityStatus::activeKernelAuth());
    CoordinatorSignals signals(h.coordinator, h.queue, h.localization);
    RulesAndSettingsView view({h.coordinator, &signals, h.localization}, std::vector<std::string>{"en"});
    const auto& w = view.widgets();
    EXPECT_EQ(w.layerDetails[0]->text().toStdString(), "fanotify Kernel Open Authorization Active");
    EXPECT_EQ(w.layerBadges[0]->text().toStdString(), "KERNEL PRE-OPEN");
    EXPECT_EQ(view.layerTint(0), QBTheme::good());
    h.coordinator->stopMonitoring();
    // Work that the stop put on the queue has to run before the label is read.
    h.queue->drain();
    EXPECT_EQ(view.widgets().layerDetails[0]->text().toStdString(), "Paused");
}

// The ordinary user's card, in the views suite run as nobody.
TEST(RulesAndSettingsRootTest, AsAnOrdinaryUserTheLayersCardShowsTheRefusedKernelClient) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody; the views suite runs it directly";
    test::TempHome scratch;
    const std::string log = scratch.at("output.txt");
    // Opened while still root: the child writes through the inherited descriptor, so it needs no
    // permission on the file itself.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    auto options = test::SpawnOptions::notWaiting();
    options.standardOutput = out;
    auto child = test::ChildProcess::spawn(
        "/usr/bin/setpriv",
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QB_VIEWS_TESTS_PATH,
         "--gtest_filter=RulesAndSettingsViewTest.WithoutRootTheLayersCardShowsTheRefusedKernelClient"},
        options);
    ::close(out);
    const auto status = child.wait(60000);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_TRUE(status) << text.str();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << text.str();
    // Exit status 0 is not enough, since GoogleTest also returns it when the selected test skips
    // itself. The OK line shows that the test ran and passed.
    EXPECT_NE(text.str().find("[       OK ]"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace qb
