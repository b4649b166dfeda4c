/*
 * Checks the canary trap, a decoy credentials folder in the user's home, from its computed paths
 * through deployment to removal. The first test compares only returned values, while the others
 * work in the fixture's temporary home and then inspect modes, contents and links there.
 * Deployment must create or tighten the folder, keep its marker and write new keys, and it must
 * throw when the folder path holds a link or a file. Removal has to cope with a missing trap,
 * unexpected contents and a link.
 */
#include <sstream>
#include <system_error>

#include "HardenerFixture.h"
#include "support/TestFiles.h"
#include "support/Unprivileged.h"

namespace qb {
namespace {

using CanaryTrapTest = test::HardenerTest;

// A final line without a newline still counts, and a trailing newline adds no empty line: "a\nb"
// and "a\nb\n" both give two lines. The end of the file therefore needs its own check.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Empty text passes too, so callers must check the length as well.
bool isUpperHex(const std::string& text) {
    return text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

TEST_F(CanaryTrapTest, PathsAndVaultNeedNothingOnDisk) {
    EXPECT_EQ(CredentialHardener::canaryDirectoryPath("/home/ann/"), "/home/ann/.quellbarrow-canary");
    EXPECT_EQ(CredentialHardener::canaryCredentialFilePath("/home/ann"),
              "/home/ann/.quellbarrow-canary/aws_recovery_keys.ini");
    const auto vault = CredentialHardener::makeCanaryVault("/home/ann");
    EXPECT_EQ(vault.id, "canary.honeypot");
    EXPECT_EQ(vault.name, "Canary Honeypot Tripwire");
    EXPECT_EQ(vault.vendor, "Quellbarrow Decoy Sensor");
    EXPECT_EQ(vault.category, VaultCategory::canaryTrap);
    EXPECT_EQ(vault.iconSymbol, "sensor.tag.radiowaves.forward.fill");
    EXPECT_EQ(vault.accentHex, "#FF453A");
    EXPECT_EQ(vault.monitoredPaths, std::vector<std::string>{"/home/ann/.quellbarrow-canary"});
    EXPECT_TRUE(vault.appBundlePaths.empty());
    EXPECT_EQ(vault.ownerMatcher, (OwnerMatcher{.allowedBundleIDPrefixes = {},
                                                .allowedTeamIDs = {},
                                                .allowedAppleProcessNames = {},
                                                .allowedExecutableNames = {},
                                                .requireValidCodeSignatureForApps = true}));
    EXPECT_EQ(vault.mode, VaultProtectionMode::armedHold);
    EXPECT_TRUE(vault.keychainServiceLabels.empty());
}

TEST_F(CanaryTrapTest, DeployWritesTheDecoyAndRefreshesItsKeysEachTime) {
    ::umask(022);
    const auto vault = hardener.deployCanaryTrap(home.path());
    EXPECT_EQ(vault, CredentialHardener::makeCanaryVault(home.path()));
    EXPECT_EQ(modeOf(".quellbarrow-canary"), 0700u);
    EXPECT_EQ(modeOf(".quellbarrow-canary/aws_recovery_keys.ini"), 0600u);
    // modeOf answers 07777 when lstat fails, so this asserts that the marker exists before its
    // content is read.
    ASSERT_NE(modeOf(".quellbarrow-canary/.metadata_never_index"), 07777u);
    EXPECT_EQ(test::readFile(home.at(".quellbarrow-canary/.metadata_never_index")), "");

    const std::string first = test::readFile(CredentialHardener::canaryCredentialFilePath(home.path()));
    // The file ends right after the secret; linesOf could not show a trailing newline.
    EXPECT_NE(first.back(), '\n');
    const auto lines = linesOf(first);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "# Quellbarrow Decoy Honeypot — DO NOT ACCESS");
    EXPECT_EQ(lines[1], "# Any process opening this file triggers an immediate infostealer alert and SIGSTOP hold.");
    EXPECT_EQ(lines[2], "[default]");
    const std::string keyLabel = "aws_access_key_id = ";
    const std::string secretLabel = "aws_secret_access_key = ";
    ASSERT_TRUE(lines[3].starts_with(keyLabel));
    ASSERT_TRUE(lines[4].starts_with(secretLabel));
    const std::string key = lines[3].substr(keyLabel.size());
    const std::string secret = lines[4].substr(secretLabel.size());
    // 26 characters are ten capital letters, the first four being AKIA, followed by 16 hex digits.
    ASSERT_EQ(key.size(), 26u);
    EXPECT_TRUE(key.starts_with("AKIA"));
    EXPECT_EQ(key.substr(0, 10).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    EXPECT_TRUE(isUpperHex(key.substr(10)));
    // 61 characters are a 25-character prefix, whose last character at index 24 is an underscore,
    // followed by a 36-character UUID.
    ASSERT_EQ(secret.size(), 61u);
    EXPECT_EQ(secret[24], '_');
    EXPECT_EQ(secret.substr(0, 25).find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
    EXPECT_TRUE(Uuid::parse(secret.substr(25)).has_value());
    EXPECT_EQ(secret.substr(25), Uuid::parse(secret.substr(25))->string());  // upper case

    // A second deploy keeps folder and marker, loosened modes are tightened, the keys are new.
    ::chmod(home.at(".quellbarrow-canary").c_str(), 0755);
    const struct stat markerBefore = [&] {
        struct stat st {};
        ::stat(home.at(".quellbarrow-canary/.metadata_never_index").c_str(), &st);
        return st;
    }();
    EXPECT_EQ(hardener.deployCanaryTrap(home.path()), vault);
    EXPECT_EQ(modeOf(".quellbarrow-canary"), 0700u);
    struct stat markerAfter {};
    ::stat(home.at(".quellbarrow-canary/.metadata_never_index").c_str(), &markerAfter);
    // A marker replaced by renaming a new file over it would have another inode number.
    EXPECT_EQ(markerAfter.st_ino, markerBefore.st_ino);
    const auto second = linesOf(test::readFile(CredentialHardener::canaryCredentialFilePath(home.path())));
    ASSERT_EQ(second.size(), 5u);
    EXPECT_NE(second[3], lines[3]);
    EXPECT_NE(second[4], lines[4]);
}

TEST_F(CanaryTrapTest, ALinkOrAFileAtTheFolderPathIsRefused) {
    // This folder starts empty, so anything written through the link would show in the is_empty
    // check below.
    const std::string elsewhere = home.makeFolder("elsewhere");
    link(elsewhere, ".quellbarrow-canary");
    try {
        hardener.deployCanaryTrap(home.path());
        // Records the failure without leaving the test, so the second half still runs.
        ADD_FAILURE() << "a linked canary folder was accepted";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ELOOP);
    }
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

    ::unlink(home.at(".quellbarrow-canary").c_str());
    // The link has to be gone by now, or this write would aim at the folder behind it.
    home.writeFile(".quellbarrow-canary", "not a folder");
    try {
        hardener.deployCanaryTrap(home.path());
        ADD_FAILURE() << "a file at the canary folder's path was accepted";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOTDIR);
    }
}

TEST_F(CanaryTrapTest, AnUnwritableHomeThrowsAndCreatesNothing) {
    ASSERT_EQ(::chmod(home.path().c_str(), 0555), 0);
    // The deployment runs as an ordinary user because root ignores the 0555 mode and would
    // succeed.
    const std::string failure = test::canaryDeploymentAsUserFails(home.path(), EACCES);
    ::chmod(home.path().c_str(), 0700);
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST_F(CanaryTrapTest, RemoveDeletesEverythingAndNeverReports) {
    hardener.removeCanaryTrap(home.path());  // nothing there
    hardener.deployCanaryTrap(home.path());
    // Deployment never wrote this nested file, so removal must clear the whole tree and not just
    // the names it knows.
    home.writeFile(".quellbarrow-canary/extra/file", "x");
    hardener.removeCanaryTrap(home.path());
    EXPECT_FALSE(std::filesystem::exists(CredentialHardener::canaryDirectoryPath(home.path())));

    // A link at the folder path goes, its target stays.
    const std::string elsewhere = home.writeFile("elsewhere/keep", "x");
    link(home.at("elsewhere"), ".quellbarrow-canary");
    hardener.removeCanaryTrap(home.path());
    EXPECT_TRUE(std::filesystem::exists(elsewhere));
    // symlink_status does not follow the link, so even a dangling link left behind would be
    // noticed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home.at(".quellbarrow-canary"))));
}

}  // namespace
}  // namespace qb
