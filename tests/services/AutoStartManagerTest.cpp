/*
 * Follows the autostart desktop entry from its creation through reading and refreshing to its
 * removal, in a temporary home. The file holds the state: what setEnabled writes is what isEnabled
 * and registeredExecutablePath read back. The static functions for entry text are also fed by
 * hand, to fix which texts count as enabled and which Exec values give a path. Failures differ by
 * call: setEnabled throws, the readers answer false or nullopt, and refreshExecutablePathIfNeeded
 * answers false.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "services/AutoStartManager.h"
#include "support/TempHome.h"
#include "support/TestFiles.h"

namespace qb {
namespace {

using test::TempHome;

// The space makes even the ordinary case depend on the quoting of Exec.
constexpr const char* kExecutable = "/opt/Quell Barrow.app/Contents/MacOS/Quellbarrow";

// symlink_status does not follow a final link, so a dangling link counts as existing too.
bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

// The mask keeps the set-id and sticky bits along with the permissions. If stat fails, the zeroed
// struct gives 0, which does not match the expected mode.
mode_t permissionBits(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Both values go in as they are, without escaping, so a caller writes them as they stand in the
// file and can also build broken entries.
std::string entryWithExec(const std::string& exec, const std::string& flag = "true") {
    return "[Desktop Entry]\nType=Application\nName=Quellbarrow\nExec=" + exec +
           "\nTerminal=false\nX-GNOME-Autostart-enabled=" + flag + "\n";
}

TEST(AutoStartManagerTest, EnablingWritesTheEntryInANewAutostartFolder) {
    TempHome home;
    const AutoStartManager manager;
    const std::string entry = manager.launchAgentPlistURL(home.path());
    EXPECT_EQ(entry, home.path() + "/.config/autostart/pro.quellbarrow.macos.desktop");
    // Not even .config exists yet, so enabling has to create the whole chain of folders.
    ASSERT_FALSE(exists(home.at(".config")));

    manager.setEnabled(true, kExecutable, home.path());

    EXPECT_EQ(test::readFile(entry), test::readFile(QB_SERVICES_GOLDEN_DIR "/pro.quellbarrow.macos.desktop"));
    EXPECT_EQ(permissionBits(entry), 0644u);
    EXPECT_TRUE(manager.isEnabled(home.path()));
    EXPECT_EQ(manager.registeredExecutablePath(home.path()), kExecutable);
    // No temporary file stays beside it: the autostart folder holds the entry alone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.at(".config/autostart")),
                            std::filesystem::directory_iterator()),
              1);

    // Enabling again over an existing entry must succeed and leave the same bytes.
    manager.setEnabled(true, kExecutable, home.path());
    EXPECT_EQ(test::readFile(entry), test::readFile(QB_SERVICES_GOLDEN_DIR "/pro.quellbarrow.macos.desktop"));
}

TEST(AutoStartManagerTest, AConfigHomeMovesTheEntry) {
    TempHome home;
    // The constructor's argument is the config home and takes the place of .config in the home,
    // which must then stay untouched.
    const AutoStartManager manager(home.at("xdg"));
    EXPECT_EQ(manager.launchAgentPlistURL(home.path()), home.at("xdg/autostart/pro.quellbarrow.macos.desktop"));
    manager.setEnabled(true, kExecutable, home.path());
    EXPECT_TRUE(exists(home.at("xdg/autostart/pro.quellbarrow.macos.desktop")));
    EXPECT_FALSE(exists(home.at(".config")));
}

TEST(AutoStartManagerTest, AwkwardPathsRoundTrip) {
    TempHome home;
    const AutoStartManager manager;
    // These paths hold characters with a meaning in the quoting, the key file or the field codes.
    // A backslash at the end is the hardest case: badly escaped, it would swallow the closing
    // quote.
    const std::vector<std::string> paths = {
        "/opt/with space/Quellbarrow",
        "/opt/say \"hi\"/Quellbarrow",
        "/opt/`id`/Quellbarrow",
        "/opt/$HOME/${PATH}/Quellbarrow",
        "/opt/back\\slash/Quellbarrow\\",
        "/opt/100%/%u %f %%/Quellbarrow",
        "/opt/\\\"$`%\\\\/Quellbarrow",
        "/opt/zażółć/Quellbarrow",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        manager.setEnabled(true, path, home.path());
        EXPECT_EQ(manager.registeredExecutablePath(home.path()), path);
        EXPECT_TRUE(manager.isEnabled(home.path()));
    }
    // The escapes as a desktop reader undoes them: the key file's "\\" first, then the Exec quoting.
    EXPECT_EQ(AutoStartManager::desktopEntryText("/a\"b`c$d\\e%f"),
              entryWithExec("\"/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e%%f\""));
}

TEST(AutoStartManagerTest, NoUsablePathIsRefusedAndNothingIsWritten) {
    TempHome home;
    const AutoStartManager manager;
    // A line feed would let the path add a key of its own to the entry. The length 17 keeps the
    // text after the NUL: 10 characters, the NUL and 6 more. The literal with \x7f is split
    // because the escape would otherwise take in the "ba" of "barrow" as hex digits.
    const std::vector<std::optional<std::string>> refused = {
        std::nullopt,
        std::string(),
        std::string("/opt/Quellbarrow\nX-Injected=true"),
        std::string("/opt/Quell\0barrow", 17),
        std::string("/opt/Quell\rbarrow"),
        std::string("/opt/Quell\tbarrow"),
        std::string("/opt/Quell\x7f" "barrow"),
    };
    for (const auto& path : refused) {
        try {
            manager.setEnabled(true, path, home.path());
            ADD_FAILURE() << "accepted " << path.value_or("(none)");
        } catch (const AutoStartError& error) {
            EXPECT_EQ(error.code(), 1);
            EXPECT_EQ(AutoStartError::domain, "pro.quellbarrow.autostart");
            EXPECT_STREQ(error.what(), "Could not resolve Quellbarrow executable path.");
        }
    }
    // The path is checked before any folder is made, so a refusal leaves no trace.
    EXPECT_FALSE(exists(home.at(".config")));
}

TEST(AutoStartManagerTest, OnlyAWellFormedEntryWithTheFlagTrueIsEnabled) {
    const std::string good = entryWithExec("\"/opt/q\"");
    EXPECT_TRUE(AutoStartManager::isEnabledInEntry(good));
    EXPECT_TRUE(AutoStartManager::isEnabledInEntry("# written by hand\n\n" + good + "\n[Desktop Action new]\nName=x\n"));
    // Spaces around the equals sign are allowed, and the flag alone is enough, without Type or
    // Exec.
    EXPECT_TRUE(AutoStartManager::isEnabledInEntry("[Desktop Entry]\nX-GNOME-Autostart-enabled = true"));

    // The value must be exactly "true": other case, a trailing space or a carriage return all read
    // as disabled. One malformed line or a repeated key or group spoils the entry, even when the
    // flag before it was true.
    const std::vector<std::string> disabled = {
        entryWithExec("\"/opt/q\"", "false"),
        entryWithExec("\"/opt/q\"", "True"),
        entryWithExec("\"/opt/q\"", "1"),
        entryWithExec("\"/opt/q\"", "true "),
        entryWithExec("\"/opt/q\"", "true\r"),
        "[Desktop Entry]\nType=Application\nExec=\"/opt/q\"\n",                          // flag missing
        "Type=Application\nX-GNOME-Autostart-enabled=true\n",                             // no group
        "[Other]\nX=y\n" + good,                                                          // another group first
        "[Desktop Entry]\nType=Application\n[Other]\nX-GNOME-Autostart-enabled=true\n",  // flag elsewhere
        good + "X-GNOME-Autostart-enabled=false\n",                                       // key repeats
        good + "[Desktop Entry]\nName=again\n",                                           // group repeats
        good + "not a key line\n",
        good + "Bad Key=x\n",
        "",
    };
    for (const auto& text : disabled) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(AutoStartManager::isEnabledInEntry(text));
    }
}

TEST(AutoStartManagerTest, OnlyOneQuotedExecIsARegisteredPath) {
    // The key file's "\s" stands for a space and is undone before the quoting is read.
    EXPECT_EQ(AutoStartManager::executablePathInEntry(entryWithExec("\"/opt/q\\sr\"")), "/opt/q r");
    // Two steps decide here. A doubled backslash before q becomes a single one in the key-file
    // step, and the Exec step then refuses "\q". In the same way, a doubled backslash before the
    // last quote becomes one that escapes it, which leaves the string without an end.
    const std::vector<std::string> noPath = {
        "/opt/q",                 // unquoted
        "\"/opt/q\" --hidden",    // a second argument
        "\"/opt/q",               // unterminated
        "\"/opt/$q\"",            // '$' unescaped
        "\"/opt/\\\\q\"",         // "\q" is no Exec escape
        "\"/opt/\\q\"",           // "\q" is no key-file escape
        "\"/opt/q %u\"",          // a field code
        "\"/opt/q\\\\\"",         // the closing quote escaped
        "\"/opt/q\\n\"",          // a line feed by escape
        "\"\"",
        "",
    };
    for (const auto& exec : noPath) {
        SCOPED_TRACE(exec);
        EXPECT_EQ(AutoStartManager::executablePathInEntry(entryWithExec(exec)), std::nullopt);
    }
    EXPECT_EQ(AutoStartManager::executablePathInEntry("[Desktop Entry]\nType=Application\n"), std::nullopt);
    // A key before any group header does not count.
    EXPECT_EQ(AutoStartManager::executablePathInEntry("Exec=\"/opt/q\"\n"), std::nullopt);
}

TEST(AutoStartManagerTest, AnEntryThatIsNoRegularFileReadsDisabled) {
    TempHome home;
    const AutoStartManager manager;
    const std::string entry = manager.launchAgentPlistURL(home.path());
    // With no entry at all, the readers answer as for a disabled one and do not throw.
    EXPECT_FALSE(manager.isEnabled(home.path()));
    EXPECT_EQ(manager.registeredExecutablePath(home.path()), std::nullopt);

    // Only the folder is made, so that the FIFO can take the entry's own name.
    home.makeFolder(".config/autostart");
    ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0);  // must not hang the reader
    EXPECT_FALSE(manager.isEnabled(home.path()));
    EXPECT_EQ(manager.registeredExecutablePath(home.path()), std::nullopt);
}

TEST(AutoStartManagerTest, DisablingRemovesTheEntryAndIsQuietWithoutOne) {
    TempHome home;
    const AutoStartManager manager;
    const std::string entry = manager.launchAgentPlistURL(home.path());
    // Disabling needs no executable path and must not throw when there is nothing to remove.
    manager.setEnabled(false, std::nullopt, home.path());
    EXPECT_FALSE(exists(entry));

    manager.setEnabled(true, kExecutable, home.path());
    manager.setEnabled(false, std::nullopt, home.path());
    EXPECT_FALSE(exists(entry));
    EXPECT_FALSE(manager.isEnabled(home.path()));
}

TEST(AutoStartManagerTest, FileFailuresAreThrown) {
    TempHome home;
    const AutoStartManager manager;
    const std::string entry = manager.launchAgentPlistURL(home.path());

    // A file where the folder should be stops root as well.
    home.writeFile(".config", "not a folder");
    EXPECT_THROW(manager.setEnabled(true, kExecutable, home.path()), std::system_error);
    // Reading through the blocked path answers false, although writing to it throws.
    EXPECT_FALSE(manager.isEnabled(home.path()));
    ::unlink(home.at(".config").c_str());

    // A folder in the entry's place can be neither replaced nor removed.
    home.writeFile(".config/autostart/pro.quellbarrow.macos.desktop/inside", "x");
    EXPECT_THROW(manager.setEnabled(true, kExecutable, home.path()), std::system_error);
    EXPECT_THROW(manager.setEnabled(false, std::nullopt, home.path()), std::system_error);
    EXPECT_TRUE(std::filesystem::is_directory(entry));
}

TEST(AutoStartManagerTest, RefreshRewritesOnlyAnEnabledEntryForAnotherExecutable) {
    TempHome home;
    const AutoStartManager manager;
    const std::string entry = manager.launchAgentPlistURL(home.path());

    // Refreshing never switches autostart on: without an entry it writes nothing.
    EXPECT_FALSE(manager.refreshExecutablePathIfNeeded("/opt/new/Quellbarrow", home.path()));
    EXPECT_FALSE(exists(entry));

    manager.setEnabled(true, kExecutable, home.path());
    struct stat before {};
    ::stat(entry.c_str(), &before);
    // The same path, no path and an empty path all leave the entry alone.
    EXPECT_FALSE(manager.refreshExecutablePathIfNeeded(std::string(kExecutable), home.path()));
    EXPECT_FALSE(manager.refreshExecutablePathIfNeeded(std::nullopt, home.path()));
    EXPECT_FALSE(manager.refreshExecutablePathIfNeeded(std::string(), home.path()));
    struct stat after {};
    ::stat(entry.c_str(), &after);
    // Writing a new file and renaming it into place would give the entry another inode, even with
    // equal content.
    EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

    EXPECT_TRUE(manager.refreshExecutablePathIfNeeded("/opt/new/Quellbarrow", home.path()));
    EXPECT_EQ(manager.registeredExecutablePath(home.path()), "/opt/new/Quellbarrow");

    // An entry switched off by hand stays as it is.
    test::writeFile(entry, entryWithExec("\"/opt/old\"", "false"));
    EXPECT_FALSE(manager.refreshExecutablePathIfNeeded("/opt/new/Quellbarrow", home.path()));
    // The path is read independently of the flag, so a disabled entry still gives the old one.
    EXPECT_EQ(manager.registeredExecutablePath(home.path()), "/opt/old");

    // A rewrite that fails answers false.
    test::writeFile(entry, entryWithExec("\"/opt/old\""));
    // The line feed makes this path unusable, as in the refusal test, but here the error becomes a
    // false answer and the old entry survives.
    EXPECT_FALSE(manager.refreshExecutablePathIfNeeded("/opt/bad\nExec=/tmp/x", home.path()));
    EXPECT_EQ(manager.registeredExecutablePath(home.path()), "/opt/old");
}

}  // namespace
}  // namespace qb
