/*
 * Puts a FIFO at each path in one list below a temporary home and then runs the hardener's
 * credential audit, persistence scan, application check, permission hardening, immutable lock and
 * canary deployment over that home, all inside one call that must finish without blocking. The
 * steps share one hardener and one home and run in a fixed order. The callback stops at the first
 * wrong result and returns a sentence naming it, while an empty string means success.
 */
#include "HardenerFixture.h"

namespace qb {
namespace {

using NonBlockingTest = test::HardenerTest;

// An attacker can plant a FIFO at any path the hardener reads or hashes; none may hang it.
TEST_F(NonBlockingTest, AFifoAtEveryReadAndHashPathReturnsAtOnce) {
    // The folders come first because a FIFO can only be made in a directory that already exists.
    home.makeFolder(".ssh");
    home.makeFolder(".aws");
    home.makeFolder(".config/autostart");
    home.makeFolder(".config/fish");
    home.makeFolder("system");
    home.makeFolder("Applications");
    for (const char* relative : {".ssh/config", ".ssh/authorized_keys", ".ssh/id_rsa", ".gitconfig", ".netrc",
                                 ".s3cfg", ".aws/credentials", ".bashrc", ".zshrc", ".config/fish/config.fish",
                                 ".config/autostart/evil.desktop", "system/evil.desktop", "Applications/Browser"})
        fifo(relative);
    // A link to a FIFO is followed by the content reads.
    link(home.at(".netrc"), ".pgpass");

    const std::string homePath = home.path();
    const std::string failure = test::finishesWithoutBlocking([&]() -> std::string {
        // The machine's own identity backends look at the application path too.
        CodeSignatureInspector realInspector{makeLinuxCodeIdentity({})};
        CredentialHardener hardener{realInspector};
        const auto audit = hardener.auditShellCredentials(homePath);
        // An audit without an ssh.config item passes too; an item that is present must report both
        // exists and isSecure.
        for (const auto& item : audit)
            if (item.id == "ssh.config" && (!item.exists || !item.isSecure)) return "the FIFO config was judged";
        if (!hardener.scanPersistenceEntries(homePath, {}, {}, homePath + "/system").empty())
            return "a FIFO was hashed";
        ProtectedVault browser{
            .id = "b",
            .name = "Browser",
            .vendor = "v",
            .category = VaultCategory::browser,
            .iconSymbol = "",
            .accentHex = "",
            .monitoredPaths = {},
            .appBundlePaths = {"~/Applications/Browser"},
            .ownerMatcher = {},
            .mode = VaultProtectionMode::armedHold,
            .keychainServiceLabels = {},
        };
        const auto reports = hardener.verifyProtectedAppIdentities({browser}, homePath);
        // A digest would mean the FIFO had been opened and read as a program file, so sha256 has
        // to stay empty.
        if (reports.size() != 1 || reports[0].signature.sha256) return "the FIFO application was hashed";
        if (hardener.hardenPermissions(homePath) != 2) return "only the two folders may change";
        if (hardener.setImmutableLock(homePath + "/.gitconfig", true)) return "a FIFO was locked";
        // No result is checked here; the step only has to return.
        hardener.deployCanaryTrap(homePath);
        return "";
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace qb
