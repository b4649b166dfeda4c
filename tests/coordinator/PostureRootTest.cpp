// Needs root: the immutable flag needs CAP_LINUX_IMMUTABLE.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "coordinator/CoordinatorHarness.h"

namespace qb {
namespace {

// Turns the immutable lock of a real key file on and off through the coordinator and checks both
// the published audit and the disk. Each toggle publishes a new list, so the pointer that itemAt
// returns into the old one is looked up again before it is read.
const CredentialAuditItem* itemAt(const ProtectionCoordinator& c, const std::string& path) {
    for (const auto& item : c.credentialAuditItems.get())
        if (item.path == path) return &item;
    return nullptr;
}

TEST(PostureRootTest, TheLockSwitchFlipsTheFlagAndPublishesAFreshAudit) {
    if (::geteuid() != 0) GTEST_SKIP() << "the immutable flag needs root";
    testing::CoordinatorHarness h;
    const std::string key = h.home + "/.ssh/id_ed25519";
    // The key is on disk before make(), because the first lookup reads the audit of that start-up.
    std::filesystem::create_directories(h.home + "/.ssh");
    std::ofstream(key) << "KEY\n";
    auto c = h.make();
    const CredentialAuditItem* item = itemAt(*c, key);
    ASSERT_TRUE(item);
    ASSERT_FALSE(item->isImmutableLocked);

    c->toggleImmutableLock(*item);
    item = itemAt(*c, key);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->isImmutableLocked);
    EXPECT_FALSE(std::ofstream(key, std::ios::app).good()) << "a locked file takes no writes, not even root's";

    // Turned off again, or the temporary home could not be removed.
    c->toggleImmutableLock(*item);
    item = itemAt(*c, key);
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->isImmutableLocked);
}

}  // namespace
}  // namespace qb
