// The security posture on the real hardener in a temporary home: scans off the main thread,
// results and the persistence baseline published on the main queue, and the canary with its vault.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>

#include "coordinator/CoordinatorHarness.h"
#include "models/VaultCatalog.h"
#include "platform/PathHandle.h"
#include "support/TestFiles.h"

namespace qb {
namespace {

using testing::CoordinatorHarness;

// Runs the coordinator's posture refresh against files in a temporary home and reads back what it
// publishes: audit items, persistence entries, baseline hashes and the canary's vault. A test lays
// out files, makes a coordinator and settles the posture work, since results appear only after the
// scan and its hop to the main queue. Much of the state lives on disk, in the saved configuration
// and the decoy, so it outlasts a coordinator and shapes what the next one publishes.
constexpr const char* kCanaryID = "canary.honeypot";

class PostureTest : public ::testing::Test {
protected:
    // The temporary stream is closed at the end of its statement, so the content is on disk before
    // the mode is set. The explicit chmod makes the mode exact whatever the umask is. The returned
    // path can be compared directly with entry paths.
    std::string write(const std::string& relative, const std::string& content, mode_t mode = 0644) {
        const std::string path = h.home + "/" + relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), mode);
        return path;
    }
    // The request alone publishes nothing yet; settling lets the scan and its publication finish,
    // so a caller may read the results on the next line.
    void refresh(ProtectionCoordinator& c) {
        c.refreshSecurityPosture();
        h.settlePosture();
    }
    static size_t canaryCount(const ProtectionCoordinator& c) {
        const auto& list = c.vaults.get();
        return static_cast<size_t>(
            std::count_if(list.begin(), list.end(), [](const ProtectedVault& v) { return v.id == kCanaryID; }));
    }
    // Keeps the order of the published list, so comparing the result with a vector checks order as
    // well as content.
    static std::vector<std::string> flagged(const ProtectionCoordinator& c) {
        std::vector<std::string> out;
        for (const auto& e : c.persistenceEntries.get())
            if (e.isNewlyAddedOrChanged) out.push_back(e.path);
        return out;
    }
    std::string decoy() const { return CredentialHardener::canaryCredentialFilePath(h.home); }

    CoordinatorHarness h;
};

TEST_F(PostureTest, TheFirstRefreshTakesTheBaselineAndLaterFilesAreFlaggedUntilAcknowledged) {
    write(".bashrc", "alias ll='ls -l'\n");
    write(".gitconfig", "[user]\n");
    write(".config/autostart/agent.desktop", "[Desktop Entry]\n");
    auto c = h.make();

    // Start-up's refresh: every result published, nothing flagged, every entry in the saved baseline.
    EXPECT_EQ(c->credentialAuditItems.get().size(), 18u);
    EXPECT_FALSE(c->identityReports.get().empty());
    ASSERT_EQ(c->persistenceEntries.get().size(), 3u);
    EXPECT_TRUE(flagged(*c).empty());
    // The baseline maps path to content hash. Building it from the published entries ties the two
    // results of one scan together, and the same map later shows that refreshes left the baseline
    // alone.
    std::map<std::string, std::string> expected;
    for (const auto& e : c->persistenceEntries.get()) expected[e.path] = e.sha256;
    EXPECT_EQ(c->persistenceBaselineHashes(), expected);
    EXPECT_EQ(h.savedConfig()["persistenceBaselineHashes"].size(), 3u);
    EXPECT_EQ(h.monitor->probes, 1);

    refresh(*c);
    EXPECT_TRUE(flagged(*c).empty()) << "an unchanged disk flags nothing";
    EXPECT_EQ(c->persistenceBaselineHashes(), expected);

    const std::string added = write(".config/autostart/new.desktop", "[Desktop Entry]\nExec=x\n");
    refresh(*c);
    EXPECT_EQ(flagged(*c), std::vector<std::string>{added});
    // Flagged entries come first: by path alone, agent.desktop would stand ahead of new.desktop.
    EXPECT_TRUE(c->persistenceEntries.get().front().isNewlyAdded);
    EXPECT_EQ(c->persistenceBaselineHashes(), expected) << "a refresh never moves a baseline it found";

    c->acknowledgePersistenceChanges();
    EXPECT_TRUE(flagged(*c).empty());
    // The three files of the first baseline plus the added one make four, in memory and in the
    // saved file.
    EXPECT_EQ(c->persistenceBaselineHashes().size(), 4u);
    EXPECT_EQ(h.savedConfig()["persistenceBaselineHashes"].size(), 4u);
}

TEST_F(PostureTest, ASuccessfulChangeOfTheAutostartSettingRefreshesThePosture) {
    auto c = h.make();
    c->setLaunchAtLoginEnabled(true);
    // Only settles and requests no refresh of its own, so the entry below can come only from the
    // refresh that the setter started.
    h.settlePosture();
    const auto& entries = c->persistenceEntries.get();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, c->autoStartManager()->launchAgentPlistURL(h.home));
    EXPECT_FALSE(entries[0].isNewlyAddedOrChanged) << "the login item's own hash is in the baseline";
}

TEST_F(PostureTest, TheConfigHomeAndSystemFolderOfTheOptionsAreScanned) {
    const std::string user = write("xdg/autostart/user.desktop", "[Desktop Entry]\n");
    const std::string system = write("system/one.desktop", "[Desktop Entry]\n");
    auto options = h.options();
    options.configHome = h.home + "/xdg";
    options.systemAutostartDirectory = h.home + "/system";
    // Built from the changed options rather than through h.make(), so the start-up refresh has to
    // be settled by hand.
    auto c = ProtectionCoordinator::make(options);
    h.settlePosture();
    std::vector<std::string> paths;
    for (const auto& e : c->persistenceEntries.get()) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{system, user}));
}

TEST_F(PostureTest, WithNoWatchedFileEveryRefreshSavesAnEmptyBaselineAgain) {
    auto c = h.make();
    EXPECT_TRUE(c->persistenceEntries.get().empty());
    EXPECT_TRUE(c->persistenceBaselineHashes().empty());
    ASSERT_TRUE(h.configExists());
    // With the file deleted, its return after the refresh proves that a new save took place.
    std::filesystem::remove(h.configPath());
    refresh(*c);
    EXPECT_TRUE(h.configExists());
    // The first file that appears then becomes the baseline silently.
    write(".zshrc", "PATH=$PATH\n");
    refresh(*c);
    // An empty baseline counts as not yet taken. Here zero entries are known, so .zshrc is adopted
    // unflagged, while in the first test a new file beside three known ones is flagged.
    EXPECT_TRUE(flagged(*c).empty());
    EXPECT_EQ(c->persistenceBaselineHashes().size(), 1u);
}

TEST_F(PostureTest, AReleasedCoordinatorPublishesNothingAndIsNotHeldByTheScan) {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    // Occupies the posture queue until open is set, which keeps the coordinator's scan waiting
    // while the coordinator is released. The job captures locals by reference, so it must end
    // before the test returns; settling below sees to that.
    h.postureQueue->async([&] {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return open; });
    });
    auto c = h.makeUnsettled();  // its refresh waits behind the blocked scan
    std::weak_ptr<ProtectionCoordinator> weak = c;
    // Drops the test's own reference. If the queued scan owned the coordinator as well, the weak
    // pointer would still be alive.
    c.reset();
    EXPECT_TRUE(weak.expired()) << "a scan under way holds no coordinator";
    {
        // The flag changes under the mutex that the waiting job reads it with. Should the job
        // reach its wait only after the notification, the predicate finds open already true and
        // does not block.
        std::lock_guard guard(lock);
        open = true;
    }
    changed.notify_all();
    h.settlePosture();
    EXPECT_FALSE(h.configExists()) << "the hop found no coordinator: no baseline was saved";
    EXPECT_EQ(h.monitor->probes, 1) << "the scan itself still ran";
}

TEST_F(PostureTest, TheCanarySwitchKeepsOneVaultAndOffRemovesEveryCanaryVault) {
    auto c = h.make();
    EXPECT_FALSE(c->isCanaryDeployed.get());
    c->setCanaryTrapEnabled(true);
    // A second switch-on while the decoy is deployed must leave one vault, not add another. It
    // still sends the monitor an update, hence two updates below.
    c->setCanaryTrapEnabled(true);
    EXPECT_TRUE(c->isCanaryDeployed.get());
    EXPECT_TRUE(std::filesystem::is_regular_file(decoy()));
    EXPECT_EQ(canaryCount(*c), 1u);
    ASSERT_EQ(h.monitor->updates.size(), 2u);
    EXPECT_EQ(h.monitor->updates.back().vaults, c->vaults.get());
    EXPECT_EQ(c->snapshotBox()->read().vaults, c->vaults.get());
    EXPECT_EQ(h.savedConfig()["vaults"].back()["id"], kCanaryID);

    auto list = c->vaults.get();
    // The canary's vault is last in the list, so this makes two vaults with the same ID. Switching
    // off has to remove by ID until none is left, not stop at the first match.
    list.push_back(list.back());
    c->vaults.set(list);
    c->setCanaryTrapEnabled(false);
    EXPECT_FALSE(c->isCanaryDeployed.get());
    EXPECT_EQ(canaryCount(*c), 0u);
    EXPECT_FALSE(std::filesystem::exists(CredentialHardener::canaryDirectoryPath(h.home)));
    // Setting the list directly told the monitor nothing: two updates from switching on and one
    // from switching off make three.
    ASSERT_EQ(h.monitor->updates.size(), 3u);
    EXPECT_EQ(h.monitor->updates.back().vaults, VaultCatalog::defaultVaults());
    EXPECT_EQ(h.savedConfig()["vaults"].size(), VaultCatalog::defaultVaults().size());
}

TEST_F(PostureTest, AFailedDeploymentChangesNothing) {
    write(".quellbarrow-canary", "a file where the folder goes\n");
    auto c = h.make();
    const auto vaults = c->vaults.get();
    c->setCanaryTrapEnabled(true);
    EXPECT_FALSE(c->isCanaryDeployed.get());
    EXPECT_EQ(c->vaults.get(), vaults);
    // A failed deployment does not even send the monitor an unchanged list.
    EXPECT_TRUE(h.monitor->updates.empty());
}

TEST_F(PostureTest, ADecoyOnDiskRestoresItsVaultAtStartUpAndAfterEachRefresh) {
    {
        auto first = h.make();
        first->setCanaryTrapEnabled(true);
        // Removes the vault but leaves the decoy on disk. Configuration and disk now disagree, and
        // the next coordinator has to settle that in favour of the decoy.
        first->removeCustomVault(kCanaryID);
        ASSERT_EQ(canaryCount(*first), 0u);
    }
    // Start-up restores it from the decoy, before monitoring starts.
    auto c = h.make(/*autoStartMonitoring=*/true);
    EXPECT_TRUE(c->isCanaryDeployed.get());
    EXPECT_EQ(canaryCount(*c), 1u);
    // The list handed over at start equals the published one, canary included, so the restored
    // vault is watched from the beginning.
    EXPECT_EQ(h.monitor->startedVaults, c->vaults.get());

    c->removeCustomVault(kCanaryID);
    refresh(*c);
    EXPECT_TRUE(c->isCanaryDeployed.get());
    EXPECT_EQ(canaryCount(*c), 1u);
    EXPECT_EQ(h.savedConfig()["vaults"].back()["id"], kCanaryID);
}

// The kernel setting is reported, and neither the lock nor the hardening touches it.
TEST_F(PostureTest, ThePtraceScopeIsReportedAndNeverChanged) {
    std::ofstream(h.ptraceScopeFile()) << "0\n";
    ::chmod(h.ptraceScopeFile().c_str(), 0644);
    auto c = h.make();
    // Looks the item up on each call and returns a copy, so it stays valid when an action
    // publishes a new audit. The kernel setting is the last item of the list.
    const auto scopeItem = [&] { return c->credentialAuditItems.get().back(); };
    ASSERT_TRUE(scopeItem().isKernelSetting());
    EXPECT_FALSE(scopeItem().isSecure);

    c->toggleImmutableLock(scopeItem());
    c->hardenAllShellCredentials();
    EXPECT_FALSE(hasImmutableFlag(h.ptraceScopeFile()));
    EXPECT_EQ(test::readFile(h.ptraceScopeFile()), "0\n");
    EXPECT_EQ(testing::permissionBits(h.ptraceScopeFile()), 0644u);
    EXPECT_FALSE(scopeItem().isSecure);
}

TEST_F(PostureTest, HardeningPublishesAFreshAudit) {
    write(".ssh/id_ed25519", "KEY\n", 0644);
    ::chmod((h.home + "/.ssh").c_str(), 0755);
    auto c = h.make();
    ASSERT_GT(c->insecureCredentialsCount(), 0);
    // The two repairs are the folder, open at 0755, and the key, readable by others at 0644.
    EXPECT_EQ(c->hardenAllShellCredentials(), 2);
    EXPECT_EQ(c->insecureCredentialsCount(), 0);
    EXPECT_EQ(testing::permissionBits(h.home + "/.ssh/id_ed25519"), 0600u);
}

}  // namespace
}  // namespace qb
