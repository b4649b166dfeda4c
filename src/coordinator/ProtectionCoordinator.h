#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coordinator/ConfigurationStore.h"
#include "coordinator/ControlCenterTab.h"
#include "coordinator/IngestBatch.h"
#include "coordinator/ReportIntake.h"
#include "coordinator/SynchronizedSnapshotBox.h"
#include "engine/EndpointSecurityStatus.h"
#include "engine/FileAccessMonitoring.h"
#include "engine/PolicyEngine.h"
#include "engine/ProcessInterception.h"
#include "models/AccessEvent.h"
#include "models/AccessEventList.h"
#include "models/AppIdentityReport.h"
#include "models/Localization.h"
#include "models/ProtectedVault.h"
#include "models/TrustRule.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/MainBundle.h"
#include "platform/KeeperSupervisor.h"
#include "platform/MainQueue.h"
#include "platform/SessionEvents.h"
#include "platform/SignalSender.h"
#include "platform/SpawnedProcess.h"
#include "services/CredentialHardener.h"
#include "services/AutoStartManager.h"
#include "services/AutoUpdateError.h"
#include "services/AutoUpdateManager.h"
#include "services/AutoUpdateStatus.h"
#include "services/UpdateManifest.h"

namespace qb {

// The alert that asks before an install resumes the processes waiting for a verdict.
struct UpdateInstallConfirmation {
    std::string message;
    std::string informativeText;
    std::string installButton;  // the first button: install
    std::string cancelButton;

    friend bool operator==(const UpdateInstallConfirmation&, const UpdateInstallConfirmation&) = default;
};

// What the coordinator is built from.
struct CoordinatorOptions {
    std::string homeDirectory;
    // Folder of "config.json"; absent: "Quellbarrow" in the user's application-data folder.
    std::optional<std::string> storageDirectory;
    std::shared_ptr<FileAccessMonitoring> monitor;
    std::shared_ptr<ProcessInterception> interceptor;
    // The keeper of our holds, whose state the coordinator publishes; absent: none is watched
    // and holdKeeperRuns stays true.
    std::shared_ptr<KeeperSupervisor> keeper;
    // Absent: an engine of its own (the engine keeps no state).
    std::shared_ptr<const PolicyEngine> policyEngine;
    std::shared_ptr<MainQueue> mainQueue;
    // Absent: the system clock.
    std::shared_ptr<Clock> clock;
    // Absent: no wake or activation observers.
    std::shared_ptr<SessionEvents> sessionEvents;
    // Absent: the process's shared manager.
    std::shared_ptr<LocalizationManager> localization;
    // Absent: the system's preferred-language list.
    std::optional<std::vector<std::string>> preferredLanguages;
    // Absent: a hardener over the shared code-signature inspector.
    std::shared_ptr<CredentialHardener> hardener;
    // Required, with no default: the self-test signals its readers only through it, and starts
    // none without it.
    std::shared_ptr<SignalSender> signalSender;
    // $XDG_CONFIG_HOME, or empty for ~/.config: where the persistence watch finds the user's
    // autostart folder.
    std::string configHome;
    // The system's autostart and systemd user-unit folders for the persistence watch.
    std::string systemAutostartDirectory = std::string(CredentialHardener::systemAutostartDirectory);
    std::string systemSystemdUnitDirectory = std::string(CredentialHardener::systemSystemdUnitDirectory);
    // The Yama ptrace scope the credential audit reports.
    std::string ptraceScopeFile = std::string(CredentialHardener::ptraceScopePath);
    // The serial utility queue the posture scans run on; absent: one of its own.
    std::shared_ptr<DispatchQueue> postureQueue;
    // Absent: one over `configHome`, so the login item lies in the folder the persistence watch
    // scans. One given here must have been built with the same configHome.
    std::shared_ptr<AutoStartManager> autoStartManager;
    // The executable the login item names; absent: the running program's. Tests set it, so the
    // test binary is never registered.
    std::optional<std::string> executablePath;
    // Absent: one with its own defaults.
    std::shared_ptr<AutoUpdateManager> autoUpdateManager;
    // The serial queue the update fetch, staging and install run on; absent: one of its own.
    std::shared_ptr<DispatchQueue> updateQueue;
    // The installed bundle: its version and build for the check, its folder for the install.
    // Absent: the running program's.
    std::optional<MainBundle> mainBundle;
    // Shows the alert (warning style, application-modal) and returns true for the first button.
    // Absent (a headless run): no install starts while held processes wait for a verdict.
    std::function<bool(const UpdateInstallConfirmation&)> confirmInstallWhilePending;
    // The application's one quit path, called once an update has been installed.
    std::function<void()> requestTermination;
    // Shows the file selected in the file manager.
    std::function<void(const std::string& path)> revealInFileManager;
    // While a stream of reports goes on, those that raise no alert are taken in once per this many
    // seconds instead of at every turn of the main queue (ReportIntake); 0 takes them in at once.
    double routineReportWindowSeconds = 0;
    // Start monitoring at once and allow the background timers.
    bool autoStartMonitoring = false;
    // Set only by tests: the coordinator then arms no background timer and no probe.
    bool runningUnderTests = false;
};

struct QuitConfirmationDetails {
    std::string title;
    std::string message;

    friend bool operator==(const QuitConfirmationDetails&, const QuitConfirmationDetails&) = default;
};

// The application's protection state and the operations every view calls. All of it belongs to
// the main thread; engine threads reach it only through the snapshot box and main-queue tasks.
class ProtectionCoordinator : public std::enable_shared_from_this<ProtectionCoordinator> {
public:
    static constexpr int maxAccessLogRetentionDays = 3;
    static constexpr double maxAccessLogAgeSeconds = 259200;
    static constexpr int64_t defaultMaxAccessLogEvents = 500;
    static constexpr std::array<int64_t, 4> supportedMaxAccessLogEventLimits{200, 500, 1000, 2000};
    static constexpr int64_t minimumAccessLogEvents = 10;
    static constexpr double logMaintenanceIntervalSeconds = 1800;
    static constexpr double startupFullDiskAccessProbeDelaySeconds = 2.5;
    // An allowed event repeating one of this many newest entries within the window is dropped.
    static constexpr size_t allowedDuplicateLookback = 16;
    static constexpr double allowedDuplicateWindowSeconds = 3;
    // The monitor's status is copied this long after a start, once its queue has set it.
    static constexpr double monitorStatusCopyDelaySeconds = 0.35;
    // The kernel gate's counters are read this often while kernel authorization is active.
    static constexpr double kernelCountersRefreshIntervalSeconds = 1;
    // A one-time rule bound to a frozen process goes this long after the allow when it has exited.
    static constexpr double allowOnceExitCheckDelaySeconds = 1.5;
    // An allowed self-test reader is asked to end this long after it was let go.
    static constexpr double selfTestTerminationDelaySeconds = 0.25;
    // Self-test readers that ended are reaped this often while any is left.
    static constexpr double selfTestReapIntervalSeconds = 1;
    static constexpr const char* selfTestReaderExecutable = "/usr/bin/tail";
    // The first periodic update check comes this long after the timer is armed.
    static constexpr double firstPeriodicUpdateCheckDelaySeconds = 15;

    // Replaces the relaunch of the installed copy; may be called from any thread.
    using RelaunchHandler = std::function<void(const std::string& installedAppPath)>;

    // Builds the coordinator and runs its start-up sequence. Cannot fail.
    static std::shared_ptr<ProtectionCoordinator> make(CoordinatorOptions options);
    // Releasing the coordinator stops nothing; its timers and observers then do nothing.
    ~ProtectionCoordinator();

    ProtectionCoordinator(const ProtectionCoordinator&) = delete;
    ProtectionCoordinator& operator=(const ProtectionCoordinator&) = delete;

    // Published state. Every set() runs the property's on-change action, also for an equal value.
    Published<ControlCenterTab> selectedTab;
    Published<std::optional<Uuid>> focusedEventID;
    Published<VaultProtectionMode> globalMode;                 // sync snapshot, save
    Published<std::vector<ProtectedVault>> vaults;             // sync snapshot, save
    Published<std::vector<TrustRule>> trustRules;              // sync snapshot, save
    Published<bool> confirmBeforeQuit;                         // save
    Published<bool> autoUpdateEnabled;                         // save, re-arm update timer
    Published<AppLanguage> appLanguage;                        // apply language, save
    Published<int64_t> maxAccessLogEvents;                     // floor 10, prune, save
    Published<AutoUpdateStatus> autoUpdateStatus;
    // The last failure of a check or an install, when it was an update error.
    Published<std::optional<AutoUpdateError>> lastAutoUpdateError;
    // The update that is staged and verified, and its bundle's path.
    Published<std::optional<UpdateManifest>> stagedUpdateManifest;
    Published<std::optional<std::string>> stagedUpdateAppURL;
    Published<bool> isRestartingForVerifiedUpdate;
    Published<bool> launchAtLoginEnabled;
    Published<std::string> launchAtLoginStatusNote;
    // Both share their events: an entry of the pending list is the log's own.
    Published<AccessEventList> accessLog;                      // newest first
    Published<AccessEventList> pendingHeldEvents;              // newest first
    Published<std::vector<AppIdentityReport>> identityReports;
    Published<std::vector<CredentialAuditItem>> credentialAuditItems;
    Published<std::vector<PersistenceWatchEntry>> persistenceEntries;
    Published<EndpointSecurityStatus> endpointSecurityStatus;
    // The kernel gate's answer counters: read from the monitor every second while kernel
    // authorization is active and set only when they changed; all zero otherwise.
    Published<EndpointSecurityBridge::Counters> kernelAuthorizationCounters;
    Published<bool> hasFullDiskAccess;
    // Whether a keeper runs that would continue our holds should we end; without one nothing is held.
    Published<bool> holdKeeperRuns;
    Published<bool> isCanaryDeployed;
    Published<std::optional<std::string>> lastHighlightedVaultID;

    // Called on the main thread for every held or stopped event taken in.
    std::function<void(const AccessEvent&)> onCriticalAlert;

    const std::string& homeDirectory() const { return homeDirectory_; }
    const std::string& storageDirectory() const { return store_.directory(); }
    const std::shared_ptr<SynchronizedSnapshotBox>& snapshotBox() const { return snapshotBox_; }
    const std::shared_ptr<AutoStartManager>& autoStartManager() const { return autoStartManager_; }
    const AutoUpdateManager& autoUpdateManager() const { return *autoUpdateManager_; }
    bool allowBackgroundUpdateSchedule() const { return allowBackgroundUpdateSchedule_; }
    const CredentialHardener& hardener() const { return *hardener_; }
    const std::map<std::string, std::string>& persistenceBaselineHashes() const { return persistenceBaselineHashes_; }
    // The caller saves when it wants the new baseline kept.
    void setPersistenceBaselineHashes(std::map<std::string, std::string> hashes);

    // Snapshot box.
    void syncSnapshot();

    // Event intake and pending alerts.
    void ingestDetectedEvent(const AccessEvent& event, const std::optional<Uuid>& matchedRuleID);
    // Settles an event and every still-held entry of its process with a verdict and note.
    void updateEventState(const Uuid& eventID, int32_t pid, AccessVerdict newVerdict, const std::string& note);
    void dismissPendingAlert(const AccessEvent& event);
    void focusEventInAccessLog(const Uuid& eventID);

    // Verdicts. SIGCONT and SIGKILL reach only the very process an event names, never whatever
    // process holds its pid by now.
    void allowEvent(const AccessEvent& event, RuleDuration duration, bool applyToAllVaults);
    void denyAndKillEvent(const AccessEvent& event, bool createPermanentBlockRule);

    // Monitoring as a whole. A stop returns at once: the monitor stops on its own queue, every
    // held process goes, and then, on the main queue, the pending alerts and held flags are
    // cleared and `stopped` runs (once every stop under way has reported). A start asked for
    // meanwhile runs on the monitor's queue after the stop.
    void startMonitoring();
    void stopMonitoring(std::function<void()> stopped = {});
    bool isStoppingMonitoring() const { return stopsUnderWay_ > 0; }
    // For a quit whose stop never reported back: every held process goes now, on this thread.
    void releaseHeldProcessesNow();

    // Configuration file.
    void loadConfigurationIfPresent();
    void persistConfiguration();
    const ConfigurationStore& configurationStore() const { return store_; }

    // Modes, vaults and rules.
    void setGlobalProtectionMode(VaultProtectionMode mode);
    void setVaultMode(const std::string& vaultID, VaultProtectionMode mode);
    void addCustomVault(const std::string& name, const std::string& path,
                        const std::vector<std::string>& allowedExecutables);
    void removeCustomVault(const std::string& id);
    void removeTrustRule(const Uuid& id);
    void purgeExpiredRules();

    // Log retention and maintenance.
    void pruneAccessLog(Date now);
    void clearAccessLog();
    void configureLogRetentionMaintenance();
    bool isLogMaintenanceArmed() const { return logRetentionTimer_.has_value(); }
    bool hasWakeObserver() const { return wakeObserver_.has_value(); }
    bool hasAppActiveObserver() const { return appActiveObserver_.has_value(); }

    // Security posture and the canary. The refresh returns at once: the scans run on the
    // posture queue and their results are published on the main queue, unless the coordinator
    // is gone by then.
    void refreshSecurityPosture();
    void setCanaryTrapEnabled(bool enabled);
    // The current entries become the whole baseline, which is saved; the entries are scanned again.
    void acknowledgePersistenceChanges();
    // Returns how many modes were changed; the audit is published again.
    int hardenAllShellCredentials();
    void toggleImmutableLock(const CredentialAuditItem& item);

    // The live self-test: a harmless reader of the canary decoy, our own child, which the whole
    // alert flow then handles. Clean-up kills the readers still running and forgets them all.
    void runLiveProtectionSelfTest();
    void cleanupSelfTestProcesses();
    // The readers by pid, until a verdict on them or the clean-up.
    const std::map<int32_t, std::shared_ptr<SpawnedProcess>>& selfTestProcesses() const { return selfTestProcesses_; }
    // Access-log export: the whole log as pretty JSON, secrets on command lines masked. Nothing
    // when it cannot be encoded.
    std::optional<std::string> exportAccessLogJSON() const;
    // A copy of the event with its actor's arguments masked; nothing else changes.
    static AccessEvent redactExportedEventSecrets(const AccessEvent& event);

    // Start at login. The login item's hash is kept in the persistence baseline, so a change of
    // this setting never raises a persistence alarm of its own.
    void setLaunchAtLoginEnabled(bool enabled, const std::optional<std::string>& executablePathOverride = std::nullopt);

    // The self-update. A check and an install return at once: the network and file work runs
    // on the update queue, and every phase and result is published on the main queue, in order,
    // unless the coordinator is gone by then. One check runs at a time; none starts while an
    // update is being installed.
    void checkForUpdates(bool userInitiated = false, const std::optional<std::string>& currentVersionOverride = std::nullopt,
                         std::optional<int64_t> currentBuildOverride = std::nullopt);
    // A staged manifest and bundle path are known, and the bundle is still on disk.
    bool hasStagedVerifiedUpdate() const;
    // False for a build without the publisher's key: it never asks for an update, and the views
    // show the update setting off and disabled.
    bool updatesAvailableForThisBuild() const;
    std::string updateManifestFeedURLString() const;
    bool isUpdateCheckInFlight() const { return isUpdateCheckInFlight_; }
    bool isAutoUpdateTimerArmed() const { return autoUpdateTimer_.has_value(); }
    // Installs the staged update in place of the target (default: the running bundle). With
    // held processes waiting it asks first; a missing staged bundle starts a check instead.
    void installStagedUpdateNow(const std::optional<std::string>& targetAppURLOverride = std::nullopt,
                                RelaunchHandler relaunchHandler = {}, std::function<void()> terminationHandler = {});
    // The alert's texts for `pendingCount` waiting processes.
    static UpdateInstallConfirmation updateInstallConfirmation(ResolvedLanguage lang, const std::string& version,
                                                               size_t pendingCount);
    void revealStagedUpdateInFinder();
    // This system has no App Management privacy pane: nothing to open.
    void openAppManagementPrivacySettings() {}

    // Status counters and the quit confirmation.
    int activeProtectedVaultCount() const;
    int installedVaultCount() const;
    int threatsBlockedTodayCount() const;
    int hijackedAppsCount() const;
    int insecureCredentialsCount() const;
    QuitConfirmationDetails quitConfirmationDetails(ResolvedLanguage lang) const;

private:
    explicit ProtectionCoordinator(CoordinatorOptions options);
    void runStartupSequence();
    // Publishes the keeper's state as it changes.
    void followKeeper();

    std::vector<std::string> preferredLanguages() const;
    void applyLanguageChange();
    void applyLogLimitChange();
    void tellMonitorAboutVaults();
    void runLogMaintenance();
    void scheduleLogMaintenanceFire();
    void probeFullDiskAccess();
    // Against the log and pending list as they stand with the batch's events.
    bool isDuplicate(const AccessEvent& event, const IngestBatch& batch) const;
    // One event of a batch: its rule use, its duplicate test, the log, and for a threat the
    // highlight, the pending list and the alert to come. True when it was logged.
    bool ingestIntoBatch(IngestBatch& batch, AccessEventList::Shared event, const std::optional<Uuid>& matchedRuleID);
    // The log, the highlight and the pending list, each published once; then the alerts in order.
    void publishBatch(IngestBatch& batch);
    // Applies the age and count bounds in place; true when an event was dropped.
    bool pruneLog(AccessEventList& log, Date now) const;

    // The three callbacks handed to the monitor. They hold the snapshot box, the engine and the
    // interceptor, never the coordinator's fields.
    FileAccessMonitoring::DetectionHandler makeDetectionCallback();
    FileAccessMonitoring::FreezePredicate makePreExecFreezeCallback();
    FileAccessMonitoring::UnidentifiedOpenRule makeUnidentifiedOpenRule();
    // What became of a hold without a verdict. Stopped again after another process continued
    // it: its pending event is reported anew, "resumed by another process" in the reason.
    // Killed because it was continued again, or ended while held: every entry of that hold is
    // settled, no longer held.
    void takeInHoldChange(int32_t pid, const ProcessStartTime& start, ProcessInterception::HoldChange change);
    // The reports the intake gathered, in order: the events between two hold changes as one batch.
    void takeInReports(std::vector<ReportIntake::Report> reports);
    // The detection handler's events, taken in as one batch; their events are moved out.
    void takeInReportedEvents(const std::vector<ReportIntake::DetectedEvent*>& reports);
    const std::shared_ptr<ReportIntake>& reportIntake();
    // The interceptor still holds the process this event was reported for.
    bool holdsProcessOf(const AccessEvent& event) const;
    // A read the access-time sentinel saw of a file it judged a threat: logged, never held, but
    // alerted as a threat is.
    static bool isSentinelAlert(const AccessEvent& event);
    // Held and stopped events and sentinel alerts: they highlight their vault and call onCriticalAlert.
    static bool raisesAlert(const AccessEvent& event);
    // Settles the event, and with a pid every pending or still-held entry of that process.
    void settleEvents(const Uuid& eventID, std::optional<int32_t> pid, AccessVerdict newVerdict,
                      const std::string& note);
    void scheduleAllowOnceExitCheck(const Uuid& ruleID, int32_t pid, ProcessStartTime start);
    void cancelLogMaintenance();
    // Follows the kernel gate's status: reads the counters at once and then every second while it
    // is active; otherwise stops reading and publishes zeros.
    void followKernelAuthorizationCounters();
    // Copies the monitor's status on the main queue whenever the monitor publishes a new one.
    void observeMonitorStatus();
    void refreshKernelAuthorizationCounters();
    void scheduleKernelCountersRefresh();
    // A stop's end, once the monitor has stopped and the held processes were let go.
    void finishStopOnMain();

    // What one posture refresh found, handed from the posture queue to the main queue.
    struct PostureScan {
        bool fullDiskAccess = false;
        std::vector<AppIdentityReport> identities;
        std::vector<CredentialAuditItem> audit;
        std::vector<PersistenceWatchEntry> persistence;
    };
    void publishSecurityPosture(PostureScan scan);
    // Derives the canary flag from the disk and restores a missing canary vault.
    void syncCanaryState();
    std::vector<PersistenceWatchEntry> scanPersistence() const;
    // A verdict's end of a self-test reader: forgotten, and after an allow asked to terminate.
    void forgetSelfTestReader(int32_t pid, bool terminateLater);
    void scheduleSelfTestReap();
    // Every reader, forgotten; and their end: killed and reaped.
    std::vector<std::shared_ptr<SpawnedProcess>> takeSelfTestReaders();
    void endSelfTestReaders(const std::vector<std::shared_ptr<SpawnedProcess>>& readers);
    // Reaps the readers that ended; true while any is left unreaped.
    bool reapEndedSelfTestReaders();

    // The update schedule, check and install.
    void configurePeriodicAutoUpdateTimer();
    void schedulePeriodicUpdateCheck(double delaySeconds);
    void cancelPeriodicUpdateCheck();
    std::pair<std::string, int64_t> currentInstalledVersionAndBuild() const;
    void takeInFetchedManifest(const ValidatedManifest& fetched, const std::string& currentVersion,
                               int64_t currentBuild);
    bool canReuseStagedUpdate(const UpdateManifest& fetched) const;
    void takeInStagedUpdate(const UpdateManifest& manifest, const std::string& stagedAppURL);
    void finishUpdateCheck(std::exception_ptr failure);
    // Publishes a failed check or install: an update error's message in the active language,
    // any other error's own text.
    void publishUpdateFailure(std::exception_ptr failure);
    void performVerifiedInstall(const std::string& stagedAppURL, const UpdateManifest& manifest,
                                const std::string& targetAppURL, RelaunchHandler relaunchHandler,
                                std::function<void()> terminationHandler);
    void recoverFromFailedInstall(VaultProtectionMode modeBeforeInstall, std::exception_ptr failure);

    // Re-reads the login item's state and re-words its note in the active language.
    void syncLaunchAtLoginState();
    // Start-up: a login item rewritten for a moved executable keeps its place in the baseline.
    void rebaselineMovedLoginItem();
    // The options' executable path, else the main bundle's.
    std::optional<std::string> ownExecutablePath() const;

    const std::string homeDirectory_;
    ConfigurationStore store_;
    std::shared_ptr<FileAccessMonitoring> monitor_;
    std::shared_ptr<ProcessInterception> interceptor_;
    std::shared_ptr<KeeperSupervisor> keeper_;
    std::shared_ptr<const PolicyEngine> policyEngine_;
    std::shared_ptr<MainQueue> mainQueue_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<SessionEvents> sessionEvents_;
    std::shared_ptr<LocalizationManager> localization_;
    std::optional<std::vector<std::string>> preferredLanguagesOverride_;
    std::shared_ptr<CredentialHardener> hardener_;
    std::shared_ptr<SignalSender> signalSender_;
    const std::string configHome_;
    const std::string systemAutostartDirectory_;
    const std::string systemSystemdUnitDirectory_;
    const std::string ptraceScopeFile_;
    std::shared_ptr<DispatchQueue> postureQueue_;
    std::shared_ptr<AutoStartManager> autoStartManager_;
    std::optional<std::string> executablePathOverride_;
    std::shared_ptr<AutoUpdateManager> autoUpdateManager_;
    std::shared_ptr<DispatchQueue> updateQueue_;
    const MainBundle mainBundle_;
    std::function<bool(const UpdateInstallConfirmation&)> confirmInstallWhilePending_;
    std::function<void()> requestTermination_;
    std::function<void(const std::string&)> revealInFileManager_;
    const double routineReportWindowSeconds_;
    const bool autoStartMonitoring_;
    const bool runningUnderTests_;
    const bool allowBackgroundUpdateSchedule_;

    std::shared_ptr<SynchronizedSnapshotBox> snapshotBox_;
    std::map<std::string, std::string> persistenceBaselineHashes_;
    std::optional<MainQueue::TimerId> logRetentionTimer_;
    std::optional<SessionEvents::ObserverId> wakeObserver_;
    std::optional<SessionEvents::ObserverId> appActiveObserver_;
    // Per logged event: the start time of the process the interceptor held for it. A verdict
    // signals a process only when the interceptor still holds that very process.
    std::map<Uuid, ProcessStartTime> heldProcessStarts_;
    // Where the engine's events and hold changes wait for the main queue; made on first use.
    std::shared_ptr<ReportIntake> intake_;
    // While the file is applied, saves wait for the one write that ends the load.
    bool loadingConfiguration_ = false;
    std::map<int32_t, std::shared_ptr<SpawnedProcess>> selfTestProcesses_;
    // Readers a verdict forgot that may not have ended yet: reaped once they have.
    std::vector<std::shared_ptr<SpawnedProcess>> retiredSelfTestReaders_;
    std::optional<MainQueue::TimerId> selfTestReapTimer_;
    std::optional<MainQueue::TimerId> kernelCountersTimer_;
    // Stops that have not reported back yet, and what runs once the last one has.
    int stopsUnderWay_ = 0;
    std::vector<std::function<void()>> stopReports_;
    // The self-test readers of stops under way, ended once the monitor has stopped.
    std::vector<std::shared_ptr<SpawnedProcess>> stoppingSelfTestReaders_;
    std::optional<MainQueue::TimerId> autoUpdateTimer_;
    bool isUpdateCheckInFlight_ = false;
};

}  // namespace qb
