#include <linux/fs.h>

#include "HardenerFixture.h"
#include "platform/FileSystem.h"
#include "platform/PathHandle.h"
#include "support/Unprivileged.h"

namespace qb {
namespace {

class HardenerRootTest : public test::HardenerTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_LINUX_IMMUTABLE, chown)";
    }
    // Clears the immutable flag everywhere it may have been set, so the home can be removed.
    void TearDown() override {
        for (const auto& path : locked)
            if (const PathHandle handle = PathHandle::open(path)) handle.changeInodeFlags(0, FS_IMMUTABLE_FL);
    }
    std::optional<int> flagsOf(const std::string& path) const { return PathHandle::open(path).inodeFlags(); }

    std::vector<std::string> locked;
};

TEST_F(HardenerRootTest, TheLockSetsAndClearsOnlyTheImmutableFlag) {
    const std::string file = home.writeFile(".netrc", "machine x", 0600);
    const std::string folder = home.makeFolder(".ssh");
    locked = {file, folder};
    ASSERT_TRUE(PathHandle::open(file).changeInodeFlags(FS_NODUMP_FL, 0));

    EXPECT_TRUE(hardener.setImmutableLock(file, true));
    EXPECT_TRUE(hardener.setImmutableLock(file, true));  // twice: still a success
    EXPECT_TRUE(hasImmutableFlag(file));
    EXPECT_EQ(flagsOf(file).value_or(0) & (FS_IMMUTABLE_FL | FS_NODUMP_FL), FS_IMMUTABLE_FL | FS_NODUMP_FL);
    EXPECT_TRUE(hardener.setImmutableLock(folder, true));
    EXPECT_TRUE(hasImmutableFlag(folder));

    const auto items = hardener.auditShellCredentials(home.path());
    for (const auto& item : items)
        EXPECT_EQ(item.isImmutableLocked, item.id == "netrc" || item.id == "ssh.dir") << item.id;

    EXPECT_TRUE(hardener.setImmutableLock(file, false));
    EXPECT_TRUE(hardener.setImmutableLock(folder, false));
    EXPECT_FALSE(hasImmutableFlag(file));
    EXPECT_FALSE(hasImmutableFlag(folder));
    EXPECT_EQ(flagsOf(file).value_or(0) & (FS_IMMUTABLE_FL | FS_NODUMP_FL), FS_NODUMP_FL);
}

// The user (nobody, in a child that dropped root) meets objects of another owner (root) in its home.
TEST_F(HardenerRootTest, ForeignOwnedObjectsAreLeftAlone) {
    const std::string foreignFile = home.writeFile(".netrc", "x", 0644);
    const std::string foreignKey = home.writeFile(".ssh/id_rsa", "k", 0644);
    const std::string ownKey = home.writeFile(".ssh/id_ed25519", "k", 0644);
    const std::string foreignFolder = home.makeFolder(".aws");
    const std::string foreignFolderFile = home.writeFile(".aws/credentials", "k", 0644);
    ::chmod(foreignFolder.c_str(), 0755);
    for (const auto& path : {home.path(), home.at(".ssh"), ownKey, foreignFolderFile})
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);

    const std::string homePath = home.path();
    const std::string failure = testing::runUnprivileged([&]() -> std::string {
        CodeSignatureInspector inspector{std::make_shared<test::NoCodeIdentity>()};
        CredentialHardener hardener{inspector};
        const int count = hardener.hardenPermissions(homePath);
        if (count != 2) return "expected ~/.ssh and its own key, counted " + std::to_string(count);
        if (hardener.setImmutableLock(foreignFile, true)) return "a foreign file was locked";
        return "";
    });
    EXPECT_EQ(failure, "");
    EXPECT_EQ(modeOf(".netrc"), 0644u);
    EXPECT_EQ(modeOf(".ssh/id_rsa"), 0644u);
    EXPECT_EQ(modeOf(".ssh/id_ed25519"), 0600u);
    EXPECT_EQ(modeOf(".ssh"), 0700u);
    EXPECT_EQ(modeOf(".aws"), 0755u);
    EXPECT_EQ(modeOf(".aws/credentials"), 0644u);  // a foreign folder's entries are not touched
    EXPECT_FALSE(hasImmutableFlag(foreignFile));
}

// A folder of another owner that anyone may write: the decoy could be written, but the folder
// cannot be made private, so the canary is not deployed there.
TEST_F(HardenerRootTest, ACanaryFolderThatCannotBeMadePrivateIsRefused) {
    ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
    const std::string folder = home.makeFolder(".quellbarrow-canary");
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_EQ(test::canaryDeploymentAsUserFails(home.path(), EPERM), "");
    EXPECT_FALSE(fileStatus(CredentialHardener::canaryCredentialFilePath(home.path()), LinkPolicy::refuse));
}

}  // namespace
}  // namespace qb
