/*
 * Switches launch at login on and off through the coordinator and checks that the autostart entry
 * on disk, the persistence baseline and the status note stay in step. The baseline maps file paths
 * to SHA-256 hashes; a posture refresh flags startup files that are new or changed against it. The
 * coordinator's own writes must therefore update the baseline, or its own entry would be flagged.
 * Start-up does the same when the registered executable has moved. Baselines are checked both in
 * memory and in the saved configuration.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "coordinator/CoordinatorHarness.h"
#include "platform/Digest.h"

namespace qb {
namespace {

using testing::CoordinatorHarness;

// The form shown in status notes, with the home folder shortened to a tilde. File checks use the
// full path from entry().
constexpr const char* kShortEntry = "~/.config/autostart/pro.quellbarrow.macos.desktop";

class LaunchAtLoginTest : public ::testing::Test {
protected:
    std::string entry() const { return h.home + "/.config/autostart/pro.quellbarrow.macos.desktop"; }
    // Reads the saved configuration rather than the coordinator's memory. Gives nullopt both when
    // there is no hash table and when the path is not in it.
    std::optional<std::string> savedHash(const std::string& path) const {
        const Json hashes = h.savedConfig()["persistenceBaselineHashes"];
        if (!hashes.is_object() || !hashes.contains(path)) return std::nullopt;
        return hashes[path].get<std::string>();
    }

    CoordinatorHarness h;
};

TEST_F(LaunchAtLoginTest, EnablingKeepsTheEntryInTheBaselineAndSaysWhereItIs) {
    auto c = h.make();
    EXPECT_FALSE(c->launchAtLoginEnabled.get());
    EXPECT_EQ(c->launchAtLoginStatusNote.get(), "Runs strictly from the system tray when enabled at login.");
    // An unrelated path, put in to show that enabling adds to the baseline instead of replacing
    // it.
    c->setPersistenceBaselineHashes({{"/home/other/.bashrc", "aa"}});

    c->setLaunchAtLoginEnabled(true);

    EXPECT_EQ(c->autoStartManager()->registeredExecutablePath(h.home), h.executable);
    // Hashed from the file as written, so the baseline has to match the real contents on disk.
    const auto hash = sha256HexOfFile(entry());
    ASSERT_TRUE(hash);
    EXPECT_EQ(c->persistenceBaselineHashes(),
              (std::map<std::string, std::string>{{"/home/other/.bashrc", "aa"}, {entry(), *hash}}));
    EXPECT_EQ(savedHash(entry()), hash);
    EXPECT_TRUE(c->launchAtLoginEnabled.get());
    EXPECT_EQ(c->launchAtLoginStatusNote.get(), std::string("Active via autostart entry (") + kShortEntry + ")");

    // Changing the language rewrites the note at once, with no new call to enable.
    c->appLanguage.set(AppLanguage::polish);
    EXPECT_EQ(c->launchAtLoginStatusNote.get(), std::string("Aktywne przez wpis autostartu (") + kShortEntry + ")");
}

TEST_F(LaunchAtLoginTest, DisablingDropsTheEntryFromTheBaseline) {
    auto c = h.make();
    c->setLaunchAtLoginEnabled(true);
    ASSERT_TRUE(savedHash(entry()));

    // Has to undo all that enabling did: the file, the hash in memory and the saved hash. The
    // saved table remains as an empty object rather than disappearing.
    c->setLaunchAtLoginEnabled(false);

    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_TRUE(c->persistenceBaselineHashes().empty());
    EXPECT_EQ(savedHash(entry()), std::nullopt);
    EXPECT_TRUE(h.savedConfig()["persistenceBaselineHashes"].is_object());
    EXPECT_FALSE(c->launchAtLoginEnabled.get());
    EXPECT_EQ(c->launchAtLoginStatusNote.get(), "Runs strictly from the system tray when enabled at login.");
}

TEST_F(LaunchAtLoginTest, AFailedChangeShowsWhyAndWhatIsOnDisk) {
    auto c = h.makeUnsettled();  // the start-up's posture refresh would save
    // A file where the configuration folder should be stops root as well.
    { std::ofstream(h.home + "/.config") << "not a folder"; }

    // The switch follows what is on disk, not what was asked for: with no entry written it stays
    // off, and the note gives the reason.
    c->setLaunchAtLoginEnabled(true);
    EXPECT_FALSE(c->launchAtLoginEnabled.get());
    EXPECT_EQ(c->launchAtLoginStatusNote.get(),
              "Failed to update the autostart entry: Could not create " + h.home + "/.config/autostart: Not a directory");
    EXPECT_TRUE(c->persistenceBaselineHashes().empty());
    EXPECT_FALSE(h.configExists());  // nothing saved

    // The failure text does not outlive a language change; the note returns to the ordinary one
    // for the disabled state.
    c->appLanguage.set(AppLanguage::polish);
    EXPECT_EQ(c->launchAtLoginStatusNote.get(), "Uruchamia się wyłącznie w zasobniku systemowym po zalogowaniu.");
    // Fails again for the same reason, now with a Polish lead-in. The cause after it stays in
    // English.
    c->setLaunchAtLoginEnabled(true);
    EXPECT_TRUE(c->launchAtLoginStatusNote.get().starts_with("Nie udało się zaktualizować wpisu autostartu: Could not create "))
        << c->launchAtLoginStatusNote.get();
}

TEST_F(LaunchAtLoginTest, EnablingWithoutAnExecutableFailsAndKeepsTheEntryThatIsThere) {
    auto c = h.make();
    c->setLaunchAtLoginEnabled(true);
    const auto before = c->persistenceBaselineHashes();

    // An empty override counts as no executable at all. The call fails before touching the earlier
    // entry, so the switch stays on while the note reports the error.
    c->setLaunchAtLoginEnabled(true, std::string());
    EXPECT_TRUE(c->launchAtLoginEnabled.get());
    EXPECT_EQ(c->launchAtLoginStatusNote.get(),
              "Failed to update the autostart entry: Could not resolve Quellbarrow executable path.");
    EXPECT_EQ(c->autoStartManager()->registeredExecutablePath(h.home), h.executable);
    EXPECT_EQ(c->persistenceBaselineHashes(), before);

    // An override names the executable in place of the options' one.
    c->setLaunchAtLoginEnabled(true, std::string("/opt/Other/Quellbarrow"));
    EXPECT_EQ(c->autoStartManager()->registeredExecutablePath(h.home), "/opt/Other/Quellbarrow");
    // Rewriting an existing entry changes its contents, so its hash has to be replaced as well.
    EXPECT_EQ(c->persistenceBaselineHashes().at(entry()), sha256HexOfFile(entry()));
}

TEST_F(LaunchAtLoginTest, StartUpRebaselinesAMovedExecutableWhenThereIsABaseline) {
    {
        // This coordinator only leaves a saved baseline behind. The block ends its use before the
        // next one is made, as in a restart.
        auto c = h.make();
        c->setPersistenceBaselineHashes({{"/home/other/.bashrc", "aa"}});
        c->persistConfiguration();
    }
    // Written without the coordinator, so the baseline knows nothing of this entry and its path
    // differs from the harness's executable.
    AutoStartManager().setEnabled(true, std::string("/opt/Old.app/Contents/MacOS/Quellbarrow"), h.home);
    const auto oldHash = sha256HexOfFile(entry());

    auto c = h.make();

    EXPECT_EQ(c->autoStartManager()->registeredExecutablePath(h.home), h.executable);
    const auto newHash = sha256HexOfFile(entry());
    ASSERT_TRUE(newHash);
    // The entry contains the executable's path, so pointing it elsewhere must change the hash.
    EXPECT_NE(newHash, oldHash);
    EXPECT_EQ(c->persistenceBaselineHashes().at(entry()), *newHash);
    EXPECT_EQ(c->persistenceBaselineHashes().at("/home/other/.bashrc"), "aa");
    EXPECT_EQ(savedHash(entry()), newHash);
    EXPECT_TRUE(c->launchAtLoginEnabled.get());
}

// The moved entry is corrected even without a baseline, but its hash is not recorded. Adding it
// would leave a baseline of one path that looks complete, with the other startup files missing
// from it.
TEST_F(LaunchAtLoginTest, StartUpLeavesAnEmptyBaselineToTheFirstScan) {
    AutoStartManager().setEnabled(true, std::string("/opt/Old.app/Contents/MacOS/Quellbarrow"), h.home);

    auto c = h.makeUnsettled();  // before the start-up's posture refresh publishes

    EXPECT_EQ(c->autoStartManager()->registeredExecutablePath(h.home), h.executable);  // rewritten all the same
    EXPECT_TRUE(c->persistenceBaselineHashes().empty());
    EXPECT_FALSE(h.configExists());
}

TEST_F(LaunchAtLoginTest, StartUpLeavesAnUnmovedOrDisabledEntryAlone) {
    {
        auto c = h.make();
        // Not a real hash, so any rewriting of the baseline for this entry would show as a changed
        // value.
        c->setPersistenceBaselineHashes({{entry(), "recorded"}});
        c->persistConfiguration();
    }
    // Registers the same executable the coordinator will start with, so there is nothing to move.
    AutoStartManager().setEnabled(true, h.executable, h.home);
    auto c = h.make();
    EXPECT_EQ(c->persistenceBaselineHashes().at(entry()), "recorded");

    // With the file gone, start-up must neither create it again nor drop its baseline value.
    std::filesystem::remove(entry());
    auto d = h.make();
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_EQ(d->persistenceBaselineHashes().at(entry()), "recorded");
    EXPECT_FALSE(d->launchAtLoginEnabled.get());
}

TEST_F(LaunchAtLoginTest, TheFollowingPostureRefreshFlagsNeitherTheEntryNorItsRemoval) {
    { std::ofstream(h.home + "/.bashrc") << "alias ll='ls -l'\n"; }
    auto options = h.options();
    // Moves the configuration folder away from ~/.config, so the entry must be written and scanned
    // under the folder given in the options.
    options.configHome = h.home + "/xdg";
    auto c = ProtectionCoordinator::make(options);
    h.settlePosture();
    // The first refresh has taken .bashrc into the baseline, so from here on new or changed files
    // can be flagged.
    ASSERT_EQ(c->persistenceBaselineHashes().size(), 1u);
    const std::string entry = h.home + "/xdg/autostart/pro.quellbarrow.macos.desktop";
    // Captures `c` by reference, so it also reads the coordinator that replaces this one further
    // down.
    auto flagged = [&] {
        std::vector<std::string> paths;
        for (const auto& e : c->persistenceEntries.get())
            if (e.isNewlyAddedOrChanged) paths.push_back(e.path);
        return paths;
    };
    // Sorted so that the comparison does not depend on the order of the scan.
    auto scanned = [&] {
        std::vector<std::string> paths;
        for (const auto& e : c->persistenceEntries.get()) paths.push_back(e.path);
        std::sort(paths.begin(), paths.end());
        return paths;
    };

    c->setLaunchAtLoginEnabled(true);
    // The refresh has to finish before the entries are read. The entry must then be listed yet not
    // flagged, which shows its hash was already in the baseline.
    h.settlePosture();
    EXPECT_EQ(c->autoStartManager()->launchAgentPlistURL(h.home), entry);
    EXPECT_EQ(scanned(), (std::vector<std::string>{h.home + "/.bashrc", entry}));
    EXPECT_TRUE(flagged().empty());

    c->setLaunchAtLoginEnabled(false);
    h.settlePosture();
    EXPECT_EQ(scanned(), std::vector<std::string>{h.home + "/.bashrc"});
    EXPECT_TRUE(flagged().empty());

    // Moved: start-up rewrites the entry and its own refresh finds the new hash in the baseline.
    c->setLaunchAtLoginEnabled(true);
    h.settlePosture();
    // Releases the old coordinator before the new one starts on the same home, as a restart would.
    c.reset();
    options = h.options();
    options.configHome = h.home + "/xdg";
    options.executablePath = "/opt/Moved.app/Contents/MacOS/Quellbarrow";
    c = ProtectionCoordinator::make(options);
    h.settlePosture();
    EXPECT_EQ(c->autoStartManager()->registeredExecutablePath(h.home), "/opt/Moved.app/Contents/MacOS/Quellbarrow");
    // Both .bashrc and the entry are listed, so the empty flagged list below is not due to a scan
    // that missed the entry.
    EXPECT_EQ(scanned().size(), 2u);
    EXPECT_TRUE(flagged().empty());
}

}  // namespace
}  // namespace qb
