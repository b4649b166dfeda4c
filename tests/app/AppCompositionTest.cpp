// The composition root hands the coordinator the application's update manager and its ways to
// the desktop.
#include <gtest/gtest.h>

#include "GuardedApplication.h"

namespace qb {
namespace {

// Composes the services from an environment whose reveal callback only records paths, then follows
// one staged update through the coordinator to that callback.
TEST(AppCompositionTest, TheCoordinatorGetsTheUpdateManagerAndTheRevealCallback) {
    testing::GuardedApplication app;
    std::vector<std::string> revealed;
    auto environment = app.environment();
    environment.revealInFileManager = [&](const std::string& path) { revealed.push_back(path); };
    AppServices services = composeProtection(environment);
    ASSERT_NE(services.coordinator, nullptr);
    // Comparing addresses proves it is the same object, not an equal copy.
    EXPECT_EQ(&services.coordinator->autoUpdateManager(), services.autoUpdateManager.get());

    // The bundle is a directory, so a file is written inside it.
    app.home.writeFile("Updates/session-1/Staged/Quellbarrow.app/Contents/Info.plist", "x");
    const std::string bundle = app.home.at("Updates/session-1/Staged/Quellbarrow.app");
    UpdateManifest manifest;
    manifest.version = "2.0.0";
    services.coordinator->stagedUpdateManifest.set(manifest);
    services.coordinator->stagedUpdateAppURL.set(bundle);
    services.coordinator->revealStagedUpdateInFinder();
    // Comparing the whole vector also checks that the callback ran exactly once.
    EXPECT_EQ(revealed, std::vector<std::string>{bundle});

    EXPECT_TRUE(testing::GuardedApplication::stopMonitoringAndWait(*services.coordinator));
}

}  // namespace
}  // namespace qb
