#include <gtest/gtest.h>

#include <set>

#include "models/VaultCatalog.h"

namespace qb {
namespace {

TEST(VaultCatalogTest, FifteenVaultsInOrderWithTheirCategoriesAndSignatureFlags) {
    const auto vaults = VaultCatalog::defaultVaults();
    struct Expected {
        const char* id;
        VaultCategory category;
        bool signatureRequired;
        size_t paths;
    };
    const Expected expected[] = {
        {"browser.safari", VaultCategory::browser, true, 4},
        {"browser.firefox", VaultCategory::browser, true, 2},
        {"browser.chrome", VaultCategory::browser, true, 1},
        {"pm.1password", VaultCategory::passwordManager, true, 3},
        {"pm.protonpass", VaultCategory::passwordManager, true, 3},
        {"pm.keychain", VaultCategory::passwordManager, true, 2},
        {"pm.applenotes", VaultCategory::passwordManager, true, 2},
        {"system.messages", VaultCategory::passwordManager, true, 1},
        {"shell.ssh", VaultCategory::shellCredential, false, 1},
        {"shell.aws", VaultCategory::shellCredential, false, 3},
        {"shell.azure", VaultCategory::shellCredential, false, 1},
        {"shell.cloudkube", VaultCategory::shellCredential, false, 2},
        {"shell.gnupg", VaultCategory::shellCredential, false, 1},
        {"shell.tokens", VaultCategory::shellCredential, false, 11},
        {"shell.history", VaultCategory::shellCredential, false, 7},
    };
    ASSERT_EQ(vaults.size(), std::size(expected));
    for (size_t i = 0; i < vaults.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(vaults[i].id, expected[i].id);
        EXPECT_EQ(vaults[i].category, expected[i].category);
        EXPECT_EQ(vaults[i].ownerMatcher.requireValidCodeSignatureForApps, expected[i].signatureRequired);
        EXPECT_EQ(vaults[i].monitoredPaths.size(), expected[i].paths);
        EXPECT_EQ(vaults[i].mode, VaultProtectionMode::armedHold);
        for (const auto& path : vaults[i].monitoredPaths)
            EXPECT_TRUE(path.rfind("~/", 0) == 0 || (vaults[i].id == "pm.keychain" && path == "/Library/Keychains"))
                << path;
        for (const auto& path : vaults[i].appBundlePaths)
            EXPECT_TRUE(path.rfind("/", 0) == 0 || path.rfind("~/", 0) == 0) << path;
        if (vaults[i].category == VaultCategory::shellCredential) {
            EXPECT_TRUE(vaults[i].appBundlePaths.empty());
            EXPECT_TRUE(vaults[i].ownerMatcher.allowedBundleIDPrefixes.empty());
        }
    }
    std::set<std::string> withTeams;
    for (const auto& vault : vaults)
        if (!vault.ownerMatcher.allowedTeamIDs.empty()) withTeams.insert(vault.id);
    EXPECT_EQ(withTeams, (std::set<std::string>{"browser.firefox", "browser.chrome", "pm.1password", "pm.protonpass"}));
}

TEST(VaultCatalogTest, ListEntriesAreKeptExactly) {
    const auto vaults = VaultCatalog::defaultVaults();
    auto byId = [&](std::string_view id) -> const ProtectedVault& {
        for (const auto& v : vaults)
            if (v.id == id) return v;
        throw std::runtime_error("missing vault");
    };
    const auto& safari = byId("browser.safari").ownerMatcher;
    EXPECT_EQ(safari.allowedBundleIDPrefixes.size(), 10u);
    EXPECT_EQ(safari.allowedAppleProcessNames.size(), 17u);
    EXPECT_EQ(byId("pm.keychain").ownerMatcher.allowedBundleIDPrefixes.size(), 11u);
    EXPECT_EQ(byId("pm.keychain").ownerMatcher.allowedAppleProcessNames.size(), 22u);
    EXPECT_EQ(byId("pm.1password").ownerMatcher.allowedBundleIDPrefixes.front(), "com.1password.");
    EXPECT_EQ(byId("pm.applenotes").ownerMatcher.allowedBundleIDPrefixes,
              (std::vector<std::string>{"com.apple.Notes", "com.apple.notes", "com.apple.accountsd", "com.apple.cloudd"}));
    EXPECT_EQ(byId("pm.protonpass").ownerMatcher.allowedTeamIDs, (std::set<std::string>{"2SB5Z68H26", "6UN54H93QT"}));
    EXPECT_EQ(byId("system.messages").ownerMatcher.allowedAppleProcessNames.size(), 9u);
    EXPECT_EQ(byId("shell.ssh").ownerMatcher.allowedExecutableNames.size(), 10u);
    EXPECT_EQ(byId("shell.tokens").ownerMatcher.allowedExecutableNames.size(), 17u);
    const auto& history = byId("shell.history").ownerMatcher;
    EXPECT_TRUE(history.allowedAppleProcessNames.contains("sh"));
    EXPECT_FALSE(history.allowedExecutableNames.contains("sh"));
    EXPECT_TRUE(history.allowedExecutableNames.contains("psql"));
    EXPECT_FALSE(history.allowedAppleProcessNames.contains("psql"));
    EXPECT_EQ(byId("pm.keychain").keychainServiceLabels,
              (std::vector<std::string>{"login.keychain-db", "Chrome Safe Storage"}));
    EXPECT_EQ(VaultCatalog::defaultVaults(), vaults);
}

}  // namespace
}  // namespace qb
