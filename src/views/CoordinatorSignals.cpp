/*
 * Subscribes to the coordinator's published properties and turns their changes into Qt signals
 * sent from the main queue. watch gives each property a slot in pending_; a change calls post,
 * which marks the slot and queues a task, and the task clears the mark and emits. The marks have
 * no lock, so changes must arrive on the thread that runs the queue.
 */
#include "views/CoordinatorSignals.h"

#include "coordinator/ProtectionCoordinator.h"
#include "models/Localization.h"
#include "platform/MainQueue.h"

namespace qb {

CoordinatorSignals::CoordinatorSignals(std::shared_ptr<ProtectionCoordinator> coordinator,
                                       std::shared_ptr<MainQueue> mainQueue,
                                       std::shared_ptr<LocalizationManager> localization, QObject* parent)
    : QObject(parent),
      coordinator_(std::move(coordinator)),
      mainQueue_(std::move(mainQueue)),
      localization_(std::move(localization)) {
    // Goes through the member, since the parameter was moved from and is empty by now. The
    // coordinator must not be null.
    auto& c = *coordinator_;
    watch(c.selectedTab, &CoordinatorSignals::selectedTabChanged);
    watch(c.focusedEventID, &CoordinatorSignals::focusedEventIDChanged);
    watch(c.globalMode, &CoordinatorSignals::globalModeChanged);
    watch(c.vaults, &CoordinatorSignals::vaultsChanged);
    watch(c.trustRules, &CoordinatorSignals::trustRulesChanged);
    watch(c.confirmBeforeQuit, &CoordinatorSignals::confirmBeforeQuitChanged);
    watch(c.autoUpdateEnabled, &CoordinatorSignals::autoUpdateEnabledChanged);
    watch(c.autoUpdateStatus, &CoordinatorSignals::autoUpdateStatusChanged);
    watch(c.appLanguage, &CoordinatorSignals::appLanguageChanged);
    watch(c.maxAccessLogEvents, &CoordinatorSignals::maxAccessLogEventsChanged);
    watch(c.isRestartingForVerifiedUpdate, &CoordinatorSignals::isRestartingForVerifiedUpdateChanged);
    watch(c.launchAtLoginEnabled, &CoordinatorSignals::launchAtLoginEnabledChanged);
    watch(c.launchAtLoginStatusNote, &CoordinatorSignals::launchAtLoginStatusNoteChanged);
    watch(c.accessLog, &CoordinatorSignals::accessLogChanged);
    watch(c.pendingHeldEvents, &CoordinatorSignals::pendingHeldEventsChanged);
    watch(c.identityReports, &CoordinatorSignals::identityReportsChanged);
    watch(c.credentialAuditItems, &CoordinatorSignals::credentialAuditItemsChanged);
    watch(c.persistenceEntries, &CoordinatorSignals::persistenceEntriesChanged);
    watch(c.endpointSecurityStatus, &CoordinatorSignals::endpointSecurityStatusChanged);
    watch(c.kernelAuthorizationCounters, &CoordinatorSignals::kernelAuthorizationCountersChanged);
    watch(c.hasFullDiskAccess, &CoordinatorSignals::hasFullDiskAccessChanged);
    watch(c.isCanaryDeployed, &CoordinatorSignals::isCanaryDeployedChanged);
    watch(c.lastHighlightedVaultID, &CoordinatorSignals::lastHighlightedVaultIDChanged);
    if (localization_) watch(localization_->activeLanguage, &CoordinatorSignals::activeLanguageChanged);
}

// The flag is lowered so that tasks already queued do nothing. The subscriptions are cancelled
// while coordinator_ and localization_ still keep the properties alive, as members are destroyed
// only after this body.
CoordinatorSignals::~CoordinatorSignals() {
    *alive_ = false;
    for (auto& unsubscribe : unsubscribe_) unsubscribe();
}

template <class T>
void CoordinatorSignals::watch(Published<T>& property, Signal signal) {
    // The callback keeps an index, not a pointer, because pending_ grows with later calls and may
    // move its elements.
    const size_t slot = pending_.size();
    pending_.push_back(0);
    // subscribe() hands over the current value at once: that is no change.
    bool initial = true;
    // The flag is captured by value, so the callback owns it after watch returns; mutable lets the
    // first call clear it.
    const auto id = property.subscribe([this, slot, signal, initial](const T&) mutable {
        if (initial) {
            initial = false;
            return;
        }
        post(slot, signal);
    });
    // The closure hides T, so properties of different types share one list. It holds a reference,
    // so the property must outlive this object.
    unsubscribe_.push_back([&property, id] { property.unsubscribe(id); });
}

// Three changes before the queue runs give one task: the first sets the mark and the other two
// return at once.
void CoordinatorSignals::post(size_t slot, Signal signal) {
    if (pending_[slot]) return;
    pending_[slot] = 1;
    // The task holds its own share of the flag, which therefore outlives this object. It must be
    // tested before any member is touched.
    mainQueue_->async([this, alive = alive_, slot, signal] {
        if (!*alive) return;
        // Cleared before the signal goes out, so a change made by a slot during the signal queues
        // another one instead of being lost.
        pending_[slot] = 0;
        Q_EMIT(this->*signal)();
    });
}

}  // namespace qb
