#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace qb {

// Declared only: moc reads this header and cannot parse the coordinator's.
class ProtectionCoordinator;
class LocalizationManager;
class MainQueue;
template <class T>
class Published;

// The coordinator's change notifications as Qt signals, one per published property. A change is
// announced one main-queue turn after it was set, once the new value is stored, so a slot reads
// the coordinator's current state; several changes within one turn give one signal. The signals
// carry no value: a slot reads what it needs, so no change copies the access log.
//
// The alert panel does not go through here: it uses the coordinator's synchronous paths.
class CoordinatorSignals : public QObject {
    Q_OBJECT

public:
    // `localization` may be absent: then languageChanged is never sent.
    CoordinatorSignals(std::shared_ptr<ProtectionCoordinator> coordinator, std::shared_ptr<MainQueue> mainQueue,
                       std::shared_ptr<LocalizationManager> localization, QObject* parent = nullptr);
    ~CoordinatorSignals() override;

    const std::shared_ptr<ProtectionCoordinator>& coordinator() const { return coordinator_; }

Q_SIGNALS:
    void selectedTabChanged();
    void focusedEventIDChanged();
    void globalModeChanged();
    void vaultsChanged();
    void trustRulesChanged();
    void confirmBeforeQuitChanged();
    void autoUpdateEnabledChanged();
    void autoUpdateStatusChanged();
    void appLanguageChanged();
    void maxAccessLogEventsChanged();
    void isRestartingForVerifiedUpdateChanged();
    void launchAtLoginEnabledChanged();
    void launchAtLoginStatusNoteChanged();
    void accessLogChanged();
    void pendingHeldEventsChanged();
    void identityReportsChanged();
    void credentialAuditItemsChanged();
    void persistenceEntriesChanged();
    void endpointSecurityStatusChanged();
    void kernelAuthorizationCountersChanged();
    void hasFullDiskAccessChanged();
    void isCanaryDeployedChanged();
    void lastHighlightedVaultIDChanged();
    // The localization manager's active language.
    void activeLanguageChanged();

private:
    using Signal = void (CoordinatorSignals::*)();
    template <class T>
    void watch(Published<T>& property, Signal signal);
    void post(size_t slot, Signal signal);

    std::shared_ptr<ProtectionCoordinator> coordinator_;
    std::shared_ptr<MainQueue> mainQueue_;
    std::shared_ptr<LocalizationManager> localization_;
    // Per property: a signal is already on its way.
    std::vector<char> pending_;
    std::vector<std::function<void()>> unsubscribe_;
    // Posted tasks that find this flag gone do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qb
