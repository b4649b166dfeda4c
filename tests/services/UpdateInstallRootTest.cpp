/*
 * Exercises install failures that are produced with the immutable inode flag or a root-owned
 * folder, and checks that the old bundle survives each failed install. The flag is placed on the
 * applications folder, on the installed bundle or on the temporary copy, which makes the install
 * fail at successively later stages. Tests clear the flag right after the install, before their
 * expectations. The last test leaves the flag aside and asks an unprivileged child to stage below
 * a folder it does not own.
 */
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <unistd.h>

#include <filesystem>

#include "platform/PathHandle.h"
#include "platform/SignedBundleIdentity.h"
#include "services/UpdateInstallFixture.h"
#include "support/Unprivileged.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using E = AutoUpdateError;

// The first argument of changeInodeFlags holds the bits to set and the second the bits to clear,
// so exactly one of them is nonzero in either direction.
bool setImmutable(const std::string& path, bool on) {
    return PathHandle::open(path).changeInodeFlags(on ? FS_IMMUTABLE_FL : 0, on ? 0 : FS_IMMUTABLE_FL);
}

class UpdateInstallRoot : public test::UpdateInstallFixture {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so an ordinary user sees a skipped
        // test and not a failed one.
        if (::geteuid() != 0) GTEST_SKIP() << "the immutable flag needs root";
    }
};

TEST_F(UpdateInstallRoot, ImmutableFolderIsRefusedAtValidation) {
    ASSERT_TRUE(setImmutable(applications(), true));
    const auto outcome = install(installed);
    // Cleared before the checks because entries of an immutable folder cannot be removed, which
    // would also stop the temporary home from being deleted.
    setImmutable(applications(), false);
    EXPECT_EQ(outcome.error, E::installationWritePermissionDenied(applications()));
    EXPECT_TRUE(outcome.calls.empty());
    EXPECT_EQ(versionAt(installed), "1.4.2");
}

TEST_F(UpdateInstallRoot, ImmutableInstalledBundleNeedsAppManagementAndStaysAsItWas) {
    ASSERT_TRUE(setImmutable(installed, true));
    const auto outcome = install(installed);
    setImmutable(installed, false);
    EXPECT_EQ(outcome.error, E::appManagementPermissionRequired(installed));
    // Prepare ran but terminate did not, so the refusal comes after the handover and the
    // application keeps running.
    EXPECT_EQ(outcome.calls, std::vector<std::string>{"prepare:main:1.4.2"});
    EXPECT_EQ(versionAt(installed), "1.4.2");
    EXPECT_TRUE(SignedBundleIdentity(keys()).verifyBundle(installed).isValid);
    EXPECT_TRUE(hiddenEntries(applications()).empty());
}

TEST_F(UpdateInstallRoot, FailedFinalMovePutsTheBackupBack) {
    // The temporary copy cannot be moved into place (it is immutable); the old bundle is already aside.
    std::string temporary;
    // The temporary copy already exists when prepare is called, so the hook can find it by its
    // name prefix and make it immutable just before the bundles are moved.
    const auto outcome = install(installed, {}, [&] {
        for (const auto& entry : fs::directory_iterator(applications()))
            if (entry.path().filename().string().starts_with(".Quellbarrow-update-")) temporary = entry.path();
        setImmutable(temporary, true);
    });
    ASSERT_FALSE(temporary.empty());
    setImmutable(temporary, false);
    EXPECT_EQ(outcome.error, E::appManagementPermissionRequired(installed));
    EXPECT_EQ(outcome.calls, std::vector<std::string>{"prepare:main:1.4.2"});
    EXPECT_EQ(versionAt(installed), "1.4.2");
    EXPECT_TRUE(SignedBundleIdentity(keys()).verifyBundle(installed).isValid);
    // The immutable copy could not be deleted by the install, so it may remain. A hidden entry
    // with any other prefix, such as a forgotten backup, fails the test.
    for (const auto& name : hiddenEntries(applications())) EXPECT_TRUE(name.starts_with(".Quellbarrow-update-")) << name;
}

// A staging root of another owner that anyone may enter: a session could be made below it, but
// the root cannot be made private, so nothing is staged there.
TEST_F(UpdateInstallRoot, AStagingRootThatCannotBeMadePrivateIsRefused) {
    const std::string root = scratch.makeFolder("shared-updates");
    ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
    const std::string failure = testing::runUnprivileged([&]() -> std::string {
        const AutoUpdateManager updater(std::nullopt, std::nullopt, root, std::nullopt, plain, keys());
        try {
            updater.createSecureStagingSessionDirectory();
        } catch (const std::system_error& error) {
            // Changing the mode of a folder owned by someone else fails with EPERM, while a lack
            // of write access would give EACCES. Checking the code therefore shows that making the
            // root private was the step that failed.
            return error.code().value() == EPERM ? "" : std::string("failed otherwise: ") + error.what();
        }
        return "a session was made below a root others may enter";
    });
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(fs::is_empty(root));
}

}  // namespace
}  // namespace qb
