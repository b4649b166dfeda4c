/*
 * Puts a coordinator through its management calls and checks where each change ends up: the
 * published list, the snapshot, the saved configuration or the updates sent to the monitor. Every
 * test builds its own harness, so nothing carries over between them. Calls that match nothing are
 * tested as closely as the others, because they differ: setting the mode of an unknown vault
 * writes no file, while removing an unknown vault or rule saves all the same.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "coordinator/CoordinatorHarness.h"
#include "models/VaultCatalog.h"

namespace qb {
namespace {

using testing::CoordinatorHarness;
using testing::rule;

TEST(ManagementTest, GlobalModeReachesTheSnapshotAndTheFile) {
    CoordinatorHarness h;
    auto c = h.make();
    c->setGlobalProtectionMode(VaultProtectionMode::disabled);
    EXPECT_EQ(c->snapshotBox()->read().globalMode, VaultProtectionMode::disabled);
    // Read straight after the setter with no queue turned in between, so the save has to be
    // finished when the call returns. The file stores the mode as this text, and rewording it
    // fails here.
    EXPECT_EQ(h.savedConfig()["globalMode"], "Disabled");
    c->setGlobalProtectionMode(VaultProtectionMode::armedHold);
    EXPECT_EQ(h.savedConfig()["globalMode"], "Armed (Hold & Ask)");
}

TEST(ManagementTest, VaultModeOfAnUnknownIdChangesNothingAndWritesNothing) {
    CoordinatorHarness h;
    auto c = h.makeUnsettled();
    c->setVaultMode("browser.nonexistent", VaultProtectionMode::disabled);
    EXPECT_FALSE(h.configExists());
    EXPECT_TRUE(h.monitor->updates.empty());

    c->setVaultMode("shell.ssh", VaultProtectionMode::watchOnly);
    const auto& vaults = c->vaults.get();
    auto ssh = std::find_if(vaults.begin(), vaults.end(), [](auto& v) { return v.id == "shell.ssh"; });
    EXPECT_EQ(ssh->mode, VaultProtectionMode::watchOnly);
    EXPECT_EQ(c->snapshotBox()->read().vaults, vaults);
    // Exactly one update also shows that the call with the unknown id sent none.
    ASSERT_EQ(h.monitor->updates.size(), 1u);
    EXPECT_EQ(h.monitor->updates[0].vaults, vaults);
    EXPECT_EQ(h.monitor->updates[0].homeDirectory, h.home);
}

TEST(ManagementTest, CustomVaultsAreTrimmedAndBuiltAsCustomSecrets) {
    CoordinatorHarness h;
    auto c = h.make();
    // Five names go in and two come out: " vim\t" trims to "vim", the empty and the blank one are
    // dropped, the second "vim" merges with the first, and "keepassxc\n" keeps its newline. The
    // vault's name and path do lose newlines.
    c->addCustomVault("  Tax papers \n", "\t~/Documents/tax.kdbx \r\n", {" vim\t", "", "  ", "vim", "keepassxc\n"});
    const ProtectedVault& v = c->vaults.get().back();
    EXPECT_EQ(v.name, "Tax papers");
    EXPECT_EQ(v.monitoredPaths, (std::vector<std::string>{"~/Documents/tax.kdbx"}));
    EXPECT_EQ(v.vendor, "Custom Secret Path");
    EXPECT_EQ(v.category, VaultCategory::custom);
    EXPECT_EQ(v.iconSymbol, "lock.doc.fill");
    EXPECT_EQ(v.accentHex, "#BF5AF2");
    EXPECT_EQ(v.mode, VaultProtectionMode::armedHold);
    EXPECT_TRUE(v.appBundlePaths.empty());
    EXPECT_EQ(v.ownerMatcher.allowedExecutableNames, (std::set<std::string>{"vim", "keepassxc\n"}))
        << "names lose spaces and tabs only";
    EXPECT_FALSE(v.ownerMatcher.requireValidCodeSignatureForApps);
    // 15 is the 7 characters of "custom." plus 8 hexadecimal digits, which have to be upper case.
    ASSERT_EQ(v.id.size(), 15u);
    EXPECT_TRUE(v.id.starts_with("custom."));
    for (char ch : v.id.substr(7)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch)) && !std::islower(ch));
    EXPECT_EQ(h.savedConfig()["vaults"].back()["id"], v.id);
    EXPECT_EQ(h.monitor->updates.size(), 1u);

    const size_t count = c->vaults.get().size();
    // A name or path that is blank once trimmed adds no vault and sends no update. The first pair
    // spells out its type so that the bare braces after it can take the same one.
    for (auto [name, path] : {std::pair{"", "/x"}, {" \n", "/x"}, {"Name", ""}, {"Name", " \t\n"}})
        c->addCustomVault(name, path, {});
    EXPECT_EQ(c->vaults.get().size(), count);
    EXPECT_EQ(h.monitor->updates.size(), 1u);
}

TEST(ManagementTest, OnlyCustomAndCanaryVaultsCanBeRemoved) {
    CoordinatorHarness h;
    auto c = h.make();
    ProtectedVault canary = VaultCatalog::defaultVaults()[0];
    canary.id = "canary.honeypot";
    canary.category = VaultCategory::canaryTrap;
    auto list = c->vaults.get();
    list.push_back(canary);
    c->vaults.set(list);
    c->addCustomVault("Mine", "/srv/secret", {});
    const std::string customID = c->vaults.get().back().id;
    // Counted after the add, so the later figure covers the removal alone.
    const size_t updatesBefore = h.monitor->updates.size();

    c->removeCustomVault("browser.safari");
    // The list copied above already holds the canary; the one more is the custom vault.
    EXPECT_EQ(c->vaults.get().size(), list.size() + 1);
    EXPECT_EQ(h.monitor->updates.size(), updatesBefore + 1) << "the monitor is told even when nothing went";
    // With the file deleted, its return can only come from the next call's save.
    std::filesystem::remove(h.configPath());
    c->removeCustomVault("no.such.vault");
    EXPECT_TRUE(h.configExists()) << "the list is saved even when nothing matched";

    c->removeCustomVault("canary.honeypot");
    c->removeCustomVault(customID);
    EXPECT_EQ(c->vaults.get(), VaultCatalog::defaultVaults());
    EXPECT_EQ(c->snapshotBox()->read().vaults, VaultCatalog::defaultVaults());
}

TEST(ManagementTest, RuleRemovalAndPurging) {
    CoordinatorHarness h;
    auto c = h.make();
    // The clock stands still during the test, so a rule expiring at this value expires exactly
    // when the purge runs.
    const Date now = h.clock->now();
    const TrustRule oneLeft = rule(1);
    const TrustRule later = rule(std::nullopt, now.adding(0.5));
    const TrustRule bound = rule(std::nullopt, std::nullopt, 4242);
    const TrustRule unwanted = rule();
    c->trustRules.set({rule(0), rule(std::nullopt, now), oneLeft, later, bound, unwanted});

    c->purgeExpiredRules();
    EXPECT_EQ(c->trustRules.get(), (std::vector<TrustRule>{oneLeft, later, bound, unwanted}))
        << "a rule expiring this very moment goes; a process-bound one stays until it expires";
    c->removeTrustRule(unwanted.id);
    EXPECT_EQ(c->trustRules.get(), (std::vector<TrustRule>{oneLeft, later, bound}));
    EXPECT_EQ(c->snapshotBox()->read().rules, c->trustRules.get());
    // Three rules remain in memory and in the snapshot but two in the file, so not every live rule
    // is saved.
    EXPECT_EQ(h.savedConfig()["trustRules"].size(), 2u);

    std::filesystem::remove(h.configPath());
    c->removeTrustRule(Uuid::random());
    EXPECT_TRUE(h.configExists());
}

}  // namespace
}  // namespace qb
