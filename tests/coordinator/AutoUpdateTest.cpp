// The update schedule, check and install on the coordinator, on the manual main queue and its
// virtual clock, with a fake update manager behind the manager's own interface.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "coordinator/CoordinatorHarness.h"
#include "models/VaultCatalog.h"

namespace qb::testing {
namespace {

UpdateManifest manifest(std::string version, std::optional<int64_t> build, std::string sha256 = std::string(64, 'a')) {
    UpdateManifest m;
    m.schemaVersion = 1;
    m.version = std::move(version);
    m.buildNumber = build;
    m.downloadURL = "https://updates.quellbarrow.pro/d/Quellbarrow-" + m.version + ".dmg";
    m.sha256 = std::move(sha256);
    m.sizeBytes = 1024;
    return m;
}

// Answers from what the test set; records every call.
class FakeAutoUpdateManager final : public AutoUpdateManager {
public:
    explicit FakeAutoUpdateManager(const std::string& stagingRoot)
        : AutoUpdateManager("https://updates.quellbarrow.pro/d/quellbarrow-latest.json", std::nullopt, stagingRoot,
                            std::nullopt, MainBundle{}) {}

    struct Fetch {
        std::string version;
        int64_t build;
    };

    ValidatedManifest fetchLatestManifest(const std::string& currentVersion, int64_t currentBuild) override {
        std::lock_guard guard(lock);
        fetches.push_back({currentVersion, currentBuild});
        if (fetchFailure) std::rethrow_exception(fetchFailure);
        return latest;
    }

    size_t fetchCount() {
        std::lock_guard guard(lock);
        return fetches.size();
    }

    std::mutex lock;
    ValidatedManifest latest{manifest("1.0.0", 1), false};
    std::exception_ptr fetchFailure;
    std::vector<Fetch> fetches;
};

std::optional<BundleInfo> infoWith(const std::string& entries) {
    return BundleInfo::parse(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n<key>CFBundleExecutable</key>"
        "<string>Quellbarrow</string>\n" +
        entries + "</dict></plist>\n");
}

class AutoUpdateTest : public ::testing::Test {
protected:
    AutoUpdateTest() {
        manager = std::make_shared<FakeAutoUpdateManager>(h.root + "/updates");
        bundle.bundlePath = h.root + "/Applications/Quellbarrow.app";
        bundle.executablePath = *bundle.bundlePath + "/Contents/MacOS/Quellbarrow";
        bundle.info = infoWith("<key>CFBundleShortVersionString</key><string>1.4.0</string>\n"
                               "<key>CFBundleVersion</key><string>14</string>\n");
    }
    ~AutoUpdateTest() override {
        coordinator.reset();
        settle();
    }

    CoordinatorOptions options(bool autoStartMonitoring = false, bool runningUnderTests = true) {
        CoordinatorOptions o = h.options(autoStartMonitoring, runningUnderTests);
        o.autoUpdateManager = manager;
        o.updateQueue = updateQueue;
        o.mainBundle = bundle;
        return o;
    }
    void make(bool autoStartMonitoring = false, bool runningUnderTests = true) {
        coordinator = ProtectionCoordinator::make(options(autoStartMonitoring, runningUnderTests));
        h.settlePosture();
    }
    // A background schedule, as the application has it: monitoring started, no test flag.
    void makeScheduled() { make(true, false); }

    // Every hop between the update queue and the main queue, until both are idle.
    void settle() {
        for (int hop = 0; hop < 6; ++hop) {
            updateQueue->sync([] {});
            h.queue->drain();
        }
    }

    // A bundle on disk under the staging root, as staging leaves it.
    std::string stagedBundleOnDisk(const std::string& name = "session-1") {
        const std::string app = h.root + "/updates/" + name + "/Staged/Quellbarrow.app";
        std::filesystem::create_directories(app + "/Contents");
        std::ofstream(app + "/Contents/Info.plist") << "staged";
        return app;
    }
    void stage(const UpdateManifest& m, const std::string& app) {
        coordinator->stagedUpdateManifest.set(m);
        coordinator->stagedUpdateAppURL.set(app);
    }

    // Every status published from now on.
    std::vector<AutoUpdateStatus>& recordStatuses() {
        coordinator->autoUpdateStatus.subscribe([this](const AutoUpdateStatus& s) { statuses.push_back(s); });
        statuses.clear();
        return statuses;
    }

    CoordinatorHarness h;
    std::shared_ptr<FakeAutoUpdateManager> manager;
    std::shared_ptr<DispatchQueue> updateQueue = std::make_shared<DispatchQueue>("test.update");
    MainBundle bundle;
    std::shared_ptr<ProtectionCoordinator> coordinator;
    std::vector<AutoUpdateStatus> statuses;
};

using Case = AutoUpdateStatus::Case;

TEST_F(AutoUpdateTest, StartsIdleWithNothingStagedAndTheManagersFeed) {
    make();
    EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::idle());
    EXPECT_FALSE(coordinator->lastAutoUpdateError.get());
    EXPECT_FALSE(coordinator->stagedUpdateManifest.get());
    EXPECT_FALSE(coordinator->stagedUpdateAppURL.get());
    EXPECT_FALSE(coordinator->hasStagedVerifiedUpdate());
    EXPECT_FALSE(coordinator->isUpdateCheckInFlight());
    EXPECT_EQ(coordinator->updateManifestFeedURLString(), "https://updates.quellbarrow.pro/d/quellbarrow-latest.json");
    EXPECT_EQ(&coordinator->autoUpdateManager(), manager.get());
    // Built under tests, nothing is scheduled.
    EXPECT_FALSE(coordinator->isAutoUpdateTimerArmed());
}

TEST_F(AutoUpdateTest, TwoCallsStartOneFetchAndANotNewerManifestClearsTheStagedUpdate) {
    make();
    const std::string app = stagedBundleOnDisk();
    stage(manifest("1.5.0", 15), app);

    coordinator->checkForUpdates(true);
    coordinator->checkForUpdates(false);
    EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::checking());
    EXPECT_TRUE(coordinator->isUpdateCheckInFlight());
    settle();

    EXPECT_EQ(manager->fetchCount(), 1u);
    EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::upToDate(h.clock->now()));
    EXPECT_FALSE(coordinator->stagedUpdateManifest.get());
    EXPECT_FALSE(coordinator->stagedUpdateAppURL.get());
    // The files are the update manager's to prune.
    EXPECT_TRUE(std::filesystem::exists(app));
    EXPECT_FALSE(coordinator->isUpdateCheckInFlight());

    // The next call starts afresh.
    coordinator->checkForUpdates();
    settle();
    EXPECT_EQ(manager->fetchCount(), 2u);
}

TEST_F(AutoUpdateTest, TheCheckComparesWithTheBundlesVersionAndBuildUnlessOverridden) {
    bundle.info = infoWith("<key>CFBundleShortVersionString</key><string>2.3.4</string>\n"
                           "<key>CFBundleVersion</key><string>x7</string>\n");
    make();
    coordinator->checkForUpdates();
    settle();
    coordinator->checkForUpdates(false, "9.9.9", 99);
    settle();
    coordinator->checkForUpdates(false, std::nullopt, 5);
    settle();

    ASSERT_EQ(manager->fetches.size(), 3u);
    // A build that is not a number counts as 1.
    EXPECT_EQ(manager->fetches[0].version, "2.3.4");
    EXPECT_EQ(manager->fetches[0].build, 1);
    EXPECT_EQ(manager->fetches[1].version, "9.9.9");
    EXPECT_EQ(manager->fetches[1].build, 99);
    EXPECT_EQ(manager->fetches[2].version, "2.3.4");
    EXPECT_EQ(manager->fetches[2].build, 5);
}

TEST_F(AutoUpdateTest, AnIdenticalStagedUpdateStillOnDiskIsReadyAtOnce) {
    make();
    const std::string app = stagedBundleOnDisk();
    const UpdateManifest staged = manifest("1.5.0", 15);
    stage(staged, app);
    UpdateManifest fetched = staged;
    fetched.releaseNotes = "Notes the staged copy lacks";
    manager->latest = {fetched, true};

    coordinator->checkForUpdates();
    settle();

    EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::readyToInstall("1.5.0", app));
    // The staged manifest stays the one that was verified.
    EXPECT_EQ(coordinator->stagedUpdateManifest.get(), staged);
    EXPECT_EQ(coordinator->stagedUpdateAppURL.get(), app);
    EXPECT_FALSE(coordinator->isUpdateCheckInFlight());
}

TEST_F(AutoUpdateTest, AStagedUpdateIsReusedOnlyWhenVersionBuildAndDigestMatch) {
    struct Row {
        const char* what;
        UpdateManifest staged;
        UpdateManifest fetched;
        bool reused;
    };
    const std::vector<Row> rows{
        {"both without a build", manifest("1.5.0", std::nullopt), manifest("1.5.0", std::nullopt), true},
        {"build on the fetched side only", manifest("1.5.0", std::nullopt), manifest("1.5.0", 15), false},
        {"build on the staged side only", manifest("1.5.0", 15), manifest("1.5.0", std::nullopt), false},
        {"other build", manifest("1.5.0", 15), manifest("1.5.0", 16), false},
        {"other version", manifest("1.5.0", 15), manifest("1.5.1", 15), false},
        {"digest differs in case", manifest("1.5.0", 15, std::string(64, 'a')),
         manifest("1.5.0", 15, std::string(64, 'A')), false},
    };
    make();
    const std::string app = stagedBundleOnDisk();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        stage(row.staged, app);
        manager->latest = {row.fetched, true};
        coordinator->checkForUpdates();
        settle();
        EXPECT_EQ(coordinator->autoUpdateStatus.get().kind == Case::readyToInstall, row.reused);
        EXPECT_FALSE(coordinator->isUpdateCheckInFlight());
    }
}

TEST_F(AutoUpdateTest, FailuresShowTheirTextKeepTheStagedUpdateAndOnlyUpdateErrorsAreKept) {
    make();
    const std::string app = stagedBundleOnDisk();
    const UpdateManifest staged = manifest("1.5.0", 15);
    stage(staged, app);

    const AutoUpdateError refused = AutoUpdateError::networkFailure("The network connection was lost.");
    manager->fetchFailure = std::make_exception_ptr(refused);
    coordinator->checkForUpdates();
    settle();
    EXPECT_EQ(coordinator->autoUpdateStatus.get(),
              AutoUpdateStatus::error(refused.localizedMessage(ResolvedLanguage::english, h.home)));
    EXPECT_EQ(coordinator->lastAutoUpdateError.get(), refused);
    EXPECT_EQ(coordinator->stagedUpdateManifest.get(), staged);
    EXPECT_EQ(coordinator->stagedUpdateAppURL.get(), app);
    EXPECT_FALSE(coordinator->isUpdateCheckInFlight());

    manager->fetchFailure = std::make_exception_ptr(std::runtime_error("Disk quota exceeded"));
    coordinator->checkForUpdates();
    // A new check forgets the last error at once.
    EXPECT_FALSE(coordinator->lastAutoUpdateError.get());
    settle();
    EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::error("Disk quota exceeded"));
    EXPECT_FALSE(coordinator->lastAutoUpdateError.get());
    EXPECT_EQ(coordinator->stagedUpdateManifest.get(), staged);
}

TEST_F(AutoUpdateTest, TheLanguageChangeRewordsAnUpdaterErrorOnly) {
    make();
    const AutoUpdateError refused = AutoUpdateError::untrustedDownloadHost("evil.example");
    manager->fetchFailure = std::make_exception_ptr(refused);
    coordinator->checkForUpdates();
    settle();

    coordinator->appLanguage.set(AppLanguage::polish);
    EXPECT_EQ(coordinator->autoUpdateStatus.get(),
              AutoUpdateStatus::error(refused.localizedMessage(ResolvedLanguage::polish, h.home)));
    EXPECT_NE(refused.localizedMessage(ResolvedLanguage::polish, h.home),
              refused.localizedMessage(ResolvedLanguage::english, h.home));
    coordinator->appLanguage.set(AppLanguage::english);
    EXPECT_EQ(coordinator->autoUpdateStatus.get(),
              AutoUpdateStatus::error(refused.localizedMessage(ResolvedLanguage::english, h.home)));

    // Another error keeps its own text; other statuses stay as they are.
    manager->fetchFailure = std::make_exception_ptr(std::runtime_error("Disk quota exceeded"));
    coordinator->checkForUpdates();
    settle();
    coordinator->appLanguage.set(AppLanguage::polish);
    EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::error("Disk quota exceeded"));

    manager->fetchFailure = nullptr;
    coordinator->checkForUpdates();
    settle();
    const AutoUpdateStatus upToDate = coordinator->autoUpdateStatus.get();
    ASSERT_EQ(upToDate.kind, Case::upToDate);
    coordinator->appLanguage.set(AppLanguage::english);
    EXPECT_EQ(coordinator->autoUpdateStatus.get(), upToDate);
}

TEST_F(AutoUpdateTest, ACheckDuringAnInstallDoesNothing) {
    make();
    coordinator->autoUpdateStatus.set(AutoUpdateStatus::installing("1.5.0"));
    coordinator->checkForUpdates(true);
    settle();
    EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::installing("1.5.0"));
    EXPECT_EQ(manager->fetchCount(), 0u);
    EXPECT_FALSE(coordinator->isUpdateCheckInFlight());
}

TEST_F(AutoUpdateTest, AReleasedCoordinatorTakesNoResult) {
    make();
    std::weak_ptr<ProtectionCoordinator> weak = coordinator;
    coordinator->checkForUpdates();
    coordinator.reset();
    settle();
    EXPECT_TRUE(weak.expired());
}

TEST_F(AutoUpdateTest, ThePeriodicCheckRunsFifteenSecondsAfterArmingThenEverySixHours) {
    makeScheduled();
    ASSERT_TRUE(coordinator->allowBackgroundUpdateSchedule());
    EXPECT_TRUE(coordinator->isAutoUpdateTimerArmed());

    h.queue->advance(14.5);
    settle();
    EXPECT_EQ(manager->fetchCount(), 0u);
    h.queue->advance(0.5);
    settle();
    EXPECT_EQ(manager->fetchCount(), 1u);

    h.queue->advance(21600 - 1);
    settle();
    EXPECT_EQ(manager->fetchCount(), 1u);
    h.queue->advance(1);
    settle();
    EXPECT_EQ(manager->fetchCount(), 2u);
    h.queue->advance(21600);
    settle();
    EXPECT_EQ(manager->fetchCount(), 3u);
    EXPECT_TRUE(coordinator->isAutoUpdateTimerArmed());
}

TEST_F(AutoUpdateTest, WithUpdatesOffNoTimerAndAShownResultGoesBackToIdleUnlessAnUpdateIsStaged) {
    makeScheduled();
    manager->fetchFailure = std::make_exception_ptr(AutoUpdateError::networkFailure("offline"));
    coordinator->checkForUpdates();
    settle();
    ASSERT_EQ(coordinator->autoUpdateStatus.get().kind, Case::error);

    coordinator->autoUpdateEnabled.set(false);
    EXPECT_FALSE(coordinator->isAutoUpdateTimerArmed());
    EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::idle());
    h.queue->advance(21600 * 2);
    settle();
    EXPECT_EQ(manager->fetchCount(), 1u);

    // A manual check still works, and its result too goes with the next configuration.
    manager->fetchFailure = nullptr;
    coordinator->checkForUpdates(true);
    settle();
    EXPECT_EQ(manager->fetchCount(), 2u);
    ASSERT_EQ(coordinator->autoUpdateStatus.get().kind, Case::upToDate);
    coordinator->autoUpdateEnabled.set(false);
    EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::idle());

    // A verified update on disk stays shown.
    const std::string app = stagedBundleOnDisk();
    stage(manifest("1.5.0", 15), app);
    coordinator->autoUpdateStatus.set(AutoUpdateStatus::readyToInstall("1.5.0", app));
    coordinator->autoUpdateEnabled.set(false);
    EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::readyToInstall("1.5.0", app));

    // Back on, the schedule starts again from its first delay.
    coordinator->autoUpdateEnabled.set(true);
    EXPECT_TRUE(coordinator->isAutoUpdateTimerArmed());
    h.queue->advance(15);
    settle();
    EXPECT_EQ(manager->fetchCount(), 3u);
}

TEST_F(AutoUpdateTest, UpdatesOffInTheSavedConfigurationArmNothing) {
    PersistedConfig config;
    config.vaults = VaultCatalog::defaultVaults();
    config.autoUpdateEnabled = false;
    h.writeConfigText(compactJson(config.toJson()));
    makeScheduled();
    ASSERT_FALSE(coordinator->autoUpdateEnabled.get());
    EXPECT_FALSE(coordinator->isAutoUpdateTimerArmed());
    h.queue->advance(60);
    settle();
    EXPECT_EQ(manager->fetchCount(), 0u);
}

TEST_F(AutoUpdateTest, StoppingMonitoringDropsTheTimerAndStartingDoesNotArmIt) {
    makeScheduled();
    ASSERT_TRUE(coordinator->isAutoUpdateTimerArmed());
    coordinator->setGlobalProtectionMode(VaultProtectionMode::disabled);
    EXPECT_FALSE(coordinator->isAutoUpdateTimerArmed());
    coordinator->setGlobalProtectionMode(VaultProtectionMode::armedHold);
    EXPECT_FALSE(coordinator->isAutoUpdateTimerArmed());
    h.queue->advance(21600 * 2);
    settle();
    EXPECT_EQ(manager->fetchCount(), 0u);
}

TEST_F(AutoUpdateTest, AnInstallRequestWithoutAStagedBundleStartsACheck) {
    make();
    const std::string app = stagedBundleOnDisk();
    stage(manifest("1.5.0", 15), app);
    std::filesystem::remove_all(app);
    EXPECT_FALSE(coordinator->hasStagedVerifiedUpdate());

    coordinator->installStagedUpdateNow();
    EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::checking());
    settle();
    EXPECT_EQ(manager->fetchCount(), 1u);
}

}  // namespace
}  // namespace qb::testing
