// The update schedule, check and install on the coordinator, on the manual main queue and its
// virtual clock, with a fake update manager behind the manager's own interface.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "coordinator/CoordinatorHarness.h"
#include "coordinator/LiveProtectionHarness.h"
#include "models/VaultCatalog.h"
#include "support/LoopbackHttpsServer.h"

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

// Runs the step on the main queue and waits until it is done, as the update manager runs its
// callbacks.
void runOnMainAndWait(MainQueue& queue, const AutoUpdateManager::MainThreadStep& step) {
    if (!step) return;
    auto finished = std::make_shared<std::promise<void>>();
    queue.async([&step, finished] { step([finished] { finished->set_value(); }); });
    finished->get_future().get();
}

void runOnMainAndWait(MainQueue& queue, const std::function<void()>& fn) {
    if (!fn) return;
    runOnMainAndWait(queue, [&fn](const std::function<void()>& done) {
        fn();
        done();
    });
}

// Answers from what the test set; records every call.
class FakeAutoUpdateManager final : public AutoUpdateManager {
public:
    explicit FakeAutoUpdateManager(const std::string& stagingRoot)
        : AutoUpdateManager("https://updates.quellbarrow.pro/d/quellbarrow-latest.json", std::nullopt, stagingRoot,
                            std::nullopt, MainBundle{}, test::updatablePublisherKeys()) {}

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

    // Reports both phases, then stages a bundle on disk (or fails as told).
    StagedUpdate downloadAndStageVerifiedUpdate(const UpdateManifest& m, const std::string&, int64_t,
                                                const UpdatePhaseHandler& onPhaseChange) override {
        std::string app;
        {
            std::lock_guard guard(lock);
            downloads.push_back(m);
            app = stagingRootDirectory() + "/session-" + std::to_string(downloads.size()) + "/Staged/Quellbarrow.app";
        }
        if (onPhaseChange) {
            onPhaseChange(AutoUpdateStatus::downloading(m.version));
            onPhaseChange(AutoUpdateStatus::verifyingSignature(m.version));
        }
        if (stageFailure) std::rethrow_exception(stageFailure);
        std::filesystem::create_directories(app + "/Contents");
        return {app, app.substr(0, app.size() - std::string("/Staged/Quellbarrow.app").size())};
    }

    struct Install {
        std::string stagedApp;
        UpdateManifest manifest;
        std::string target;
    };
    // The real order: checks, prepareForRelaunch on the main queue, the swap, the relaunch and
    // the termination on the main queue; a failure as told before or after the preparation.
    void installVerifiedStagedAppAndRelaunch(const std::string& stagedAppURL, const UpdateManifest& m,
                                             const std::string& targetAppURL, MainQueue& mainQueue,
                                             const MainThreadStep& prepareForRelaunch,
                                             const std::function<void(const std::string&)>& relaunchHandler,
                                             const std::function<void()>& triggerCleanTermination) override {
        {
            std::lock_guard guard(lock);
            installs.push_back({stagedAppURL, m, targetAppURL});
        }
        if (failBeforePreparation) std::rethrow_exception(failBeforePreparation);
        runOnMainAndWait(mainQueue, prepareForRelaunch);
        if (afterPreparation) afterPreparation();
        if (failAfterPreparation) std::rethrow_exception(failAfterPreparation);
        if (relaunchHandler) relaunchHandler(targetAppURL);
        runOnMainAndWait(mainQueue, triggerCleanTermination);
        std::lock_guard guard(lock);
        ++completedInstalls;
    }

    size_t fetchCount() {
        std::lock_guard guard(lock);
        return fetches.size();
    }
    size_t downloadCount() {
        std::lock_guard guard(lock);
        return downloads.size();
    }
    size_t installCount() {
        std::lock_guard guard(lock);
        return installs.size();
    }

    std::mutex lock;
    ValidatedManifest latest{manifest("1.0.0", 1), false};
    std::exception_ptr fetchFailure;
    std::exception_ptr stageFailure;
    std::exception_ptr failBeforePreparation;
    std::exception_ptr failAfterPreparation;
    // Runs where the bundles would be swapped.
    std::function<void()> afterPreparation;
    std::vector<Fetch> fetches;
    std::vector<UpdateManifest> downloads;
    std::vector<Install> installs;
    int completedInstalls = 0;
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

    // Runs the main queue until the condition holds (an install waits on it from the update
    // queue); false after a generous deadline.
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            h.queue->drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    bool installEnded() {
        std::lock_guard guard(manager->lock);
        return manager->completedInstalls > 0;
    }

    // Held processes waiting for a verdict, one per pid.
    void holdProcesses(std::initializer_list<int32_t> pids) {
        for (int32_t pid : pids) {
            h.interceptor->held.insert(pid);
            EventSpec spec;
            spec.pid = pid;
            spec.verdict = AccessVerdict::held;
            spec.held = true;
            coordinator->ingestDetectedEvent(event(spec), std::nullopt);
        }
        ASSERT_EQ(coordinator->pendingHeldEvents.get().size(), pids.size());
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

TEST_F(AutoUpdateTest, ANewerManifestIsStagedWithEveryPhaseBeforeTheFinalState) {
    make();
    const UpdateManifest newer = manifest("1.5.0", 15);
    manager->latest = {newer, true};
    auto& seen = recordStatuses();
    coordinator->checkForUpdates();
    settle();

    ASSERT_EQ(manager->downloadCount(), 1u);
    EXPECT_EQ(manager->downloads[0], newer);
    const std::string app = h.root + "/updates/session-1/Staged/Quellbarrow.app";
    EXPECT_EQ(seen, (std::vector<AutoUpdateStatus>{AutoUpdateStatus::checking(),
                                                   AutoUpdateStatus::updateAvailable("1.5.0"),
                                                   AutoUpdateStatus::downloading("1.5.0"),
                                                   AutoUpdateStatus::verifyingSignature("1.5.0"),
                                                   AutoUpdateStatus::readyToInstall("1.5.0", app)}));
    EXPECT_EQ(coordinator->stagedUpdateManifest.get(), newer);
    EXPECT_EQ(coordinator->stagedUpdateAppURL.get(), app);
    EXPECT_TRUE(coordinator->hasStagedVerifiedUpdate());
    EXPECT_FALSE(coordinator->lastAutoUpdateError.get());
    EXPECT_FALSE(coordinator->isUpdateCheckInFlight());

    // The same update again is not downloaded again; once its bundle is gone, it is.
    coordinator->checkForUpdates();
    settle();
    EXPECT_EQ(manager->downloadCount(), 1u);
    EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::readyToInstall("1.5.0", app));
    std::filesystem::remove_all(app);
    coordinator->checkForUpdates();
    settle();
    EXPECT_EQ(manager->downloadCount(), 2u);
    const std::string again = h.root + "/updates/session-2/Staged/Quellbarrow.app";
    EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::readyToInstall("1.5.0", again));
    EXPECT_EQ(coordinator->stagedUpdateAppURL.get(), again);
}

TEST_F(AutoUpdateTest, AFailedStagingShowsTheErrorAndKeepsTheStagedUpdate) {
    make();
    const std::string app = stagedBundleOnDisk();
    const UpdateManifest staged = manifest("1.5.0", 15);
    stage(staged, app);
    manager->latest = {manifest("1.6.0", 16), true};
    const AutoUpdateError mismatch = AutoUpdateError::sha256Mismatch(std::string(64, 'a'), std::string(64, 'b'));
    manager->stageFailure = std::make_exception_ptr(mismatch);
    auto& seen = recordStatuses();
    coordinator->checkForUpdates();
    settle();

    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), AutoUpdateStatus::error(mismatch.localizedMessage(ResolvedLanguage::english, h.home)));
    EXPECT_EQ(coordinator->lastAutoUpdateError.get(), mismatch);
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
        const size_t downloads = manager->downloadCount();
        coordinator->checkForUpdates();
        settle();
        EXPECT_EQ(coordinator->autoUpdateStatus.get().kind, Case::readyToInstall);
        EXPECT_EQ(manager->downloadCount(), downloads + (row.reused ? 0 : 1));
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

// A build without the publisher's key could verify nothing it fetched: it asks for nothing, not
// on a schedule, not when the user asks, not for an install. The server fails the test if called.
TEST_F(AutoUpdateTest, ABuildWithoutThePublishersKeyNeverAsksTheUpdateHost) {
    test::LoopbackHttpsServer server([](const test::LoopbackHttpsServer::Request& request) {
        ADD_FAILURE() << "an update request was made: " << request.target;
        return test::LoopbackHttpsServer::Reply{.status = 404, .body = {}};
    });
    auto keyless = std::make_shared<AutoUpdateManager>(server.url("/d/quellbarrow-latest.json"),
                                                       std::set<std::string>{"localhost"}, h.root + "/keyless",
                                                       UpdateSessionConfiguration{.caFile = server.caFile()},
                                                       MainBundle{}, PublisherKeys{});
    CoordinatorOptions o = options(true, false);
    o.autoUpdateManager = keyless;
    coordinator = ProtectionCoordinator::make(o);
    h.settlePosture();
    EXPECT_FALSE(coordinator->updatesAvailableForThisBuild());
    EXPECT_FALSE(coordinator->isAutoUpdateTimerArmed());

    auto& seen = recordStatuses();
    coordinator->checkForUpdates(true);
    coordinator->installStagedUpdateNow();
    coordinator->autoUpdateEnabled.set(true);
    h.queue->advance(21600 * 2);
    settle();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(seen.empty()) << "the status never moved";
    EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::idle());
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

TEST_F(AutoUpdateTest, AnInstallHandsProtectionOverAndEndsThroughTheGivenHandlers) {
    int asked = 0;
    auto o = options();
    o.confirmInstallWhilePending = [&](const UpdateInstallConfirmation&) { return ++asked, false; };
    coordinator = ProtectionCoordinator::make(o);
    h.settlePosture();
    const std::string app = stagedBundleOnDisk();
    const UpdateManifest staged = manifest("1.5.0", 15);
    stage(staged, app);
    holdProcesses({501, 502});
    std::vector<bool> restarting;
    coordinator->isRestartingForVerifiedUpdate.subscribe([&](bool v) { restarting.push_back(v); });

    std::vector<std::string> relaunched;
    std::atomic<int> terminated = 0;
    const std::string target = h.root + "/Applications/Elsewhere.app";
    coordinator->installStagedUpdateNow(
        target, [&](const std::string& path) { relaunched.push_back(path); }, [&] { ++terminated; });
    EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::installing("1.5.0"));
    // A second request while installing is ignored.
    coordinator->installStagedUpdateNow();
    ASSERT_TRUE(runUntil([&] { return installEnded(); }));
    h.queue->drain();

    // Under tests the alert is not asked, pending processes or not.
    EXPECT_EQ(asked, 0);
    ASSERT_EQ(manager->installCount(), 1u);
    EXPECT_EQ(manager->installs[0].stagedApp, app);
    EXPECT_EQ(manager->installs[0].manifest, staged);
    EXPECT_EQ(manager->installs[0].target, target);
    EXPECT_EQ(relaunched, std::vector<std::string>{target});
    EXPECT_EQ(terminated, 1);
    // Held processes were let go before the swap, and the quit confirmation is skipped.
    EXPECT_TRUE(coordinator->isRestartingForVerifiedUpdate.get());
    EXPECT_EQ(restarting, (std::vector<bool>{false, true, true}));
    EXPECT_TRUE(coordinator->pendingHeldEvents.get().empty());
    EXPECT_TRUE(h.interceptor->held.empty());
    EXPECT_GE(h.monitor->stops, 2);
    EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::installing("1.5.0"));
}

TEST_F(AutoUpdateTest, TheSwapWaitsUntilTheStopHasReportedBack) {
    make();
    stage(manifest("1.5.0", 15), stagedBundleOnDisk());
    holdProcesses({501});
    h.monitor->keepStopReports = true;
    std::atomic<bool> swapped{false};
    manager->afterPreparation = [&] { swapped = true; };
    coordinator->installStagedUpdateNow(h.root + "/Applications/Elsewhere.app", [](const std::string&) {}, [] {});
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard guard(h.monitor->lock);
        return !h.monitor->keptStopReports.empty();
    }));
    for (int turn = 0; turn < 50; ++turn) {
        h.queue->drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(swapped) << "the install went on while the monitor was still stopping";
    EXPECT_TRUE(h.interceptor->resumed.empty());

    {
        std::lock_guard guard(h.monitor->lock);
        h.monitor->keepStopReports = false;
    }
    h.monitor->deliverStopReports();
    ASSERT_TRUE(runUntil([&] { return installEnded(); }));
    EXPECT_TRUE(swapped);
    EXPECT_EQ(h.interceptor->resumed, std::vector<int32_t>{501});
    EXPECT_TRUE(coordinator->pendingHeldEvents.get().empty());
}

TEST_F(AutoUpdateTest, WithoutHandlersTheRunningBundleIsReplacedAndTheApplicationAskedToQuit) {
    int quits = 0;
    auto o = options();
    o.requestTermination = [&] { ++quits; };
    coordinator = ProtectionCoordinator::make(o);
    h.settlePosture();
    stage(manifest("1.5.0", 15), stagedBundleOnDisk());

    coordinator->installStagedUpdateNow();
    ASSERT_TRUE(runUntil([&] { return installEnded(); }));
    h.queue->drain();
    ASSERT_EQ(manager->installCount(), 1u);
    EXPECT_EQ(manager->installs[0].target, *bundle.bundlePath);
    EXPECT_EQ(quits, 1);
}

TEST_F(AutoUpdateTest, TheAlertAsksBeforeResumingWaitingProcessesAndCancelChangesNothing) {
    struct Row {
        AppLanguage language;
        std::initializer_list<int32_t> pids;
        UpdateInstallConfirmation expected;
    };
    const std::vector<Row> rows{
        {AppLanguage::english,
         {501},
         {"Install Update v1.5.0 and Restart Quellbarrow?",
          "1 frozen process awaiting your verdict will be resumed during restart.", "Install & Restart", "Cancel"}},
        {AppLanguage::english,
         {501, 502},
         {"Install Update v1.5.0 and Restart Quellbarrow?",
          "2 frozen processes awaiting your verdict will be resumed during restart.", "Install & Restart", "Cancel"}},
        {AppLanguage::polish,
         {501},
         {"Zainstalować aktualizację v1.5.0 i uruchomić ponownie Quellbarrow?",
          "Podczas restartu wznowione zostaną wstrzymane procesy oczekujące na Twoją decyzję (1).",
          "Zainstaluj i uruchom ponownie", "Anuluj"}},
        {AppLanguage::polish,
         {501, 502},
         {"Zainstalować aktualizację v1.5.0 i uruchomić ponownie Quellbarrow?",
          "Podczas restartu wznowione zostaną wstrzymane procesy oczekujące na Twoją decyzję (2).",
          "Zainstaluj i uruchom ponownie", "Anuluj"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected.informativeText);
        std::vector<UpdateInstallConfirmation> shown;
        auto o = options(true, false);
        o.confirmInstallWhilePending = [&](const UpdateInstallConfirmation& alert) {
            shown.push_back(alert);
            return false;
        };
        coordinator = ProtectionCoordinator::make(o);
        h.settlePosture();
        coordinator->appLanguage.set(row.language);
        const std::string app = stagedBundleOnDisk();
        stage(manifest("1.5.0", 15), app);
        holdProcesses(row.pids);
        const AutoUpdateError earlier = AutoUpdateError::relaunchFailed("earlier");
        coordinator->lastAutoUpdateError.set(earlier);
        coordinator->autoUpdateStatus.set(AutoUpdateStatus::error("earlier"));

        coordinator->installStagedUpdateNow();
        h.queue->drain();
        EXPECT_EQ(shown, std::vector<UpdateInstallConfirmation>{row.expected});
        EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::error("earlier"));
        EXPECT_EQ(coordinator->lastAutoUpdateError.get(), earlier);
        EXPECT_EQ(coordinator->stagedUpdateAppURL.get(), app);
        EXPECT_EQ(coordinator->pendingHeldEvents.get().size(), row.pids.size());
        EXPECT_EQ(manager->installCount(), 0u);
        coordinator->stopMonitoring();
        coordinator.reset();
        h.interceptor->held.clear();
    }
}

TEST_F(AutoUpdateTest, WithWaitingProcessesAnInstallStartsOnlyWhenConfirmed) {
    // No way to ask (a headless run): nothing starts.
    coordinator = ProtectionCoordinator::make(options(true, false));
    h.settlePosture();
    stage(manifest("1.5.0", 15), stagedBundleOnDisk());
    holdProcesses({501});
    coordinator->installStagedUpdateNow();
    h.queue->drain();
    EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::idle());
    EXPECT_EQ(manager->installCount(), 0u);
    coordinator->stopMonitoring();

    auto o = options(true, false);
    o.confirmInstallWhilePending = [](const UpdateInstallConfirmation&) { return true; };
    o.requestTermination = [] {};
    coordinator = ProtectionCoordinator::make(o);
    h.settlePosture();
    stage(manifest("1.5.0", 15), stagedBundleOnDisk("session-2"));
    holdProcesses({502});
    coordinator->installStagedUpdateNow();
    EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::installing("1.5.0"));
    ASSERT_TRUE(runUntil([&] { return installEnded(); }));
    h.queue->drain();
    EXPECT_TRUE(coordinator->pendingHeldEvents.get().empty());
}

TEST_F(AutoUpdateTest, AFailedInstallRestoresMonitoringAndTheTimerUnlessProtectionWasOff) {
    struct Row {
        const char* what;
        bool scheduled;
        VaultProtectionMode mode;
        bool afterPreparation;
        bool restored;
    };
    const std::vector<Row> rows{
        {"after the preparation", true, VaultProtectionMode::armedHold, true, true},
        {"before the preparation", true, VaultProtectionMode::watchOnly, false, true},
        {"protection was off", true, VaultProtectionMode::disabled, true, false},
        {"no background schedule", false, VaultProtectionMode::armedHold, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto o = options(true, !row.scheduled);
        o.confirmInstallWhilePending = [](const UpdateInstallConfirmation&) { return true; };
        coordinator = ProtectionCoordinator::make(o);
        h.settlePosture();
        coordinator->setGlobalProtectionMode(row.mode);
        const std::string app = stagedBundleOnDisk();
        const UpdateManifest staged = manifest("1.5.0", 15);
        stage(staged, app);
        if (row.mode != VaultProtectionMode::disabled) holdProcesses({501});
        const AutoUpdateError denied = AutoUpdateError::installationWritePermissionDenied(h.root + "/Applications");
        manager->failAfterPreparation = row.afterPreparation ? std::make_exception_ptr(denied) : nullptr;
        manager->failBeforePreparation = row.afterPreparation ? nullptr : std::make_exception_ptr(denied);
        std::vector<bool> restarting;
        coordinator->isRestartingForVerifiedUpdate.subscribe([&](bool v) { restarting.push_back(v); });
        const int startsBefore = h.monitor->starts;
        const auto resumedBefore = h.interceptor->resumed.size();

        coordinator->installStagedUpdateNow();
        ASSERT_TRUE(runUntil([&] { return coordinator->autoUpdateStatus.get().kind == Case::error; }));

        EXPECT_EQ(coordinator->autoUpdateStatus.get(),
                  AutoUpdateStatus::error(denied.localizedMessage(ResolvedLanguage::english, h.home)));
        EXPECT_EQ(coordinator->lastAutoUpdateError.get(), denied);
        EXPECT_FALSE(coordinator->isRestartingForVerifiedUpdate.get());
        EXPECT_EQ(restarting.size(), row.afterPreparation ? 3u : 2u);
        EXPECT_EQ(h.monitor->starts > startsBefore, row.restored);
        EXPECT_EQ(coordinator->isAutoUpdateTimerArmed(), row.restored);
        // The processes were resumed once, by the preparation's stop.
        if (row.mode != VaultProtectionMode::disabled) {
            EXPECT_EQ(h.interceptor->resumed.size() - resumedBefore, row.afterPreparation ? 1u : 0u);
        }
        // Kept, so the install can be tried again.
        EXPECT_EQ(coordinator->stagedUpdateManifest.get(), staged);
        EXPECT_EQ(coordinator->stagedUpdateAppURL.get(), app);

        manager->failAfterPreparation = nullptr;
        manager->failBeforePreparation = std::make_exception_ptr(std::runtime_error("Read-only file system"));
        coordinator->installStagedUpdateNow();
        ASSERT_TRUE(runUntil([&] { return coordinator->autoUpdateStatus.get().kind == Case::error; }));
        EXPECT_EQ(coordinator->autoUpdateStatus.get(), AutoUpdateStatus::error("Read-only file system"));
        EXPECT_FALSE(coordinator->lastAutoUpdateError.get());
        coordinator->stopMonitoring();
        coordinator.reset();
        h.interceptor->held.clear();
    }
}

TEST_F(AutoUpdateTest, RevealShowsOnlyAStagedBundleStillOnDisk) {
    std::vector<std::string> revealed;
    auto o = options();
    o.revealInFileManager = [&](const std::string& path) { revealed.push_back(path); };
    coordinator = ProtectionCoordinator::make(o);
    h.settlePosture();
    coordinator->revealStagedUpdateInFinder();
    const std::string app = stagedBundleOnDisk();
    stage(manifest("1.5.0", 15), app);
    coordinator->revealStagedUpdateInFinder();
    std::filesystem::remove_all(app);
    coordinator->revealStagedUpdateInFinder();
    EXPECT_EQ(revealed, std::vector<std::string>{app});
    coordinator->openAppManagementPrivacySettings();
}

// The real interceptor behind the signal guard, a real reader frozen by it.
TEST(AutoUpdateEndToEndTest, ThePreparationResumesTheHeldReaderBeforeTheSwapAndAFailureResumesNothingTwice) {
    LiveProtectionHarness live;
    const std::string key = live.secretFile();
    auto manager = std::make_shared<FakeAutoUpdateManager>(live.home.at("updates"));
    auto updateQueue = std::make_shared<DispatchQueue>("test.update");
    auto o = live.options();
    o.autoUpdateManager = manager;
    o.updateQueue = updateQueue;
    // As the application runs: a failed install restarts monitoring.
    o.runningUnderTests = false;
    o.confirmInstallWhilePending = [](const UpdateInstallConfirmation&) { return true; };
    live.coordinator.reset();
    live.coordinator = ProtectionCoordinator::make(o);
    live.settlePosture();

    auto cat = live.startCat(key);
    EXPECT_FALSE(live.source->report(live.inspect(cat.pid()), key, "VNode/libproc"));
    ASSERT_TRUE(test::waitForState(cat.pid(), 'T'));
    live.queue->drain();
    ASSERT_EQ(live.coordinator->pendingHeldEvents.get().size(), 1u);

    const std::string app = live.home.at("updates/session-1/Staged/Quellbarrow.app");
    std::filesystem::create_directories(app + "/Contents");
    live.coordinator->stagedUpdateManifest.set(manifest("1.5.0", 15));
    live.coordinator->stagedUpdateAppURL.set(app);
    std::atomic<char> stateAtSwap = '?';
    manager->afterPreparation = [&] { stateAtSwap = test::waitForState(cat.pid(), 'T', true) ? 'r' : 'T'; };
    manager->failAfterPreparation =
        std::make_exception_ptr(AutoUpdateError::installationWritePermissionDenied(live.home.at("Applications")));

    live.coordinator->installStagedUpdateNow(live.home.at("Applications/Quellbarrow.app"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (live.coordinator->autoUpdateStatus.get().kind != AutoUpdateStatus::Case::error &&
           std::chrono::steady_clock::now() < deadline) {
        live.queue->drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(live.coordinator->autoUpdateStatus.get().kind, AutoUpdateStatus::Case::error);
    EXPECT_EQ(stateAtSwap, 'r');
    EXPECT_TRUE(live.coordinator->pendingHeldEvents.get().empty());
    EXPECT_FALSE(live.coordinator->isRestartingForVerifiedUpdate.get());
    EXPECT_TRUE(live.source->isRunning());
    EXPECT_TRUE(live.coordinator->isAutoUpdateTimerArmed());

    const auto finished = cat.finish();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->second, "KEY\n");
    EXPECT_EQ(live.signalsTo(cat.pid()), (std::vector<test::GuardedSignalSender::Sent>{{cat.pid(), SIGSTOP},
                                                                                        {cat.pid(), SIGCONT}}));
    live.coordinator->stopMonitoring();
}

}  // namespace
}  // namespace qb::testing
