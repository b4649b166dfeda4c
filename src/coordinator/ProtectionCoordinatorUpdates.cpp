// The self-update on the coordinator: the periodic schedule, the single-flight check that
// fetches the manifest and stages a verified bundle, and the install that hands protection
// over to the new copy. The update manager's blocking work runs on the update queue; every
// result goes back to the main queue, which runs them in the order they were posted.
#include <filesystem>

#include "coordinator/ProtectionCoordinator.h"
#include "services/AutoUpdateSecurityPolicy.h"

namespace qb {

namespace {

// Anything at the path counts, a link by its target.
bool bundleExistsAt(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

// schedule

void ProtectionCoordinator::cancelPeriodicUpdateCheck() {
    if (!autoUpdateTimer_) return;
    mainQueue_->cancel(*autoUpdateTimer_);
    autoUpdateTimer_.reset();
}

void ProtectionCoordinator::configurePeriodicAutoUpdateTimer() {
    cancelPeriodicUpdateCheck();
    if (!updatesAvailableForThisBuild()) return;
    if (allowBackgroundUpdateSchedule_ && autoUpdateEnabled.get() && mainQueue_) {
        schedulePeriodicUpdateCheck(firstPeriodicUpdateCheckDelaySeconds);
        return;
    }
    if (!autoUpdateEnabled.get() && !hasStagedVerifiedUpdate()) autoUpdateStatus.set(AutoUpdateStatus::idle());
}

void ProtectionCoordinator::schedulePeriodicUpdateCheck(double delaySeconds) {
    std::weak_ptr<ProtectionCoordinator> weak = weak_from_this();
    autoUpdateTimer_ = mainQueue_->asyncAfter(delaySeconds, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->schedulePeriodicUpdateCheck(AutoUpdateSecurityPolicy::periodicCheckIntervalSeconds);
        if (self->autoUpdateEnabled.get()) self->checkForUpdates();
    });
}

// check

std::pair<std::string, int64_t> ProtectionCoordinator::currentInstalledVersionAndBuild() const {
    return {mainBundle_.shortVersion(), mainBundle_.buildNumber()};
}

bool ProtectionCoordinator::hasStagedVerifiedUpdate() const {
    return stagedUpdateManifest.get() && stagedUpdateAppURL.get() && bundleExistsAt(*stagedUpdateAppURL.get());
}

std::string ProtectionCoordinator::updateManifestFeedURLString() const { return autoUpdateManager_->manifestURL(); }

bool ProtectionCoordinator::updatesAvailableForThisBuild() const { return autoUpdateManager_->canVerifyUpdates(); }

void ProtectionCoordinator::checkForUpdates(bool /*userInitiated*/,
                                            const std::optional<std::string>& currentVersionOverride,
                                            std::optional<int64_t> currentBuildOverride) {
    // Nothing it fetched could verify: no request at all.
    if (!updatesAvailableForThisBuild()) return;
    // A check under a running install could overwrite its status and stage again beneath it.
    if (autoUpdateStatus.get().kind == AutoUpdateStatus::Case::installing) return;
    if (isUpdateCheckInFlight_ || !mainQueue_) return;
    isUpdateCheckInFlight_ = true;
    lastAutoUpdateError.set(std::nullopt);
    autoUpdateStatus.set(AutoUpdateStatus::checking());

    auto [version, build] = currentInstalledVersionAndBuild();
    if (currentVersionOverride) version = *currentVersionOverride;
    if (currentBuildOverride) build = *currentBuildOverride;

    std::weak_ptr<ProtectionCoordinator> weak = weak_from_this();
    // Shared services and copies only: the update queue never holds the coordinator.
    updateQueue_->async([weak, queue = mainQueue_, manager = autoUpdateManager_, version, build] {
        if (weak.expired()) return;
        try {
            ValidatedManifest fetched = manager->fetchLatestManifest(version, build);
            queue->async([weak, fetched = std::move(fetched), version, build] {
                if (auto self = weak.lock()) self->takeInFetchedManifest(fetched, version, build);
            });
        } catch (...) {
            queue->async([weak, failure = std::current_exception()] {
                if (auto self = weak.lock()) self->finishUpdateCheck(failure);
            });
        }
    });
}

bool ProtectionCoordinator::canReuseStagedUpdate(const UpdateManifest& fetched) const {
    const auto& staged = stagedUpdateManifest.get();
    const auto& stagedApp = stagedUpdateAppURL.get();
    return staged && stagedApp && staged->version == fetched.version && staged->buildNumber == fetched.buildNumber &&
           staged->sha256 == fetched.sha256 && bundleExistsAt(*stagedApp);
}

void ProtectionCoordinator::takeInFetchedManifest(const ValidatedManifest& fetched, const std::string& currentVersion,
                                                  int64_t currentBuild) {
    if (!fetched.isNewer) {
        // Files left in the staging folder go with the update manager's own pruning.
        stagedUpdateManifest.set(std::nullopt);
        stagedUpdateAppURL.set(std::nullopt);
        autoUpdateStatus.set(AutoUpdateStatus::upToDate(clock_->now()));
        finishUpdateCheck(nullptr);
        return;
    }
    if (canReuseStagedUpdate(fetched.manifest)) {
        autoUpdateStatus.set(AutoUpdateStatus::readyToInstall(fetched.manifest.version, *stagedUpdateAppURL.get()));
        finishUpdateCheck(nullptr);
        return;
    }
    autoUpdateStatus.set(AutoUpdateStatus::updateAvailable(fetched.manifest.version));

    std::weak_ptr<ProtectionCoordinator> weak = weak_from_this();
    updateQueue_->async([weak, queue = mainQueue_, manager = autoUpdateManager_, manifest = fetched.manifest,
                         currentVersion, currentBuild] {
        if (weak.expired()) return;
        // Each phase is its own main-queue task, so all of them come before the result below.
        const UpdatePhaseHandler onPhaseChange = [weak, queue](const AutoUpdateStatus& phase) {
            queue->async([weak, phase] {
                if (auto self = weak.lock()) self->autoUpdateStatus.set(phase);
            });
        };
        try {
            StagedUpdate staged =
                manager->downloadAndStageVerifiedUpdate(manifest, currentVersion, currentBuild, onPhaseChange);
            queue->async([weak, manifest, app = std::move(staged.stagedAppURL)] {
                if (auto self = weak.lock()) self->takeInStagedUpdate(manifest, app);
            });
        } catch (...) {
            queue->async([weak, failure = std::current_exception()] {
                if (auto self = weak.lock()) self->finishUpdateCheck(failure);
            });
        }
    });
}

void ProtectionCoordinator::takeInStagedUpdate(const UpdateManifest& manifest, const std::string& stagedAppURL) {
    stagedUpdateManifest.set(manifest);
    stagedUpdateAppURL.set(stagedAppURL);
    lastAutoUpdateError.set(std::nullopt);
    autoUpdateStatus.set(AutoUpdateStatus::readyToInstall(manifest.version, stagedAppURL));
    finishUpdateCheck(nullptr);
}

void ProtectionCoordinator::finishUpdateCheck(std::exception_ptr failure) {
    // The staged update, if any, stays as it was.
    if (failure) publishUpdateFailure(failure);
    isUpdateCheckInFlight_ = false;
}

void ProtectionCoordinator::publishUpdateFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const AutoUpdateError& error) {
        lastAutoUpdateError.set(error);
        autoUpdateStatus.set(
            AutoUpdateStatus::error(error.localizedMessage(localization_->resolvedLanguage(), homeDirectory_)));
    } catch (const std::exception& error) {
        lastAutoUpdateError.set(std::nullopt);
        autoUpdateStatus.set(AutoUpdateStatus::error(error.what()));
    } catch (...) {
        lastAutoUpdateError.set(std::nullopt);
        autoUpdateStatus.set(AutoUpdateStatus::error("Unknown error."));
    }
}

// install

UpdateInstallConfirmation ProtectionCoordinator::updateInstallConfirmation(ResolvedLanguage lang,
                                                                           const std::string& version,
                                                                           size_t pendingCount) {
    const std::string n = std::to_string(pendingCount);
    if (lang == ResolvedLanguage::polish) {
        return {.message = "Zainstalować aktualizację v" + version + " i uruchomić ponownie Quellbarrow?",
                .informativeText =
                    "Podczas restartu wznowione zostaną wstrzymane procesy oczekujące na Twoją decyzję (" + n + ").",
                .installButton = "Zainstaluj i uruchom ponownie",
                .cancelButton = "Anuluj"};
    }
    return {.message = "Install Update v" + version + " and Restart Quellbarrow?",
            .informativeText = n + " frozen process" + (pendingCount == 1 ? "" : "es") +
                               " awaiting your verdict will be resumed during restart.",
            .installButton = "Install & Restart",
            .cancelButton = "Cancel"};
}

void ProtectionCoordinator::installStagedUpdateNow(const std::optional<std::string>& targetAppURLOverride,
                                                   RelaunchHandler relaunchHandler,
                                                   std::function<void()> terminationHandler) {
    if (autoUpdateStatus.get().kind == AutoUpdateStatus::Case::installing || !mainQueue_) return;
    if (!hasStagedVerifiedUpdate()) {
        checkForUpdates();
        return;
    }
    const size_t pending = pendingHeldEvents.get().size();
    if (pending > 0 && !runningUnderTests_) {
        // Without a way to ask, held processes are not resumed behind the user's back.
        if (!confirmInstallWhilePending_) return;
        const auto alert = updateInstallConfirmation(localization_->resolvedLanguage(),
                                                     stagedUpdateManifest.get()->version, pending);
        if (!confirmInstallWhilePending_(alert)) return;
        // The alert runs its own event loop: another request may have started an install, or a
        // check may have dropped the staged update, meanwhile.
        if (autoUpdateStatus.get().kind == AutoUpdateStatus::Case::installing || !hasStagedVerifiedUpdate()) return;
    }
    const UpdateManifest manifest = *stagedUpdateManifest.get();
    const std::string stagedApp = *stagedUpdateAppURL.get();
    lastAutoUpdateError.set(std::nullopt);
    autoUpdateStatus.set(AutoUpdateStatus::installing(manifest.version));

    std::weak_ptr<ProtectionCoordinator> weak = weak_from_this();
    mainQueue_->async([weak, stagedApp, manifest, targetAppURLOverride, relaunchHandler = std::move(relaunchHandler),
                       terminationHandler = std::move(terminationHandler)] {
        auto self = weak.lock();
        if (!self) return;
        // Without a bundle (a plain build tree) the executable stands as the target, which the
        // update manager refuses with its path.
        const std::string target = targetAppURLOverride ? *targetAppURLOverride
                                                        : self->mainBundle_.bundlePath.value_or(
                                                              self->mainBundle_.executablePath);
        self->performVerifiedInstall(stagedApp, manifest, target, relaunchHandler, terminationHandler);
    });
}

void ProtectionCoordinator::performVerifiedInstall(const std::string& stagedAppURL, const UpdateManifest& manifest,
                                                   const std::string& targetAppURL, RelaunchHandler relaunchHandler,
                                                   std::function<void()> terminationHandler) {
    const VaultProtectionMode modeBeforeInstall = globalMode.get();
    lastAutoUpdateError.set(std::nullopt);
    autoUpdateStatus.set(AutoUpdateStatus::installing(manifest.version));

    std::weak_ptr<ProtectionCoordinator> weak = weak_from_this();
    // Both run on the main queue, and the install waits for each: for the preparation, until
    // the stop has reported back, so the swap and the relaunch come after the monitor's end.
    AutoUpdateManager::MainThreadStep prepareForRelaunch = [weak](std::function<void()> done) {
        auto self = weak.lock();
        if (!self) return;
        self->isRestartingForVerifiedUpdate.set(true);
        // Resumes every held process and clears the pending alerts.
        self->stopMonitoring(std::move(done));
    };
    std::function<void()> triggerCleanTermination = [weak, terminationHandler = std::move(terminationHandler)] {
        auto self = weak.lock();
        if (!self) return;
        self->isRestartingForVerifiedUpdate.set(true);
        self->stopMonitoring();
        if (terminationHandler)
            terminationHandler();
        else if (self->requestTermination_)
            self->requestTermination_();
    };
    updateQueue_->async([weak, queue = mainQueue_, manager = autoUpdateManager_, stagedAppURL, manifest, targetAppURL,
                         relaunchHandler = std::move(relaunchHandler), prepareForRelaunch = std::move(prepareForRelaunch),
                         triggerCleanTermination = std::move(triggerCleanTermination), modeBeforeInstall] {
        try {
            manager->installVerifiedStagedAppAndRelaunch(stagedAppURL, manifest, targetAppURL, *queue,
                                                         prepareForRelaunch, relaunchHandler, triggerCleanTermination);
        } catch (...) {
            queue->async([weak, modeBeforeInstall, failure = std::current_exception()] {
                if (auto self = weak.lock()) self->recoverFromFailedInstall(modeBeforeInstall, failure);
            });
        }
    });
}

void ProtectionCoordinator::recoverFromFailedInstall(VaultProtectionMode modeBeforeInstall,
                                                     std::exception_ptr failure) {
    isRestartingForVerifiedUpdate.set(false);
    // Whether or not the failure came after monitoring was stopped: starting begins afresh.
    if (modeBeforeInstall != VaultProtectionMode::disabled && allowBackgroundUpdateSchedule_) {
        startMonitoring();
        configurePeriodicAutoUpdateTimer();
    }
    // The staged update stays, so the install can be tried again.
    publishUpdateFailure(failure);
}

// helpers for the recovery banners

void ProtectionCoordinator::revealStagedUpdateInFinder() {
    const auto& stagedApp = stagedUpdateAppURL.get();
    if (!stagedApp || !bundleExistsAt(*stagedApp) || !revealInFileManager_) return;
    revealInFileManager_(*stagedApp);
}

}  // namespace qb
