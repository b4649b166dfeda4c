/*
 * Holds the observable protection state and keeps the policy snapshot, the monitor and the
 * configuration file in step with it. Detected events pass through an IngestBatch, are published
 * to the log and the pending list, and then reach the alert callback; settling an event later
 * records its verdict in the log. Changes to modes, vaults and rules go through properties whose
 * change actions renew the snapshot and save the file. Objects come from make(), which runs the
 * startup sequence once a shared pointer owns the coordinator, because timers and observers hold
 * weak pointers to it. Startup loads the saved configuration before the steps that read it.
 */
#include "coordinator/ProtectionCoordinator.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>

#include "engine/FileAccessMonitor.h"
#include "models/Unicode.h"
#include "models/VaultCatalog.h"
#include "platform/UserDirectories.h"

namespace qb {

namespace {

std::string defaultStorageDirectory() { return UserDirectories::applicationSupportDirectory() + "/Quellbarrow"; }

std::shared_ptr<Clock> systemClock() {
    // The shared system clock lives for the whole process; the pointer does not own it.
    return std::shared_ptr<Clock>(std::shared_ptr<Clock>{}, &SystemClock::shared());
}

std::shared_ptr<CredentialHardener> defaultHardener() {
    return std::make_shared<CredentialHardener>(CodeSignatureInspector::shared());
}

// Uses the aliasing constructor with an empty owner, as systemClock does: the pointer is not null,
// yet releasing it deletes nothing.
std::shared_ptr<LocalizationManager> sharedLocalization() {
    return std::shared_ptr<LocalizationManager>(std::shared_ptr<LocalizationManager>{}, &LocalizationManager::shared());
}

// Saving, loading and purging share this test, so they agree on which rules still count. The
// expiry moment itself is already too late: a rule with expiresAt equal to now is not live. A rule
// with neither limit stays live.
bool isLive(const TrustRule& rule, Date now) {
    if (rule.remainingUses && *rule.remainingUses < 1) return false;
    if (rule.expiresAt && !(*rule.expiresAt > now)) return false;
    return true;
}

// Compares the pid alone, and the system reuses pids. Where that matters for held events,
// isDuplicate compares process start times as well.
bool sameProcessAndVault(const AccessEvent& a, const AccessEvent& b) {
    return a.actor.pid == b.actor.pid && a.vaultID == b.vaultID;
}

// Trims spaces and tabs only; other white space is part of the name.
std::string trimmedSpacesAndTabs(const std::string& text) {
    // For example, "\t my tool " becomes "my tool", with the inner space kept. Text of nothing but
    // blanks comes back empty, which addCustomVault then skips.
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Compares calendar days in the local time zone, not a span of 24 hours: 23:59 and 00:01 are two
// minutes apart but on different days. The year is part of the test because tm_yday starts again
// each January.
bool isSameLocalDay(Date a, Date b) {
    const time_t ta = static_cast<time_t>(std::floor(a.unixSeconds()));
    const time_t tb = static_cast<time_t>(std::floor(b.unixSeconds()));
    struct tm da {}, db {};
    localtime_r(&ta, &da);
    localtime_r(&tb, &db);
    return da.tm_year == db.tm_year && da.tm_yday == db.tm_yday;
}

}  // namespace

// Members are initialized in the order the class declares them, not in the order of this list. So
// configHome_ has to be declared before autoStartManager_, and vaults and homeDirectory_ before
// snapshotBox_, because the later ones read the earlier ones. The options are moved from along the
// way, so code after this point has to read the members instead.
ProtectionCoordinator::ProtectionCoordinator(CoordinatorOptions options)
    : selectedTab(ControlCenterTab::accessLog),
      focusedEventID(std::nullopt),
      globalMode(VaultProtectionMode::armedHold),
      vaults(VaultCatalog::defaultVaults()),
      confirmBeforeQuit(true),
      autoUpdateEnabled(true),
      appLanguage(AppLanguage::system),
      maxAccessLogEvents(defaultMaxAccessLogEvents),
      autoUpdateStatus(AutoUpdateStatus::idle()),
      lastAutoUpdateError(std::nullopt),
      stagedUpdateManifest(std::nullopt),
      stagedUpdateAppURL(std::nullopt),
      isRestartingForVerifiedUpdate(false),
      launchAtLoginEnabled(false),
      launchAtLoginStatusNote(std::string()),
      endpointSecurityStatus(EndpointSecurityStatus::disabled()),
      kernelAuthorizationCounters(EndpointSecurityBridge::Counters{}),
      hasFullDiskAccess(false),
      holdKeeperRuns(true),
      isCanaryDeployed(false),
      lastHighlightedVaultID(std::nullopt),
      homeDirectory_(std::move(options.homeDirectory)),
      store_(options.storageDirectory ? std::move(*options.storageDirectory) : defaultStorageDirectory()),
      monitor_(std::move(options.monitor)),
      interceptor_(std::move(options.interceptor)),
      keeper_(std::move(options.keeper)),
      policyEngine_(options.policyEngine ? std::move(options.policyEngine) : std::make_shared<const PolicyEngine>()),
      mainQueue_(std::move(options.mainQueue)),
      clock_(options.clock ? std::move(options.clock) : systemClock()),
      sessionEvents_(std::move(options.sessionEvents)),
      localization_(options.localization ? std::move(options.localization) : sharedLocalization()),
      preferredLanguagesOverride_(std::move(options.preferredLanguages)),
      hardener_(options.hardener ? std::move(options.hardener) : defaultHardener()),
      signalSender_(std::move(options.signalSender)),
      configHome_(std::move(options.configHome)),
      systemAutostartDirectory_(std::move(options.systemAutostartDirectory)),
      systemSystemdUnitDirectory_(std::move(options.systemSystemdUnitDirectory)),
      ptraceScopeFile_(std::move(options.ptraceScopeFile)),
      postureQueue_(options.postureQueue ? std::move(options.postureQueue)
                                         : std::make_shared<DispatchQueue>("pro.quellbarrow.posture",
                                                                           DispatchQueue::QualityOfService::utility)),
      autoStartManager_(options.autoStartManager ? std::move(options.autoStartManager)
                                                 : std::make_shared<AutoStartManager>(configHome_)),
      executablePathOverride_(std::move(options.executablePath)),
      autoUpdateManager_(options.autoUpdateManager ? std::move(options.autoUpdateManager)
                                                   : std::make_shared<AutoUpdateManager>()),
      updateQueue_(options.updateQueue ? std::move(options.updateQueue)
                                       : std::make_shared<DispatchQueue>("pro.quellbarrow.update",
                                                                         DispatchQueue::QualityOfService::utility)),
      mainBundle_(options.mainBundle ? std::move(*options.mainBundle) : MainBundle::current()),
      confirmInstallWhilePending_(std::move(options.confirmInstallWhilePending)),
      requestTermination_(std::move(options.requestTermination)),
      revealInFileManager_(std::move(options.revealInFileManager)),
      routineReportWindowSeconds_(options.routineReportWindowSeconds),
      autoStartMonitoring_(options.autoStartMonitoring),
      runningUnderTests_(options.runningUnderTests),
      allowBackgroundUpdateSchedule_(options.autoStartMonitoring && !options.runningUnderTests),
      snapshotBox_(std::make_shared<SynchronizedSnapshotBox>(
          PolicySnapshot{vaults.get(), {}, VaultProtectionMode::armedHold, homeDirectory_})) {
    // Actions are attached after every default is in place, so the defaults save nothing.
    globalMode.setOnChange([this] {
        // The new policy is in the snapshot before the file is written, so it does not wait for
        // the disk and holds even when the save fails.
        syncSnapshot();
        persistConfiguration();
    });
    vaults.setOnChange([this] {
        syncSnapshot();
        persistConfiguration();
    });
    trustRules.setOnChange([this] {
        syncSnapshot();
        persistConfiguration();
    });
    // This preference is not part of the policy snapshot, so saving it is enough.
    confirmBeforeQuit.setOnChange([this] { persistConfiguration(); });
    autoUpdateEnabled.setOnChange([this] {
        persistConfiguration();
        configurePeriodicAutoUpdateTimer();
    });
    // This action and the next do their own saving, after the follow-up work that a new language
    // or limit needs.
    appLanguage.setOnChange([this] { applyLanguageChange(); });
    maxAccessLogEvents.setOnChange([this] { applyLogLimitChange(); });
    endpointSecurityStatus.setOnChange([this] { followKernelAuthorizationCounters(); });
}

ProtectionCoordinator::~ProtectionCoordinator() {
    // Detached before the members are destroyed, so a monitor that lives on keeps no observer tied
    // to this coordinator.
    if (monitor_) monitor_->setStatusObserver(nullptr);
    // The update queue is joined next: an install must not be waiting for this thread then.
    if (autoUpdateManager_) autoUpdateManager_->abandonMainThreadWaits();
}

// Construction takes two steps because weak_from_this gives an empty pointer until a shared
// pointer owns the object. Called from the constructor, followKeeper and the timers would capture
// that empty pointer and their callbacks would do nothing.
std::shared_ptr<ProtectionCoordinator> ProtectionCoordinator::make(CoordinatorOptions options) {
    std::shared_ptr<ProtectionCoordinator> coordinator(new ProtectionCoordinator(std::move(options)));
    coordinator->followKeeper();
    coordinator->runStartupSequence();
    return coordinator;
}

void ProtectionCoordinator::followKeeper() {
    if (!keeper_ || !mainQueue_) return;
    std::weak_ptr<ProtectionCoordinator> weak = weak_from_this();
    // The state change is handed to the main queue, where the property is set. The queue is
    // captured by itself, so the observer can use it without touching the coordinator, and the
    // weak pointer lets a report that arrives after destruction fall away.
    keeper_->setStateObserver([queue = mainQueue_, weak](bool runs) {
        queue->async([weak, runs] {
            auto self = weak.lock();
            // A report that changes nothing is not published again.
            if (self && self->holdKeeperRuns.get() != runs) self->holdKeeperRuns.set(runs);
        });
    });
}

// The order matters. Loading comes first, so the later steps see the saved values. The snapshot is
// written and the status observer attached before monitoring starts, so the first detections meet
// the saved policy and the first status changes are seen.
void ProtectionCoordinator::runStartupSequence() {
    loadConfigurationIfPresent();
    // Needed even though a language change does the same: when no file loads, appLanguage is not
    // set and its change action does not run.
    localization_->setPreference(appLanguage.get(), preferredLanguages());
    rebaselineMovedLoginItem();
    syncLaunchAtLoginState();
    syncCanaryState();
    syncSnapshot();
    refreshSecurityPosture();
    observeMonitorStatus();
    if (autoStartMonitoring_) startMonitoring();
    configurePeriodicAutoUpdateTimer();
    configureLogRetentionMaintenance();
}

std::vector<std::string> ProtectionCoordinator::preferredLanguages() const {
    if (preferredLanguagesOverride_) return *preferredLanguagesOverride_;
    return LocalizationManager::macOSPreferredLanguages();
}

// Storing the hashes neither saves nor renews the snapshot. They reach the file with the next
// persistConfiguration.
void ProtectionCoordinator::setPersistenceBaselineHashes(std::map<std::string, std::string> hashes) {
    persistenceBaselineHashes_ = std::move(hashes);
}

// snapshot

void ProtectionCoordinator::syncSnapshot() {
    // Written before the monitor is told, so a monitor that reads the snapshot in response finds
    // the new policy.
    snapshotBox_->write(PolicySnapshot{vaults.get(), trustRules.get(), globalMode.get(), homeDirectory_});
    if (monitor_) monitor_->policyChanged();
}

// event intake

bool ProtectionCoordinator::isDuplicate(const AccessEvent& event, const IngestBatch& batch) const {
    // Held events are compared with the pending list, not with the log. Once a hold has been
    // settled or dismissed, a new one by the same process on the same vault counts as new and
    // alerts again.
    if (event.verdict == AccessVerdict::held) {
        const auto& pending = batch.pending();
        const auto started = heldProcessStarts_.find(event.id);
        return std::any_of(pending.begin(), pending.end(), [&](const AccessEvent& p) {
            if (!sameProcessAndVault(p, event)) return false;
            // A pending event of a process that has gone, whose pid a newly held process reuses,
            // must not hide the new one's alert.
            const auto pendingStart = heldProcessStarts_.find(p.id);
            // When either start time is unknown, the pid and vault decide alone and the event
            // counts as a duplicate. Two known start times that differ mean two processes.
            return started == heldProcessStarts_.end() || pendingStart == heldProcessStarts_.end() ||
                   started->second == pendingStart->second;
        });
    }
    // From here on, only plain allowed events can be duplicates. Other verdicts, and events that
    // carry a resolution note, are each logged.
    if (event.verdict != AccessVerdict::allowed || event.resolutionNote) return false;

    // Bounds the search to the newest entries, so the cost of an event does not grow with the log.
    // The batch's own events come first in that order, so repeats within one turn are found too.
    const size_t count = std::min(batch.logSize(), allowedDuplicateLookback);
    std::optional<std::string> eventPath;
    for (size_t i = 0; i < count; ++i) {
        const AccessEvent& logged = batch.newest(i);
        if (logged.verdict != AccessVerdict::allowed || logged.resolutionNote || !sameProcessAndVault(logged, event))
            continue;
        // The absolute difference is used because events may arrive out of time order. A gap
        // exactly as long as the window is already outside it.
        if (!(std::fabs(event.timestamp.secondsSince(logged.timestamp)) < allowedDuplicateWindowSeconds)) continue;
        // When either side comes from this layer, the paths are not compared: the same process,
        // vault and time window are enough.
        if (logged.detectionLayer == "CLI Guard" || event.detectionLayer == "CLI Guard") return true;
        // Computed at most once, and not at all unless a logged entry has passed the cheaper tests
        // above.
        if (!eventPath) eventPath = FileAccessMonitor::normalizedAllowedCooldownPath(event.touchedPath);
        if (FileAccessMonitor::normalizedAllowedCooldownPath(logged.touchedPath) == *eventPath) return true;
    }
    return false;
}

void ProtectionCoordinator::ingestDetectedEvent(const AccessEvent& event, const std::optional<Uuid>& matchedRuleID) {
    // The batch refers to the two published lists instead of copying them, so neither may be set
    // between here and publishBatch.
    IngestBatch batch(accessLog.get(), pendingHeldEvents.get());
    ingestIntoBatch(batch, std::make_shared<const AccessEvent>(event), matchedRuleID);
    publishBatch(batch);
}

// Returns false for a duplicate, which is neither logged nor alerted. Events wait in the batch
// until publishBatch, but a spent rule use is published at once, and it is spent even when the
// event turns out to be a duplicate.
bool ProtectionCoordinator::ingestIntoBatch(IngestBatch& batch, AccessEventList::Shared event,
                                            const std::optional<Uuid>& matchedRuleID) {
    if (matchedRuleID) {
        // Settled first, so the write below does not hold the same use back a second time.
        snapshotBox_->settleRuleUse(*matchedRuleID);
        auto rules = trustRules.get();
        auto it = std::find_if(rules.begin(), rules.end(), [&](const TrustRule& r) { return r.id == *matchedRuleID; });
        // A rule without a use count is unlimited and stays as it is. The rule may also be gone
        // already, removed after the match was made.
        if (it != rules.end() && it->remainingUses) {
            // The last use removes the rule instead of storing zero: 3 becomes 2, while 1 erases
            // the rule.
            if (*it->remainingUses <= 1)
                rules.erase(it);
            else
                *it->remainingUses -= 1;
            // Runs the change action, so a counted use also renews the snapshot and saves the
            // file. That way a restart does not give the use back.
            trustRules.set(std::move(rules));
        }
    }

    // Has to come before the event is logged, since an allowed event already in the batch would
    // match itself.
    if (isDuplicate(*event, batch)) return false;
    batch.log(event);

    if (!raisesAlert(*event)) return true;
    batch.highlightedVaultID = event->vaultID;
    // A process that is still frozen waits for a decision and so joins the pending list. Other
    // alerting events are just logged and announced.
    if (event->isProcessCurrentlyHeld) {
        auto& pending = batch.editPending();
        // An older entry can still be here when isDuplicate told two processes with the same pid
        // apart by their start times. The new one replaces it, so the list keeps one entry for
        // each pid and vault.
        pending.removeIf([&](const AccessEvent& p) { return sameProcessAndVault(p, *event); });
        pending.pushFront(event);
    }
    // The event is moved away here, so nothing below may use it.
    batch.alerts.push_back(std::move(event));
    return true;
}

void ProtectionCoordinator::publishBatch(IngestBatch& batch) {
    // Inserted and pruned in one publication; the new list shares the events of the old one.
    if (batch.loggedAny()) {
        // The log and the pending list are set before any alert goes out, so a handler that looks
        // the event up finds the published state.
        AccessEventList log = batch.takeLog();
        pruneLog(log, clock_->now());
        accessLog.set(std::move(log));
    }
    if (batch.highlightedVaultID) lastHighlightedVaultID.set(std::move(batch.highlightedVaultID));
    if (batch.pendingChanged()) pendingHeldEvents.set(batch.takePending());
    // The callback is copied before each call, so a handler may replace or clear onCriticalAlert
    // while it runs.
    for (const auto& event : batch.alerts)
        if (auto alert = onCriticalAlert) alert(*event);
}

void ProtectionCoordinator::updateEventState(const Uuid& eventID, int32_t pid, AccessVerdict newVerdict,
                                             const std::string& note) {
    settleEvents(eventID, pid, newVerdict, note);
}

// With a pid, one verdict closes every hold of that process, because a process is frozen or
// resumed as a whole: if pid 400 is held over two vaults, settling either event closes both.
// Without a pid, only the event with this id is settled.
void ProtectionCoordinator::settleEvents(const Uuid& eventID, std::optional<int32_t> pid, AccessVerdict newVerdict,
                                         const std::string& note) {
    auto pending = pendingHeldEvents.get();
    pending.removeIf([&](const AccessEvent& p) { return p.id == eventID || (pid && p.actor.pid == *pid); });
    pendingHeldEvents.set(std::move(pending));

    auto log = accessLog.get();
    for (size_t i = 0; i < log.size(); ++i) {
        const AccessEvent& entry = log.at(i);
        // A match by pid also requires the entry to be held still. Otherwise, finished entries
        // from an earlier process with the same pid would have their verdicts rewritten.
        if (entry.id == eventID || (pid && entry.actor.pid == *pid && entry.isProcessCurrentlyHeld)) {
            heldProcessStarts_.erase(entry.id);
            log.edit(i, [&](AccessEvent& settled) {
                settled.verdict = newVerdict;
                // Clearing this flag also ends the entry's protection from pruning and from
                // clearAccessLog.
                settled.isProcessCurrentlyHeld = false;
                settled.resolutionNote = note;
            });
        }
    }
    // Covers an event that the log no longer contains, whose start time the loop above could not
    // drop.
    heldProcessStarts_.erase(eventID);
    accessLog.set(std::move(log));
    // Follows the set because pruneAccessLog reads the published log. Entries just settled may now
    // be dropped for their age or for the limit.
    pruneAccessLog(clock_->now());
}

// Takes the event off the pending list and does nothing else: its log entry keeps its held state,
// and no verdict is recorded.
void ProtectionCoordinator::dismissPendingAlert(const AccessEvent& event) {
    auto pending = pendingHeldEvents.get();
    pending.removeIf([&](const AccessEvent& p) { return p.id == event.id; });
    pendingHeldEvents.set(std::move(pending));
}

void ProtectionCoordinator::focusEventInAccessLog(const Uuid& eventID) {
    // The tab is switched first, so the access log is already selected when the focused event
    // changes.
    selectedTab.set(ControlCenterTab::accessLog);
    focusedEventID.set(eventID);
}

// configuration

void ProtectionCoordinator::persistConfiguration() {
    // While a file is loading, each property set runs its change action. Without this guard, the
    // first of them would overwrite the file with a mix of saved and default values.
    if (loadingConfiguration_) return;
    // One reading of the clock serves all the rules, so they are judged at the same moment.
    const Date now = clock_->now();
    PersistedConfig config;
    config.globalMode = globalMode.get();
    config.vaults = vaults.get();
    for (const auto& rule : trustRules.get()) {
        // Rules bound to one process instance, used up or expired never reach the file.
        if (rule.allowedPID || !isLive(rule, now)) continue;
        config.trustRules.push_back(rule);
    }
    config.persistenceBaselineHashes = persistenceBaselineHashes_;
    config.confirmBeforeQuit = confirmBeforeQuit.get();
    config.autoUpdateEnabled = autoUpdateEnabled.get();
    config.appLanguage = appLanguage.get();
    config.maxAccessLogEvents = maxAccessLogEvents.get();
    store_.save(config, now);
}

// Merges the saved file into the built-in defaults. When the file is missing or unusable, the
// defaults from the constructor stay in force and nothing is written here.
void ProtectionCoordinator::loadConfigurationIfPresent() {
    auto result = store_.load();
    if (result.status != ConfigurationStore::LoadStatus::loaded) return;
    const PersistedConfig& saved = *result.config;
    const Date now = clock_->now();

    // Holds back saving but not the snapshot, which the change actions below still renew as each
    // value arrives.
    loadingConfiguration_ = true;
    globalMode.set(saved.globalMode);

    // Built-in vaults come from the catalog, and a saved one contributes just its mode. Paths and
    // matchers that changed in the catalog therefore take effect even with an older file.
    std::vector<ProtectedVault> merged = VaultCatalog::defaultVaults();
    std::set<std::string> ids;
    for (auto& vault : merged) {
        ids.insert(vault.id);
        auto it = std::find_if(saved.vaults.begin(), saved.vaults.end(),
                               [&](const ProtectedVault& v) { return v.id == vault.id; });
        if (it != saved.vaults.end()) vault.mode = it->mode;
    }
    for (const auto& vault : saved.vaults) {
        // Canary and custom vaults are not rebuilt from the catalog, so they are taken whole from
        // the file. A saved vault of another category whose id the catalog no longer has is
        // dropped.
        if (vault.category != VaultCategory::canaryTrap && vault.category != VaultCategory::custom) continue;
        // insert reports whether the id was new, so a saved vault that repeats a built-in id or an
        // earlier saved one is skipped.
        if (ids.insert(vault.id).second) merged.push_back(vault);
    }
    vaults.set(std::move(merged));

    std::vector<TrustRule> rules;
    for (const auto& rule : saved.trustRules) {
        // A rule bound to one process instance names a pid that a restart has given to anyone.
        if (rule.allowedPID || !isLive(rule, now)) continue;
        rules.push_back(rule);
    }
    trustRules.set(std::move(rules));

    persistenceBaselineHashes_ = saved.persistenceBaselineHashes;
    confirmBeforeQuit.set(saved.confirmBeforeQuit.value_or(true));
    autoUpdateEnabled.set(saved.autoUpdateEnabled.value_or(true));
    appLanguage.set(saved.appLanguage.value_or(AppLanguage::system));
    // A saved limit below the minimum is raised before it is set, so applyLogLimitChange has
    // nothing to correct during the load. An absent limit takes the default.
    maxAccessLogEvents.set(
        saved.maxAccessLogEvents ? std::max(minimumAccessLogEvents, *saved.maxAccessLogEvents) : defaultMaxAccessLogEvents);
    // Cleared before the call below, which would otherwise return at once. That single save writes
    // the merged result, without the rules dropped above.
    loadingConfiguration_ = false;
    persistConfiguration();
}

void ProtectionCoordinator::applyLanguageChange() {
    // Comes before the error text is rebuilt, because that text is worded in the resolved
    // language.
    localization_->setPreference(appLanguage.get(), preferredLanguages());
    syncLaunchAtLoginState();
    // Only an updater's error is re-worded; another error's text is its own.
    if (lastAutoUpdateError.get() && autoUpdateStatus.get().kind == AutoUpdateStatus::Case::error) {
        autoUpdateStatus.set(AutoUpdateStatus::error(
            lastAutoUpdateError.get()->localizedMessage(localization_->resolvedLanguage(), homeDirectory_)));
    }
    persistConfiguration();
}

// modes, vaults and rules

void ProtectionCoordinator::tellMonitorAboutVaults() {
    if (monitor_) monitor_->updateVaults(vaults.get(), homeDirectory_, makeDetectionCallback());
}

void ProtectionCoordinator::setGlobalProtectionMode(VaultProtectionMode mode) {
    // The mode is set before monitoring starts or stops, so the snapshot already holds it when the
    // monitor begins to work.
    globalMode.set(mode);
    if (mode == VaultProtectionMode::disabled)
        stopMonitoring();
    else
        startMonitoring();
}

void ProtectionCoordinator::setVaultMode(const std::string& vaultID, VaultProtectionMode mode) {
    auto list = vaults.get();
    auto it = std::find_if(list.begin(), list.end(), [&](const ProtectedVault& v) { return v.id == vaultID; });
    // An unknown id changes nothing: no snapshot, no save and no call to the monitor.
    if (it == list.end()) return;
    it->mode = mode;
    vaults.set(std::move(list));
    // Setting the property renews the snapshot but does not hand the monitor its list of vaults,
    // so this call is needed after it.
    tellMonitorAboutVaults();
}

void ProtectionCoordinator::addCustomVault(const std::string& name, const std::string& path,
                                           const std::vector<std::string>& allowedExecutables) {
    const std::string cleanName = unicode::trimmed(name);
    const std::string cleanPath = unicode::trimmed(path);
    // A name or path that is blank after trimming adds no vault, and the caller gets no report of
    // it.
    if (cleanName.empty() || cleanPath.empty()) return;

    ProtectedVault vault;
    // Gives ids such as "custom.1A2B3C4D", the prefix followed by the first eight characters of a
    // random UUID. Removal goes by category, not by this prefix.
    vault.id = "custom." + Uuid::random().string().substr(0, 8);
    vault.name = cleanName;
    vault.vendor = "Custom Secret Path";
    vault.category = VaultCategory::custom;
    vault.iconSymbol = "lock.doc.fill";
    vault.accentHex = "#BF5AF2";
    vault.monitoredPaths = {cleanPath};
    for (const auto& executable : allowedExecutables) {
        std::string trimmed = trimmedSpacesAndTabs(executable);
        // Blank entries are left out, so an empty name does not enter the list of allowed
        // executables.
        if (!trimmed.empty()) vault.ownerMatcher.allowedExecutableNames.insert(std::move(trimmed));
    }
    vault.ownerMatcher.requireValidCodeSignatureForApps = false;
    vault.mode = VaultProtectionMode::armedHold;

    auto list = vaults.get();
    list.push_back(std::move(vault));
    vaults.set(std::move(list));
    tellMonitorAboutVaults();
}

void ProtectionCoordinator::removeCustomVault(const std::string& id) {
    auto list = vaults.get();
    std::erase_if(list, [&](const ProtectedVault& v) {
        // The category test means the id of a built-in vault removes nothing. Such a vault can be
        // disabled through setVaultMode instead.
        return v.id == id && (v.category == VaultCategory::custom || v.category == VaultCategory::canaryTrap);
    });
    vaults.set(std::move(list));
    tellMonitorAboutVaults();
}

void ProtectionCoordinator::removeTrustRule(const Uuid& id) {
    auto rules = trustRules.get();
    std::erase_if(rules, [&](const TrustRule& r) { return r.id == id; });
    trustRules.set(std::move(rules));
}

// Removes rules that have expired or have no uses left. Setting the list also renews the snapshot
// and the file.
void ProtectionCoordinator::purgeExpiredRules() {
    const Date now = clock_->now();
    auto rules = trustRules.get();
    std::erase_if(rules, [&](const TrustRule& r) { return !isLive(r, now); });
    trustRules.set(std::move(rules));
}

// log retention and maintenance

bool ProtectionCoordinator::pruneLog(AccessEventList& log, Date now) const {
    if (log.empty()) return false;
    const Date cutoff = now.adding(-maxAccessLogAgeSeconds);
    // The minimum is applied here as well, so a limit that is set too low does not cut the log
    // below it.
    const size_t limit = static_cast<size_t>(std::max(minimumAccessLogEvents, maxAccessLogEvents.get()));
    // The expired first, then the excess from the oldest end, passing over held events. Read from
    // the list's own copies of time and held flag: a pass over 500 entries touches no event.
    std::vector<bool> drop(log.size(), false);
    // Counts the entries that would remain, so the second pass knows how many more have to go
    // after the expired ones.
    size_t kept = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
        if (!log.heldAt(i) && log.timestampAt(i) < cutoff) {
            drop[i] = true;
            --kept;
        }
    }
    // The index is tested before it is decremented, so the body runs from size - 1 down to 0
    // without wrapping. With six entries, a limit of four and the oldest held, index 5 is passed
    // over, 4 and 3 are dropped, and kept reaches 4. If too many entries are held, the log stays
    // above its limit.
    for (size_t i = log.size(); i-- > 0 && kept > limit;) {
        if (!drop[i] && !log.heldAt(i)) {
            drop[i] = true;
            --kept;
        }
    }
    return log.removeAt(drop) > 0;
}

void ProtectionCoordinator::pruneAccessLog(Date now) {
    if (accessLog.get().empty()) return;
    auto log = accessLog.get();
    // Published only when an entry was removed, so a pass that finds nothing to drop does not
    // disturb observers.
    if (pruneLog(log, now)) accessLog.set(std::move(log));
}

void ProtectionCoordinator::applyLogLimitChange() {
    if (maxAccessLogEvents.get() < minimumAccessLogEvents) {
        // Setting the corrected value runs this action again, and that inner run does the pruning
        // and saving. The return keeps the outer run from repeating them.
        maxAccessLogEvents.set(minimumAccessLogEvents);
        return;
    }
    pruneAccessLog(clock_->now());
    persistConfiguration();
}

void ProtectionCoordinator::clearAccessLog() {
    snapshotBox_->clearOwnerLogCooldown();
    auto log = accessLog.get();
    // Held events stay, because settleEvents still has to find them in the log to record their
    // verdict.
    log.removeIf([](const AccessEvent& e) { return !e.isProcessCurrentlyHeld; });
    accessLog.set(std::move(log));
}

void ProtectionCoordinator::runLogMaintenance() {
    pruneAccessLog(clock_->now());
    purgeExpiredRules();
}

void ProtectionCoordinator::scheduleLogMaintenanceFire() {
    std::weak_ptr<ProtectionCoordinator> weak = weak_from_this();
    // Each timer fires once and the callback arms the next. The weak pointer ends the chain when
    // the coordinator is gone.
    logRetentionTimer_ = mainQueue_->asyncAfter(logMaintenanceIntervalSeconds, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Armed before the work starts, so logRetentionTimer_ already names the next timer while
        // maintenance runs.
        self->scheduleLogMaintenanceFire();
        self->runLogMaintenance();
    });
}

// Each handle is reset once it is cancelled, so a second call finds nothing to do. The queue and
// the session events are used without a null test because a handle is set only after they were
// found to be present.
void ProtectionCoordinator::cancelLogMaintenance() {
    if (logRetentionTimer_) {
        mainQueue_->cancel(*logRetentionTimer_);
        logRetentionTimer_.reset();
    }
    if (wakeObserver_) {
        sessionEvents_->removeObserver(*wakeObserver_);
        wakeObserver_.reset();
    }
    if (appActiveObserver_) {
        sessionEvents_->removeObserver(*appActiveObserver_);
        appActiveObserver_.reset();
    }
}

void ProtectionCoordinator::configureLogRetentionMaintenance() {
    // Clears the earlier timer and observers first, so configuring twice does not leave two sets
    // running.
    cancelLogMaintenance();
    if (!allowBackgroundUpdateSchedule_ || !mainQueue_) return;

    std::weak_ptr<ProtectionCoordinator> weak = weak_from_this();
    // This single probe keeps no handle, so cancelLogMaintenance does not stop it. The weak
    // pointer covers a coordinator destroyed before it fires.
    mainQueue_->asyncAfter(startupFullDiskAccessProbeDelaySeconds, [weak] {
        if (auto self = weak.lock()) self->probeFullDiskAccess();
    });
    const std::shared_ptr<MainQueue> queue = mainQueue_;
    if (sessionEvents_) {
        // The observer just passes the work to the main queue. It captures the queue itself, so it
        // need not reach through a coordinator that may be gone.
        appActiveObserver_ = sessionEvents_->observeActivation([weak, queue] {
            queue->async([weak] {
                if (auto self = weak.lock()) self->probeFullDiskAccess();
            });
        });
    }
    scheduleLogMaintenanceFire();
    if (sessionEvents_) {
        // Runs maintenance soon after a wake instead of waiting for the timer, since entries and
        // rules may have expired during sleep. The timer keeps its own schedule.
        wakeObserver_ = sessionEvents_->observeWake([weak, queue] {
            queue->async([weak] {
                if (auto self = weak.lock()) self->runLogMaintenance();
            });
        });
    }
}

void ProtectionCoordinator::probeFullDiskAccess() {
    if (!monitor_) return;
    const bool granted = monitor_->refreshFullDiskAccessStatus();
    // Nothing is published or sent on while the answer stays the same, so frequent activations
    // cost no more than the probe.
    if (granted == hasFullDiskAccess.get()) return;
    hasFullDiskAccess.set(granted);
    // Newly gained access may open paths that could not be watched before, so the vaults are
    // handed over again. Losing access just updates the property, and in disabled mode the monitor
    // is left alone.
    if (granted && globalMode.get() != VaultProtectionMode::disabled) tellMonitorAboutVaults();
}

// counters and the quit confirmation

int ProtectionCoordinator::activeProtectedVaultCount() const {
    const auto& list = vaults.get();
    // A vault of a store that only macOS has guards nothing here.
    return static_cast<int>(std::count_if(list.begin(), list.end(), [](const ProtectedVault& v) {
        return v.mode != VaultProtectionMode::disabled && v.hasLinuxCounterpart();
    }));
}

int ProtectionCoordinator::installedVaultCount() const {
    const auto& list = vaults.get();
    return static_cast<int>(std::count_if(list.begin(), list.end(), [&](const ProtectedVault& v) {
        // Narrower than the active count: the vault must also be found under this home directory.
        return v.mode != VaultProtectionMode::disabled && v.hasLinuxCounterpart() && v.isInstalled(homeDirectory_);
    }));
}

int ProtectionCoordinator::threatsBlockedTodayCount() const {
    const Date now = clock_->now();
    const auto& log = accessLog.get();
    // Counts entries still in the log, so a threat that was pruned or cleared today no longer adds
    // to the number.
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const AccessEvent& e) {
        return isThreat(e.verdict) && isSameLocalDay(e.timestamp, now);
    }));
}

int ProtectionCoordinator::hijackedAppsCount() const {
    const auto& reports = identityReports.get();
    return static_cast<int>(std::count_if(reports.begin(), reports.end(), [](const AppIdentityReport& r) {
        return r.health == IdentityHealth::tamperedOrHijacked;
    }));
}

int ProtectionCoordinator::insecureCredentialsCount() const {
    const auto& items = credentialAuditItems.get();
    return static_cast<int>(std::count_if(items.begin(), items.end(), [](const CredentialAuditItem& item) {
        // An item that does not exist is not counted, whatever its isSecure flag says.
        return item.exists && !item.isSecure;
    }));
}

// Builds the title and message for the quit dialog from the current counts. The warning about
// frozen processes is added when at least one event is pending.
QuitConfirmationDetails ProtectionCoordinator::quitConfirmationDetails(ResolvedLanguage lang) const {
    const int vaultCount = activeProtectedVaultCount();
    const int64_t frozen = static_cast<int64_t>(pendingHeldEvents.get().size());
    const std::string n = std::to_string(vaultCount);
    const std::string k = std::to_string(frozen);

    if (lang == ResolvedLanguage::polish) {
        // After "dla" the noun stands in the genitive, which needs just two forms here: "sejfu"
        // for 1 and "sejfów" for any other number.
        std::string message = "Zamknięcie Quellbarrow wyłączy ochronę sekretów w czasie rzeczywistym dla " + n + " " +
                              (vaultCount == 1 ? "chronionego sejfu" : "chronionych sejfów") +
                              " (przeglądarki, menedżery haseł, bazy kluczy oraz klucze powłoki).";
        if (frozen >= 1) {
            // Polish needs three forms in this place, and the verb changes with the noun: 1 takes
            // "proces", 3 takes "procesy" and 5 takes "procesów". That is why whole phrases are
            // passed instead of endings.
            message += "\n\nOstrzeżenie: " + k + " aktualnie " +
                       L10n::polishPlural(frozen, "wstrzymany proces oczekujący na Twoją decyzję zostanie wznowiony",
                                          "wstrzymane procesy oczekujące na Twoją decyzję zostaną wznowione",
                                          "wstrzymanych procesów oczekujących na Twoją decyzję zostanie wznowionych") +
                       " przy wyjściu.";
        }
        return {"Zakończyć Quellbarrow i wyłączyć ochronę?", message};
    }
    std::string message = "Quitting Quellbarrow will disarm real-time secret monitoring across " + n +
                          " protected vaults (browsers, password managers, keyrings, and shell keys).";
    if (frozen >= 1) {
        message += "\n\nWarning: " + k + " currently frozen process" + (frozen == 1 ? "" : "es") +
                   " awaiting your verdict will be resumed on exit.";
    }
    return {"Quit Quellbarrow and Stop Protection?", message};
}

}  // namespace qb
