#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "services/CredentialHardener.h"
#include "support/TempHome.h"

namespace qb {
namespace {

// Signatures chosen by path; any other path is code nobody signed.
class FakeIdentity final : public CodeIdentity {
public:
    std::optional<CodeIdentityFacts> identifyPath(const std::string& path) override {
        ++lookups[path];
        const auto it = facts.find(path);
        if (it == facts.end()) return std::nullopt;
        return it->second;
    }
    std::optional<CodeIdentityFacts> identifyExecutable(const std::string&, int) override { return std::nullopt; }

    std::map<std::string, CodeIdentityFacts> facts;
    std::map<std::string, int> lookups;
};

CodeIdentityFacts signedBy(std::optional<std::string> team, bool valid = true, bool platform = false) {
    CodeIdentityFacts f;
    f.isSigned = true;
    f.isValid = valid;
    f.isPlatform = platform;
    f.identifier = "org.example.app";
    f.teamIdentifier = std::move(team);
    f.authority = "Example Authority";
    return f;
}

ProtectedVault appVault(std::string id, std::vector<std::string> apps, std::set<std::string> teams = {},
                        std::vector<std::string> prefixes = {}, VaultCategory category = VaultCategory::browser) {
    return ProtectedVault{
        .id = std::move(id),
        .name = "Example Browser",
        .vendor = "Example Vendor",
        .category = category,
        .iconSymbol = "globe",
        .accentHex = "#FFFFFF",
        .monitoredPaths = {"~/.example"},
        .appBundlePaths = std::move(apps),
        .ownerMatcher = {.allowedBundleIDPrefixes = std::move(prefixes),
                         .allowedTeamIDs = std::move(teams),
                         .allowedAppleProcessNames = {},
                         .allowedExecutableNames = {},
                         .requireValidCodeSignatureForApps = true},
        .mode = VaultProtectionMode::armedHold,
        .keychainServiceLabels = {},
    };
}

class AppIdentityTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeIdentity> identity = std::make_shared<FakeIdentity>();
    CodeSignatureInspector inspector{identity};
    VirtualClock clock;
    CredentialHardener hardener{inspector, clock};
    test::TempHome home;

    AppIdentityReport verifyOne(const ProtectedVault& vault) {
        const auto reports = hardener.verifyProtectedAppIdentities({vault}, home.path());
        EXPECT_EQ(reports.size(), 1u);
        return reports.empty() ? AppIdentityReport{} : reports.front();
    }
};

TEST_F(AppIdentityTest, OnlyBrowserAndPasswordManagerVaultsAreReportedInInputOrder) {
    EXPECT_TRUE(hardener.verifyProtectedAppIdentities({}, home.path()).empty());
    const std::vector<ProtectedVault> vaults = {
        appVault("shell", {}, {}, {}, VaultCategory::shellCredential),
        appVault("pm", {}, {}, {}, VaultCategory::passwordManager),
        appVault("canary", {}, {}, {}, VaultCategory::canaryTrap),
        appVault("browser", {}, {}, {}, VaultCategory::browser),
        appVault("custom", {}, {}, {}, VaultCategory::custom),
    };
    const auto reports = hardener.verifyProtectedAppIdentities(vaults, home.path());
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].id, "pm");
    EXPECT_EQ(reports[1].id, "browser");
}

TEST_F(AppIdentityTest, TheFirstPresentCandidateIsInspectedWithItsDigest) {
    const std::string app = home.writeFile("Applications/Second.app", "binary", 0755);
    identity->facts[app] = signedBy("A1");
    const auto report = verifyOne(appVault("b", {"~/Applications/First.app", "~/Applications/Second.app"}, {"A1"}));
    EXPECT_EQ(report.appPath, app);
    EXPECT_EQ(report.health, IdentityHealth::verified);
    EXPECT_TRUE(report.issues.empty());
    EXPECT_EQ(report.signature.teamID, "A1");
    ASSERT_TRUE(report.signature.sha256.has_value());
    EXPECT_EQ(report.signature.sha256->size(), 64u);
    EXPECT_EQ(report.checkedAt, clock.now());
    EXPECT_EQ(report.expectedTeamIDs, std::set<std::string>{"A1"});
    EXPECT_EQ(report.vaultName, "Example Browser");
    EXPECT_EQ(report.vendor, "Example Vendor");
    EXPECT_EQ(report.iconSymbol, "globe");
    // The digest is computed afresh each time: the cache never answers for a check.
    verifyOne(appVault("b", {"~/Applications/Second.app"}, {"A1"}));
    EXPECT_EQ(identity->lookups[app], 2);
}

TEST_F(AppIdentityTest, MissingApplicationsAreNotInstalledWithoutIssues) {
    auto report = verifyOne(appVault("b", {"~/Applications/Gone.app", "/nonexistent/Other.app"}, {"A1"}));
    EXPECT_EQ(report.health, IdentityHealth::notInstalled);
    EXPECT_EQ(report.appPath, home.path() + "/Applications/Gone.app");
    EXPECT_TRUE(report.issues.empty());
    EXPECT_EQ(report.signature, CodeSignatureSummary{});

    // Without application paths the shown path is never looked up, even when it exists.
    auto vault = appVault("b", {});
    vault.name = "tmp";
    report = verifyOne(vault);
    EXPECT_EQ(report.health, IdentityHealth::notInstalled);
    EXPECT_EQ(report.appPath, "/Applications/tmp.app");
    EXPECT_TRUE(identity->lookups.empty());
}

TEST_F(AppIdentityTest, IssuesAreFoundInTheirOrder) {
    const std::string app = home.writeFile("app", "binary", 0755);
    struct Case {
        const char* name;
        std::optional<CodeIdentityFacts> facts;
        std::set<std::string> teams;
        std::vector<std::string> prefixes;
        std::vector<std::string> issues;
    };
    const std::string unsignedText = "Application bundle has no code signature.";
    const std::string invalidText = "Cryptographic code signature check failed (binary or framework modified).";
    const std::string noTeamText = "Missing publisher team ID on third-party vault application.";
    const std::string appleText = "Expected an application from a Debian package.";
    const std::vector<Case> cases = {
        {"unsigned, no teams", std::nullopt, {}, {}, {unsignedText}},
        {"unsigned, with teams", std::nullopt, {"A1"}, {}, {unsignedText, noTeamText}},
        {"invalid from an allowed team", signedBy("A1", false), {"A1"}, {}, {invalidText}},
        {"wrong team", signedBy("C3"), {"B2", "A1"}, {}, {"Team ID mismatch: found C3, expected A1/B2."}},
        {"no team", signedBy(std::nullopt), {"A1"}, {}, {noTeamText}},
        {"platform code passes whatever its team", signedBy("C3", true, true), {"A1"}, {}, {}},
        {"apple expected, not platform", signedBy(std::nullopt), {}, {"com.apple.Safari"}, {appleText}},
        {"apple expected, platform", signedBy(std::nullopt, true, true), {}, {"com.apple.Safari"}, {}},
        {"apple-like prefix without the dot", signedBy(std::nullopt), {}, {"com.applesauce"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        identity->facts.erase(app);
        if (c.facts) identity->facts[app] = *c.facts;
        const auto report = verifyOne(appVault("b", {app}, c.teams, c.prefixes));
        EXPECT_EQ(report.issues, c.issues);
        EXPECT_EQ(report.health, c.issues.empty() ? IdentityHealth::verified : IdentityHealth::tamperedOrHijacked);
        EXPECT_EQ(report.appPath, app);
    }
}

}  // namespace
}  // namespace qb
