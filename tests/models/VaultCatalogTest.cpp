/*
 * Pins the built-in list of protected vaults and then tries some of its entries against files on
 * disk. The first tests compare order, categories, list sizes and selected owner lists, and a
 * later one spells out five vaults in full, so an edit to the catalogue usually needs a matching
 * edit here. The last test resolves the home-relative paths inside a temporary directory. Its
 * install checks also look at absolute program paths, so their expected results are worked out
 * from the machine running the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "models/VaultCatalog.h"
#include "support/TestFiles.h"

namespace qb {
namespace {

// Vaults are compared by position, so reordering the catalogue fails this test even when its
// contents are unchanged.
TEST(VaultCatalogTest, FifteenVaultsInOrderWithTheirCategoriesAndSignatureFlags) {
    const auto vaults = VaultCatalog::defaultVaults();
    struct Expected {
        const char* id;
        VaultCategory category;
        bool signatureRequired;
        size_t paths;
    };
    // A sum such as 2 + 4 separates the macOS paths, which come first, from the Linux ones after
    // them. For browser.firefox that is two paths under ~/Library and four others, six in all.
    const Expected expected[] = {
        {"browser.safari", VaultCategory::browser, true, 4},
        {"browser.firefox", VaultCategory::browser, true, 2 + 4},
        {"browser.chrome", VaultCategory::browser, true, 1 + 7},
        {"pm.1password", VaultCategory::passwordManager, true, 3 + 1},
        {"pm.protonpass", VaultCategory::passwordManager, true, 3 + 1},
        {"pm.keychain", VaultCategory::passwordManager, true, 2 + 2},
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
    // Must stop the test on a mismatch, because the loop uses the vault index to read this table
    // and could run past its end.
    ASSERT_EQ(vaults.size(), std::size(expected));
    for (size_t i = 0; i < vaults.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(vaults[i].id, expected[i].id);
        EXPECT_EQ(vaults[i].category, expected[i].category);
        EXPECT_EQ(vaults[i].ownerMatcher.requireValidCodeSignatureForApps, expected[i].signatureRequired);
        EXPECT_EQ(vaults[i].monitoredPaths.size(), expected[i].paths);
        EXPECT_EQ(vaults[i].mode, VaultProtectionMode::armedHold);
        // Monitored paths are relative to the home directory, so they can be resolved against any
        // home. The single exception allowed is the system-wide keychain directory. Calling rfind
        // with position 0 tests for a prefix.
        for (const auto& path : vaults[i].monitoredPaths)
            EXPECT_TRUE(path.rfind("~/", 0) == 0 || (vaults[i].id == "pm.keychain" && path == "/Library/Keychains"))
                << path;
        // Program paths may be absolute or home-relative, but never bare names.
        for (const auto& path : vaults[i].appBundlePaths)
            EXPECT_TRUE(path.rfind("/", 0) == 0 || path.rfind("~/", 0) == 0) << path;
        // Shell credential vaults belong to command-line tools, so they list neither program paths
        // nor bundle prefixes.
        if (vaults[i].category == VaultCategory::shellCredential) {
            EXPECT_TRUE(vaults[i].appBundlePaths.empty());
            EXPECT_TRUE(vaults[i].ownerMatcher.allowedBundleIDPrefixes.empty());
        }
    }
    // Gathers the vaults that name at least one team and compares the whole set, so a team list
    // that appears on another vault fails just as one that disappears.
    std::set<std::string> withTeams;
    for (const auto& vault : vaults)
        if (!vault.ownerMatcher.allowedTeamIDs.empty()) withTeams.insert(vault.id);
    EXPECT_EQ(withTeams, (std::set<std::string>{"browser.firefox", "browser.chrome", "pm.1password", "pm.protonpass"}));
}

TEST(VaultCatalogTest, ListEntriesAreKeptExactly) {
    const auto vaults = VaultCatalog::defaultVaults();
    // Returns a reference into the local vaults vector, which therefore has to stay alive and
    // unchanged while safari and history are in use. An unknown id throws and fails the test
    // instead of returning a dangling result.
    auto byId = [&](std::string_view id) -> const ProtectedVault& {
        for (const auto& v : vaults)
            if (v.id == id) return v;
        throw std::runtime_error("missing vault");
    };
    const auto& safari = byId("browser.safari").ownerMatcher;
    EXPECT_EQ(safari.allowedBundleIDPrefixes.size(), 10u);
    EXPECT_EQ(safari.allowedAppleProcessNames.size(), 17u);
    // Eleven com.apple identifiers followed by two Linux package names; the full list is spelled
    // out in the next test.
    EXPECT_EQ(byId("pm.keychain").ownerMatcher.allowedBundleIDPrefixes.size(), 11u + 2);
    EXPECT_EQ(byId("pm.keychain").ownerMatcher.allowedAppleProcessNames.size(), 22u);
    EXPECT_EQ(byId("pm.1password").ownerMatcher.allowedBundleIDPrefixes.front(), "com.1password.");
    // The two spellings that differ only in the case of one letter are separate entries, and both
    // must stay.
    EXPECT_EQ(byId("pm.applenotes").ownerMatcher.allowedBundleIDPrefixes,
              (std::vector<std::string>{"com.apple.Notes", "com.apple.notes", "com.apple.accountsd", "com.apple.cloudd"}));
    EXPECT_EQ(byId("pm.protonpass").ownerMatcher.allowedTeamIDs, (std::set<std::string>{"2SB5Z68H26", "6UN54H93QT"}));
    EXPECT_EQ(byId("system.messages").ownerMatcher.allowedAppleProcessNames.size(), 9u);
    EXPECT_EQ(byId("shell.ssh").ownerMatcher.allowedExecutableNames.size(), 10u);
    EXPECT_EQ(byId("shell.tokens").ownerMatcher.allowedExecutableNames.size(), 17u);
    // Shells and database clients sit in different sets: sh is accepted only as an Apple process
    // name and psql only as an executable name. Checking both directions catches an entry that is
    // moved or copied to the other set.
    const auto& history = byId("shell.history").ownerMatcher;
    EXPECT_TRUE(history.allowedAppleProcessNames.contains("sh"));
    EXPECT_FALSE(history.allowedExecutableNames.contains("sh"));
    EXPECT_TRUE(history.allowedExecutableNames.contains("psql"));
    EXPECT_FALSE(history.allowedAppleProcessNames.contains("psql"));
    EXPECT_EQ(byId("pm.keychain").keychainServiceLabels,
              (std::vector<std::string>{"login.keychain-db", "Chrome Safe Storage"}));
    // A second call must build an equal list, so the result cannot depend on earlier calls.
    EXPECT_EQ(VaultCatalog::defaultVaults(), vaults);
}

// The Linux entries follow the original ones of each list, which stay as they were.
TEST(VaultCatalogTest, LinuxEntriesFollowTheOriginalOnes) {
    using List = std::vector<std::string>;
    // The lists are compared as whole vectors, so order, duplicates and exact spelling all count.
    struct Expected {
        const char* id;
        List paths, apps, prefixes, labels;  // the whole list, original entries first
    };
    // Only the vaults that have Linux entries are listed. Their path counts must agree with the
    // sums in the first test; browser.chrome, for example, has one path under ~/Library and seven
    // others, matching 1 + 7.
    const Expected expected[] = {
        {"browser.firefox",
         {"~/Library/Application Support/Firefox/Profiles", "~/Library/Application Support/Firefox/profiles.ini",
          "~/.mozilla/firefox", "~/.config/mozilla/firefox", "~/snap/firefox/common/.mozilla/firefox",
          "~/.var/app/org.mozilla.firefox/.mozilla/firefox"},
         {"/Applications/Firefox.app", "~/Applications/Firefox.app", "/usr/lib/firefox-esr/firefox-esr",
          "/usr/lib/firefox/firefox", "/opt/firefox/firefox"},
         {"org.mozilla.firefox", "org.mozilla.plugincontainer", "org.mozilla.crashreporter", "org.mozilla.updater",
          "firefox"},
         {"Firefox"}},
        {"browser.chrome",
         {"~/Library/Application Support/Google/Chrome", "~/.config/google-chrome", "~/.config/google-chrome-beta",
          "~/.config/google-chrome-unstable", "~/.config/chromium", "~/snap/chromium/common/chromium",
          "~/.var/app/com.google.Chrome/config/google-chrome", "~/.var/app/org.chromium.Chromium/config/chromium"},
         {"/Applications/Google Chrome.app", "~/Applications/Google Chrome.app", "/opt/google/chrome/chrome",
          "/usr/lib/chromium/chromium"},
         {"com.google.Chrome", "com.google.GoogleUpdater", "com.google.Keystone", "google-chrome", "chromium"},
         {"Chrome Safe Storage", "Chrome", "Chromium Safe Storage"}},
        {"pm.1password",
         {"~/Library/Group Containers/2BUA8C4S2C.com.1password", "~/Library/Application Support/1Password",
          "~/Library/Containers/com.1password.1password", "~/.config/1Password"},
         {"/Applications/1Password.app", "~/Applications/1Password.app", "/opt/1Password/1password"},
         {"com.1password.", "com.agilebits.onepassword", "1password"},
         {"1Password"}},
        {"pm.protonpass",
         {"~/Library/Application Support/Proton Pass", "~/Library/Containers/me.proton.pass.catalyst",
          "~/Library/Group Containers/2SB5Z68H26.me.proton.pass", "~/.config/Proton Pass"},
         {"/Applications/Proton Pass.app", "~/Applications/Proton Pass.app"},
         {"me.proton.pass", "ch.protonmail.pass", "proton-pass"},
         {"Proton Pass", "me.proton.pass"}},
        {"pm.keychain",
         {"~/Library/Keychains", "/Library/Keychains", "~/.local/share/keyrings", "~/.local/share/kwalletd"},
         {"/System/Applications/Passwords.app", "/System/Library/CoreServices/Applications/Keychain Access.app",
          "/usr/bin/gnome-keyring-daemon", "/usr/bin/kwalletd5"},
         {"com.apple.keychainaccess", "com.apple.Passwords", "com.apple.PasswordManager", "com.apple.security",
          "com.apple.secd", "com.apple.authd", "com.apple.AuthenticationServices", "com.apple.LocalAuthentication",
          "com.apple.ProtectedCloudStorage", "com.apple.akd", "com.apple.accountsd", "gnome-keyring",
          "libkf5wallet-bin"},
         {"login.keychain-db", "Chrome Safe Storage"}},
    };
    const auto vaults = VaultCatalog::defaultVaults();
    std::set<std::string> seen;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        // Looked up by id, so this table does not depend on the catalogue's order.
        const auto it = std::find_if(vaults.begin(), vaults.end(), [&](const ProtectedVault& v) { return v.id == e.id; });
        // Ends the test if the vault is missing, since the iterator is dereferenced right after.
        ASSERT_NE(it, vaults.end());
        EXPECT_EQ(it->monitoredPaths, e.paths);
        EXPECT_EQ(it->appBundlePaths, e.apps);
        EXPECT_EQ(it->ownerMatcher.allowedBundleIDPrefixes, e.prefixes);
        EXPECT_EQ(it->keychainServiceLabels, e.labels);
        // Remembered so that the loop below skips the vaults already compared in full.
        seen.insert(e.id);
    }
    // Every other vault is the original one, and the ones with no Linux counterpart stay macOS-only.
    for (const auto& vault : vaults) {
        // With those five skipped and shell vaults passing by category, the path check really
        // bears on browser.safari, pm.applenotes and system.messages. A Linux path added to one of
        // them fails until the vault gets a row in the table above.
        if (seen.contains(vault.id)) continue;
        for (const auto& path : vault.monitoredPaths)
            EXPECT_TRUE(vault.category == VaultCategory::shellCredential || path.starts_with("~/Library/")) << path;
    }
}

// Real profiles at the Linux locations in a temporary home.
TEST(VaultCatalogTest, LinuxProfilesAreFoundAndInstalled) {
    test::TempDir home;
    const auto vaults = VaultCatalog::defaultVaults();
    // Returns a copy of the vault. The search result is dereferenced at once, so the id must exist
    // in the catalogue.
    auto byId = [&](std::string_view id) {
        return *std::find_if(vaults.begin(), vaults.end(), [&](const ProtectedVault& v) { return v.id == id; });
    };
    const auto firefox = byId("browser.firefox");
    const auto chrome = byId("browser.chrome");
    const auto onePassword = byId("pm.1password");
    // Installed here only when the real program is; an empty home holds no profile of its own.
    const bool firefoxApp = std::filesystem::exists("/usr/lib/firefox-esr/firefox-esr") ||
                            std::filesystem::exists("/usr/lib/firefox/firefox") ||
                            std::filesystem::exists("/opt/firefox/firefox");
    // The home directory is passed in, so entries starting with ~/ are looked up in the temporary
    // directory and not in the real home of the user running the tests.
    EXPECT_TRUE(firefox.existingPaths(home.path()).empty());
    // With no profile present, only a program at one of the absolute paths can make the vault
    // installed. The three paths tested above repeat those in the catalogue and must change along
    // with it.
    EXPECT_EQ(firefox.isInstalled(home.path()), firefoxApp);

    test::writeFile(home / ".config/mozilla/firefox/profiles.ini", "[Profile0]\nPath=ab12.default-esr\n");
    test::writeFile(home / ".config/mozilla/firefox/ab12.default-esr/key4.db", "keys");
    test::writeFile(home / ".config/chromium/Default/Cookies", "cookies");
    test::writeFile(home / ".config/chromium/Local State", "{}");
    // The result holds the monitored directory itself, not the files in it, so the two files
    // written below .config/chromium also yield one entry.
    EXPECT_EQ(firefox.existingPaths(home.path()), std::vector<std::string>{home / ".config/mozilla/firefox"});
    EXPECT_EQ(chrome.existingPaths(home.path()), std::vector<std::string>{home / ".config/chromium"});
    // A profile is enough to count as installed, whether or not the program is on this machine.
    EXPECT_TRUE(firefox.isInstalled(home.path()));
    EXPECT_TRUE(chrome.isInstalled(home.path()));

    // The older location is found beside the newer one, in the catalogue's order.
    test::writeFile(home / ".mozilla/firefox/profiles.ini", "");
    // The order is that of the monitored paths, where ~/.mozilla/firefox is third and
    // ~/.config/mozilla/firefox fourth, although the files were created the other way round. An
    // empty profiles.ini is enough, as the directory only has to exist.
    EXPECT_EQ(firefox.existingPaths(home.path()),
              (std::vector<std::string>{home / ".mozilla/firefox", home / ".config/mozilla/firefox"}));
    // No profile was written for this vault, so the answer rests on the program path alone; files
    // belonging to other vaults must not influence it.
    EXPECT_EQ(onePassword.isInstalled(home.path()), std::filesystem::exists("/opt/1Password/1password"));
}

}  // namespace
}  // namespace qb
