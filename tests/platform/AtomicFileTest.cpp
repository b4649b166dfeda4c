/*
 * Checks the replacing of files as a whole, the clearing of temporaries left by interrupted
 * writes, the creation of folders and the lookup of the user's data folder. The file tests work in
 * a fresh temporary folder and judge the outcome from the disk: contents, mode bits and the
 * entries left in the folder. Some tests change state that belongs to the whole process, the umask
 * or the environment, and put it back before they end.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/AtomicFile.h"
#include "platform/UserDirectories.h"
#include "support/Unprivileged.h"

namespace qb {
namespace {

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (std::filesystem::path(::testing::TempDir()) / "qb-atomic-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs a mutable buffer and
        // not a literal.
        root = mkdtemp(templ.data());
    }
    void TearDown() override {
        std::error_code ignored;
        // Entries of a folder that its owner may not write to cannot be deleted, so the rights
        // come back before the removal.
        chmod(root.c_str(), 0700);
        std::filesystem::remove_all(root, ignored);
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static mode_t mode(const std::string& path) {
        struct stat st {};
        // lstat reports on a link itself, so a link left in place would not pass with its target's
        // mode.
        lstat(path.c_str(), &st);
        // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type,
        // so the result compares directly with values such as 0600.
        return st.st_mode & 07777;
    }
    std::string root;
};

TEST_F(AtomicFileTest, ReplacesTheFileWholeWithTheGivenMode) {
    const std::string path = root + "/config.json";
    std::ofstream(path) << "old contents that are longer";
    chmod(path.c_str(), 0644);
    ASSERT_TRUE(AtomicFile::write(path, "new", 0600));
    EXPECT_EQ(read(path), "new");
    EXPECT_EQ(mode(path), 0600u);
    // One entry in the folder means that no temporary file stayed next to the new one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), {}), 1);
}

TEST_F(AtomicFileTest, ALinkInPlaceIsReplacedNotFollowed) {
    const std::string target = root + "/target";
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, root + "/config.json");
    ASSERT_TRUE(AtomicFile::write(root + "/config.json", "new", 0600));
    EXPECT_EQ(read(target), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(root + "/config.json"));
}

// Only what a write of this path leaves: its own name, six characters, a regular file.
TEST_F(AtomicFileTest, LeftoversOfAKilledWriteAreRemovedAndNothingElse) {
    const std::string path = root + "/config.json";
    std::ofstream(path) << "{}";
    for (const char* name : {".config.json.a1B2c3", ".config.json.zzzzzz", ".config.json.toolong", ".config.json.",
                             ".other.json.a1B2c3", "config.json.a1B2c3"})
        std::ofstream(root + "/" + name) << "x";
    std::filesystem::create_symlink(path, root + "/.config.json.linkXX");
    std::filesystem::create_directory(root + "/.config.json.dirXXX");
    // The two removed are a1B2c3 and zzzzzz. The ending "toolong" has seven characters, and linkXX
    // and dirXXX have six but are a link and a folder.
    EXPECT_EQ(AtomicFile::removeLeftovers(path), 2u);
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(root)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"config.json", ".config.json.toolong", ".config.json.", ".other.json.a1B2c3",
                                           "config.json.a1B2c3", ".config.json.linkXX", ".config.json.dirXXX"}));
    EXPECT_EQ(read(path), "{}");
}

TEST(AtomicFileFailureTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    // Root may write into a folder whatever its mode, so the denial below needs a process without
    // privileges. The outcome comes back as text that names the first check that failed.
    EXPECT_EQ(testing::runUnprivileged([]() -> std::string {
                  std::string templ = (std::filesystem::path(::testing::TempDir()) / "qb-atomic-XXXXXX").string();
                  const std::string root = mkdtemp(templ.data());
                  const std::string path = root + "/config.json";
                  std::ofstream(path) << "old";
                  // Without the write bit no new entry can be made here, yet the old file itself
                  // stays writable. A write that fell back to changing it in place would therefore
                  // show up in kept.
                  chmod(root.c_str(), 0500);
                  const bool wrote = AtomicFile::write(path, "new", 0600);
                  chmod(root.c_str(), 0700);
                  std::ifstream in(path);
                  const std::string kept((std::istreambuf_iterator<char>(in)), {});
                  const auto entries = std::distance(std::filesystem::directory_iterator(root), {});
                  const bool intoMissing = AtomicFile::write(root + "/missing/config.json", "x", 0600);
                  std::filesystem::remove_all(root);
                  // The results are judged after the folder is removed, so an early return leaves
                  // nothing on the disk.
                  if (wrote) return "wrote into a read-only folder";
                  if (kept != "old") return "the old file changed";
                  if (entries != 1) return "a temporary file was left behind";
                  if (intoMissing) return "wrote into a missing folder";
                  return "";
              }),
              "");
}

TEST_F(AtomicFileTest, CreatesOnlyTheMissingFolders) {
    chmod(root.c_str(), 0755);
    // With the umask cleared, the modes found on the disk are those the call asked for, not ones
    // the caller's umask has trimmed. It applies to the whole process, so it is restored right
    // after the call.
    const mode_t old = umask(0);
    EXPECT_TRUE(AtomicFile::createDirectories(root + "/a/b/c/", 0700));
    umask(old);
    EXPECT_EQ(mode(root), 0755u);
    EXPECT_EQ(mode(root + "/a"), 0700u);
    EXPECT_EQ(mode(root + "/a/b/c"), 0700u);
    std::ofstream(root + "/file") << "x";
    // A regular file is not accepted as a folder, neither as the last part of the path nor in the
    // middle.
    EXPECT_FALSE(AtomicFile::createDirectories(root + "/file", 0700));
    EXPECT_FALSE(AtomicFile::createDirectories(root + "/file/sub", 0700));
}

TEST(UserDirectoriesTest, DataHomeFromTheEnvironmentOnlyWhenAbsolute) {
    const char* oldHome = std::getenv("HOME");
    const char* oldData = std::getenv("XDG_DATA_HOME");
    // The text is copied because setenv may invalidate what getenv returned. The old pointers
    // serve later just to tell an unset variable from an empty one.
    const std::string savedHome = oldHome ? oldHome : "";
    const std::string savedData = oldData ? oldData : "";

    setenv("HOME", "/home/ada/", 1);
    setenv("XDG_DATA_HOME", "/srv/data/", 1);
    EXPECT_EQ(UserDirectories::applicationSupportDirectory(), "/srv/data");
    // A relative value is ignored as if it were unset, so the answer is built from HOME, whose
    // trailing slash is dropped.
    setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_EQ(UserDirectories::applicationSupportDirectory(), "/home/ada/.local/share");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(UserDirectories::applicationSupportDirectory(), "/home/ada/.local/share");
    EXPECT_EQ(UserDirectories::homeDirectory(), "/home/ada");
    setenv("HOME", "", 1);
    EXPECT_FALSE(UserDirectories::homeDirectory().empty()) << "falls back to the password database";

    if (oldHome) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
    if (oldData) setenv("XDG_DATA_HOME", savedData.c_str(), 1); else unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace qb
