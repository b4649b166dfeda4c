/*
 * Checks that a ProtectedVault survives its JSON form, resolves its paths against a given home
 * directory, and reports whether it is installed. One sample vault serves the tests, which change
 * just the fields they are about. The decoding test spoils one value at a time in a good document,
 * and the installation test works on real files in a temporary home. The last test pins the titles
 * and stored raw values of the two enums.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "models/ProtectedVault.h"
#include "models/VaultCatalog.h"

namespace qb {
namespace {

// The strings and lists are non-empty and the matcher flag is true, so a field lost on the way
// through JSON differs from its default and breaks the comparison.
ProtectedVault sampleVault(VaultCategory category, VaultProtectionMode mode) {
    return ProtectedVault{"custom.ABCDEF12",
                          "Notes & Keys",
                          "Me",
                          category,
                          "lock.doc.fill",
                          "#FF375F",
                          {"~/.secret", "/etc/x"},
                          {"~/Applications/X.app"},
                          OwnerMatcher{{"com.x.", "com.y"}, {"TEAM123456"}, {"x"}, {"xctl", "y"}, true},
                          mode,
                          {"X Safe Storage"}};
}

TEST(ProtectedVaultTest, RoundTripsEveryModeAndCategory) {
    // The values come from allCases, so an enumerator added there is covered without a change
    // here.
    for (auto category : allCases<VaultCategory>()) {
        for (auto mode : allCases<VaultProtectionMode>()) {
            const ProtectedVault vault = sampleVault(category, mode);
            const auto decoded = ProtectedVault::fromJson(*parseJson(compactJson(vault.toJson())));
            ASSERT_TRUE(decoded) << rawValue(category) << " / " << rawValue(mode);
            EXPECT_EQ(*decoded, vault);
        }
    }
}

TEST(ProtectedVaultTest, DecodingFailsOnMissingKeysWrongTypesAndInexactRawValues) {
    const Json good = sampleVault(VaultCategory::browser, VaultProtectionMode::armedHold).toJson();
    struct Case {
        const char* what;
        std::function<void(Json&)> spoil;
    };
    // A mode or category is accepted by its exact raw value alone: the enumerator name, the short
    // label and a lower-case spelling are all refused. Types are not converted either, so 1 does
    // not stand for true, an empty object is not an empty list, and null is not a name. One bad
    // element spoils the whole path list.
    const std::vector<Case> cases = {
        {"mode as case name", [](Json& j) { j["mode"] = "armedHold"; }},
        {"mode as short label", [](Json& j) { j["mode"] = "Armed"; }},
        {"mode in lower case", [](Json& j) { j["mode"] = "armed (hold & ask)"; }},
        {"category as case name", [](Json& j) { j["category"] = "browser"; }},
        {"no keychain labels", [](Json& j) { j.erase("keychainServiceLabels"); }},
        {"no id", [](Json& j) { j.erase("id"); }},
        {"null name", [](Json& j) { j["name"] = nullptr; }},
        {"paths not an array", [](Json& j) { j["monitoredPaths"] = "~/.ssh"; }},
        {"a path not a string", [](Json& j) { j["monitoredPaths"] = Json::array({1}); }},
        {"matcher without signature flag", [](Json& j) { j["ownerMatcher"].erase("requireValidCodeSignatureForApps"); }},
        {"signature flag as number", [](Json& j) { j["ownerMatcher"]["requireValidCodeSignatureForApps"] = 1; }},
        {"team ids as object", [](Json& j) { j["ownerMatcher"]["allowedTeamIDs"] = Json::object(); }},
    };
    for (const auto& c : cases) {
        Json spoiled = good;
        c.spoil(spoiled);
        EXPECT_FALSE(ProtectedVault::fromJson(spoiled)) << c.what;
    }
    // Keys that the decoder does not know are ignored, so a document with additional fields still
    // loads.
    Json extra = good;
    extra["unknownKey"] = 5;
    EXPECT_TRUE(ProtectedVault::fromJson(extra));
}

TEST(ProtectedVaultTest, ResolvesHomeOnlyForTildeAndTildeSlash) {
    ProtectedVault vault = sampleVault(VaultCategory::custom, VaultProtectionMode::armedHold);
    // Only a lone "~" or a leading "~/" stands for the home given. "~ann/.ssh" would name another
    // user's home and stays as it is, and a relative path is not made absolute.
    vault.monitoredPaths = {"~", "~/", "/Library/Keychains", "~ann/.ssh", "rel/x", "~/.ssh"};
    EXPECT_EQ(vault.resolvedPaths("/home/ann"),
              (std::vector<std::string>{"/home/ann", "/home/ann/", "/Library/Keychains", "~ann/.ssh", "rel/x",
                                        "/home/ann/.ssh"}));
    // The tilde is replaced as text and slashes are not merged, so a home ending in "/" leads to a
    // double slash.
    vault.monitoredPaths = {"~/.ssh"};
    EXPECT_EQ(vault.resolvedPaths("/home/ann/"), (std::vector<std::string>{"/home/ann//.ssh"}));
}

TEST(ProtectedVaultTest, InstalledByBundleOrExistingPath) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto home = std::filesystem::path(::testing::TempDir()) / ("vault-home-" + std::to_string(getpid()));
    // Process ids are reused, so a directory left by a run that was cut short could otherwise
    // supply files that should be absent.
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / "Applications/X.app");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the checks.
    std::ofstream(home / "present") << "x";
    // The link exists but its target is never created. Existence is judged by the target, so this
    // path must count as absent.
    std::filesystem::create_symlink(home / "missing", home / "dangling");

    ProtectedVault vault = sampleVault(VaultCategory::custom, VaultProtectionMode::armedHold);
    vault.monitoredPaths = {"~/absent", "~/dangling"};
    vault.appBundlePaths = {};
    EXPECT_FALSE(vault.isInstalled(home.string()));
    EXPECT_TRUE(vault.existingPaths(home.string()).empty());

    // The monitored paths are still absent, so the bundle alone makes the vault count as
    // installed.
    vault.appBundlePaths = {"~/Applications/X.app"};
    EXPECT_TRUE(vault.isInstalled(home.string()));

    vault.appBundlePaths = {};
    vault.monitoredPaths = {"~/absent", "~/present"};
    // The result holds resolved paths and leaves out those that do not exist, here "~/absent".
    EXPECT_EQ(vault.existingPaths(home.string()), (std::vector<std::string>{(home / "present").string()}));
    EXPECT_TRUE(vault.isInstalled(home.string()));
    // The EXPECT checks above do not leave the test when they fail, so this clean-up is reached in
    // that case too.
    std::filesystem::remove_all(home);
}

TEST(ProtectedVaultTest, TitlesAndLabels) {
    const auto en = ResolvedLanguage::english;
    const auto pl = ResolvedLanguage::polish;
    for (auto mode : allCases<VaultProtectionMode>()) {
        EXPECT_EQ(localizedTitle(mode, en), rawValue(mode));
        EXPECT_EQ(localizedTopBarTitle(mode, en), rawValue(mode));
        EXPECT_EQ(fromRawValue<VaultProtectionMode>(rawValue(mode)), mode);
        // These two modes have a shorter Polish text in the top bar; for the others both Polish
        // titles must be equal. In English the two titles and the raw value are one text.
        const bool shorter = mode == VaultProtectionMode::armedHold || mode == VaultProtectionMode::strictStop;
        EXPECT_EQ(localizedTopBarTitle(mode, pl) != localizedTitle(mode, pl), shorter);
    }
    EXPECT_EQ(localizedTopBarTitle(VaultProtectionMode::strictStop, pl), "Ścisły (blokuj)");
    EXPECT_EQ(localizedShortLabel(VaultProtectionMode::disabled, pl), "Wył.");
    EXPECT_EQ(shortLabel(VaultProtectionMode::watchOnly), "Watched");
    EXPECT_EQ(localizedTitle(VaultCategory::passwordManager, pl), "Menedżery haseł i baza kluczy");
    // The stored raw value keeps its word; the title shown names the Linux stores.
    EXPECT_EQ(rawValue(VaultCategory::passwordManager), "Password Managers & Keychain");
    EXPECT_EQ(localizedTitle(VaultCategory::passwordManager, en), "Password Managers & Keyring");
    EXPECT_EQ(symbolName(VaultCategory::canaryTrap), "sensor.tag.radiowaves.forward.fill");
}

}  // namespace
}  // namespace qb
