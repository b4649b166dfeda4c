/*
 * Checks how a file is traced to the Debian package that installed it and whether its content
 * still matches the recorded MD5 sum. The first tests ask the machine's real database; the others
 * build a small one in a temporary folder, where record adds a package and the lookups follow. The
 * database and the files are changed between lookups on the same object, so an answer remembered
 * from before must not hide a change.
 */
#include "platform/DpkgProvenance.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/FileHandle.h"
#include "support/SignedTestBundle.h"
#include "support/TestFiles.h"

namespace qb {
namespace {

TEST(DpkgProvenanceSystem, PackagedBinariesAreValidPlatformCode) {
    struct Case {
        const char* path;
        const char* package;
    };
    // /bin/cat is recorded as bin/cat and lives at /usr/bin/cat on a merged-/usr system.
    const Case cases[] = {{"/usr/bin/ssh", "openssh-client"}, {"/usr/bin/git", "git"},
                          {"/usr/bin/cmake", "cmake"},        {"/bin/cat", "coreutils"},
                          {"/usr/bin/cat", "coreutils"},      {"/bin/sh", "dash"}};
    auto& dpkg = *DpkgProvenance::shared();
    int checked = 0;
    for (const auto& c : cases) {
        // Not every machine has all these packages. The count at the end makes sure that at least
        // one file was really checked.
        if (!std::filesystem::exists(c.path)) continue;
        SCOPED_TRACE(c.path);
        const auto facts = dpkg.identifyPath(c.path);
        ASSERT_TRUE(facts);
        EXPECT_TRUE(facts->isValid) << facts->failure;
        EXPECT_TRUE(facts->isPlatform);
        EXPECT_EQ(facts->identifier, c.package);
        EXPECT_EQ(facts->authority, "Debian");
        EXPECT_FALSE(facts->teamIdentifier);
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

TEST(DpkgProvenanceSystem, CopyElsewhereIsUnknown) {
    test::TempDir dir;
    const std::string copy = dir / "cat";
    std::filesystem::copy_file("/usr/bin/cat", copy);
    // The bytes equal those of the packaged file, so it is the location that makes the copy
    // unknown.
    EXPECT_FALSE(DpkgProvenance::shared()->identifyPath(copy));
}

// A database of our own: info/<package>.md5sums recording files under the temporary folder.
class FakeDpkgTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "info");
        test::writeFile(dir / "real/tool", "#!/bin/sh\necho one\n", 0755);
        std::filesystem::create_symlink("real", dir / "alias");
        // Recorded through the linked folder, relative to the root, from a multi-arch package.
        record("tool-pkg:amd64", "#!/bin/sh\necho one\n", "alias/tool");
    }

    void record(const std::string& package, const std::string& content, const std::string& relative) {
        // The lists name files relative to the root, so the leading slash is cut off:
        // /tmp/x/alias/tool is recorded as tmp/x/alias/tool, two spaces after its sum.
        const std::string md5 = test::md5Hex(content);
        test::writeFile(dir / ("info/" + package + ".md5sums"), md5 + "  " + (dir / relative).substr(1) + "\n");
    }


    // Must stay declared before dpkg, whose initializer uses it. Both are built before SetUp runs,
    // so the info folder does not exist yet when dpkg is constructed.
    test::TempDir dir;
    DpkgProvenance dpkg{DpkgProvenance::Options{dir / "info", std::chrono::milliseconds(0)}};
};

TEST_F(FakeDpkgTest, RecordedFileMatchesThroughLinkedFoldersAndPackageNameLosesItsArchitecture) {
    // One recorded file is asked for by both its names. The answer gives the path with the link
    // resolved, and the package name without ":amd64".
    for (const std::string& path : {dir / "real/tool", dir / "alias/tool"}) {
        SCOPED_TRACE(path);
        const auto facts = dpkg.identifyPath(path);
        ASSERT_TRUE(facts);
        EXPECT_TRUE(facts->isValid) << facts->failure;
        EXPECT_EQ(facts->identifier, "tool-pkg");
        EXPECT_EQ(facts->executablePath, dir / "real/tool");
    }
    // No list records this path, so there are no facts at all, as opposed to facts that say
    // invalid.
    EXPECT_FALSE(dpkg.identifyPath(dir / "real/other"));
}

TEST_F(FakeDpkgTest, FileRewrittenWithItsOldTimeIsNoLongerValid) {
    const std::string tool = dir / "real/tool";
    // Judging the file once first gives a remembered verdict the chance to be wrongly used again
    // below.
    ASSERT_TRUE(dpkg.identifyPath(tool)->isValid);
    const auto mtime = test::modificationTime(tool);
    test::writeFile(tool, "#!/bin/sh\necho two\n", 0755);
    // "one" and "two" have the same length, so with the old time put back neither size nor
    // modification time gives the change away.
    test::setModificationTime(tool, mtime);
    const auto facts = dpkg.identifyPath(tool);
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->isValid);
    EXPECT_FALSE(facts->isSigned);
    // A changed file is no longer credited to the package; changedFile tells which one failed.
    EXPECT_FALSE(facts->identifier);
    EXPECT_EQ(facts->changedFile, tool);
    // The check of the whole installation still names the package the file belongs to.
    const auto installation = dpkg.identifyInstallation(tool);
    ASSERT_TRUE(installation);
    EXPECT_FALSE(installation->isValid);
    EXPECT_TRUE(installation->isSigned);
    EXPECT_EQ(installation->identifier, "tool-pkg");
    EXPECT_EQ(installation->changedFile, tool);
}

TEST_F(FakeDpkgTest, PackagesInstalledLaterAreSeen) {
    // The count shows that the index already exists with one file, so the next package has to be
    // picked up afterwards.
    ASSERT_EQ(dpkg.indexedFileCount(), 1u);
    test::writeFile(dir / "real/second", "second\n", 0755);
    record("second-pkg", "second\n", "real/second");
    const auto facts = dpkg.identifyPath(dir / "real/second");
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->isValid);
    EXPECT_EQ(facts->identifier, "second-pkg");
}

TEST_F(FakeDpkgTest, AChangedFileIsNamedAmongAPackagesManyFolders) {
    // Enough folders that the folder table grows several times while the index is built.
    std::string list;
    const auto file = [&](int i) { return dir / ("tree/d" + std::to_string(i) + "/f"); };
    for (int i = 0; i < 160; ++i) {
        const std::string content = "file " + std::to_string(i) + "\n";
        test::writeFile(file(i), content);
        list += test::md5Hex(content) + "  " + file(i).substr(1) + "\n";
    }
    test::writeFile(dir / "info/many.md5sums", list);
    // Samples the first and last folder and two in between, so that entries made before and after
    // the table grew are looked up.
    for (int i : {0, 32, 33, 159}) {
        SCOPED_TRACE(i);
        const auto facts = dpkg.identifyPath(file(i));
        ASSERT_TRUE(facts);
        EXPECT_TRUE(facts->isValid) << facts->failure;
        EXPECT_EQ(facts->identifier, "many");
    }
    // The question names one file, but the verdict covers the files of its whole package.
    EXPECT_TRUE(dpkg.identifyInstallation(file(0))->isValid);

    test::writeFile(file(159), "changed\n");
    // The file asked about is unchanged; the fault lies in the last of the 160, which the answer
    // has to name.
    const auto installation = dpkg.identifyInstallation(file(0));
    ASSERT_TRUE(installation);
    EXPECT_FALSE(installation->isValid);
    EXPECT_EQ(installation->changedFile, file(159));
}

TEST_F(FakeDpkgTest, RunningExecutableIsJudgedByItsOwnContent) {
    const std::string tool = dir / "real/tool";
    // The open handle keeps the old inode alive after its name is gone, as a running process does.
    const FileHandle running = FileHandle::openRegular(tool, LinkPolicy::refuse);
    ASSERT_TRUE(running);
    // An upgrade replaces the file on disk; the process keeps the old inode.
    test::writeFile(dir / "staged", "#!/bin/sh\necho changed\n", 0755);
    // The rename points the name at another inode. Writing into the file in place could change the
    // very content that the handle reads.
    std::filesystem::rename(dir / "staged", tool);

    // The same path gets two verdicts: the descriptor leads to the recorded content, the path to
    // the replacement.
    const auto old = dpkg.identifyExecutable(tool, running.fd());
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->isValid);
    EXPECT_FALSE(dpkg.identifyPath(tool)->isValid);
}

}  // namespace
}  // namespace qb
