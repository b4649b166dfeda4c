/*
 * Exercises the two calls that change the disk: hardening, which sets private modes on credential
 * files and folders and returns how many objects it handled, and the immutable lock. Tests compare
 * that count with the modes found afterwards, so both skipped and wrongly touched objects show up.
 * Links, sockets and public files must stay as they are, and a folder already opened is changed
 * through its handle, whatever its path has come to mean.
 */
#include <sys/socket.h>
#include <sys/un.h>

#include "HardenerFixture.h"
#include "platform/PathHandle.h"
#include "support/Unprivileged.h"

namespace qb {
namespace {

using CredentialHardeningTest = test::HardenerTest;

TEST_F(CredentialHardeningTest, AnEmptyHomeChangesNothing) { EXPECT_EQ(hardener.hardenPermissions(home.path()), 0); }

TEST_F(CredentialHardeningTest, TheSshFolderExampleCountsThreeAndSkipsPublicFiles) {
    ::chmod(home.makeFolder(".ssh").c_str(), 0755);
    home.writeFile(".ssh/id_ed25519", "k", 0644);
    home.writeFile(".ssh/id_ed25519.pub", "k", 0644);
    home.writeFile(".ssh/known_hosts", "k", 0644);
    home.writeFile(".ssh/config", "k", 0644);
    // The three are the .ssh folder, id_ed25519 and config; the .pub file and known_hosts are not
    // counted.
    EXPECT_EQ(hardener.hardenPermissions(home.path()), 3);
    EXPECT_EQ(modeOf(".ssh"), 0700u);
    EXPECT_EQ(modeOf(".ssh/id_ed25519"), 0600u);
    EXPECT_EQ(modeOf(".ssh/config"), 0600u);
    EXPECT_EQ(modeOf(".ssh/id_ed25519.pub"), 0644u);
    EXPECT_EQ(modeOf(".ssh/known_hosts"), 0644u);
    // Changes that keep a mode count too, so a second pass reports the same.
    EXPECT_EQ(hardener.hardenPermissions(home.path()), 3);
}

TEST_F(CredentialHardeningTest, FileModesKeepOnlyTheOwnersExecuteBit) {
    home.makeFolder(".aws");
    home.writeFile(".aws/helper.sh", "#!/bin/sh", 0755);
    // Hardening also adds bits: an owner-only 0400 file becomes 0600.
    home.writeFile(".aws/credentials", "k", 0400);
    home.writeFile(".aws/config", "k", 06777);  // set-id bits go too
    home.makeFolder(".kube/cache");
    ::chmod(home.at(".kube/cache").c_str(), 0755);
    home.writeFile(".kube/cache/discovery", "k", 0644);
    home.writeFile(".pypirc", "k", 0664);
    home.writeFile(".my.cnf", "k", 0604);
    // Eight is .aws with its three files, .kube with its cache folder, .pypirc and .my.cnf. The
    // file inside cache lies one level too deep.
    EXPECT_EQ(hardener.hardenPermissions(home.path()), 8);
    EXPECT_EQ(modeOf(".aws/helper.sh"), 0700u);
    EXPECT_EQ(modeOf(".aws/credentials"), 0600u);
    EXPECT_EQ(modeOf(".aws/config"), 0700u);
    EXPECT_EQ(modeOf(".kube/cache"), 0700u);
    EXPECT_EQ(modeOf(".kube/cache/discovery"), 0644u);  // no recursion
    EXPECT_EQ(modeOf(".pypirc"), 0600u);                 // hardened although the audit does not list it
    EXPECT_EQ(modeOf(".my.cnf"), 0600u);
}

TEST_F(CredentialHardeningTest, LinksSocketsAndTheGitConfigAreLeftAlone) {
    const std::string elsewhere = home.makeFolder("elsewhere");
    ::chmod(elsewhere.c_str(), 0755);
    home.writeFile("elsewhere/credentials", "k", 0644);
    link(elsewhere, ".aws");
    link(home.writeFile("netrc-target", "k", 0644), ".netrc");
    home.makeFolder(".gnupg");
    link(home.at("netrc-target"), ".gnupg/linked-key");
    // The listener must live until hardening has run, so that a real socket sits in the folder.
    test::LocalListener agent(home.at(".gnupg/S.gpg-agent"));
    home.writeFile(".gitconfig", "x", 0644);
    EXPECT_EQ(hardener.hardenPermissions(home.path()), 1);  // the .gnupg folder alone
    EXPECT_EQ(modeOf("elsewhere"), 0755u);
    EXPECT_EQ(modeOf("elsewhere/credentials"), 0644u);
    EXPECT_EQ(modeOf("netrc-target"), 0644u);
    EXPECT_EQ(modeOf(".gitconfig"), 0644u);
}

TEST_F(CredentialHardeningTest, AFolderSwappedForALinkAfterItsCheckIsNotFollowed) {
    ::chmod(home.makeFolder(".aws").c_str(), 0755);
    home.writeFile(".aws/credentials", "k", 0644);
    const std::string decoy = home.makeFolder("decoy");
    home.writeFile("decoy/credentials", "k", 0644);
    // The handle is opened before the rename and keeps referring to the original folder, wherever
    // it moves.
    const PathHandle checked = PathHandle::open(home.at(".aws"));
    ASSERT_TRUE(checked);
    ASSERT_EQ(::rename(home.at(".aws").c_str(), home.at("aws-moved").c_str()), 0);
    link(decoy, ".aws");
    // Two are the moved folder and its credentials file. The decoy has an entry of the same name,
    // so looking it up by path would have changed the wrong file.
    EXPECT_EQ(CredentialHardener::hardenOpenedFolder(checked, ::getuid()), 2);
    EXPECT_EQ(modeOf("aws-moved"), 0700u);
    EXPECT_EQ(modeOf("aws-moved/credentials"), 0600u);
    EXPECT_EQ(modeOf("decoy/credentials"), 0644u);
}

TEST_F(CredentialHardeningTest, ALinkOrAMissingPathIsNeverLocked) {
    link(home.writeFile("target", "k", 0600), ".netrc");
    EXPECT_FALSE(hardener.setImmutableLock(home.at(".netrc"), true));
    EXPECT_FALSE(hardener.setImmutableLock(home.at("missing"), true));
    EXPECT_FALSE(hardener.setImmutableLock(fifo("pipe"), true));
    // A lock that followed the link would have landed on this file.
    EXPECT_FALSE(hasImmutableFlag(home.at("target")));
}

TEST_F(CredentialHardeningTest, AnOrdinaryUserCannotSetTheLock) {
    if (::geteuid() == 0) {
        // When root runs the test, the child drops to another user, who could not create a file in
        // a home owned by root.
        ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
    }
    const std::string path = home.at("key");
    const std::string failure = testing::runUnprivileged([&]() -> std::string {
        // Created inside the child so that the user owns it; ownership then cannot be the reason
        // for the refusal.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return "cannot create the file";
        ::close(fd);
        CodeSignatureInspector inspector{std::make_shared<test::NoCodeIdentity>()};
        CredentialHardener hardener{inspector};
        if (hardener.setImmutableLock(path, true)) return "the lock was set without CAP_LINUX_IMMUTABLE";
        // Reads the flag itself, so a call that returns false but still sets it fails too.
        return hasImmutableFlag(path) ? "the flag is set" : "";
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace qb
