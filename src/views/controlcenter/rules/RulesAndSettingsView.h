#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/EndpointSecurityBridge.h"
#include "models/Localization.h"
#include "views/controlcenter/ControlCenterContext.h"

class QComboBox;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace qb {

class AutoUpdateError;
class ElidedLabel;
class PaintedButton;
class ToggleSwitch;
struct AutoUpdateStatus;
struct EndpointSecurityStatus;
enum class VaultProtectionMode;

// The Rules & Engine tab: the protection layers, the preferences and the trust rules. It keeps
// no state of its own: every change of the coordinator or of the language rebuilds its cards
// from the coordinator's values. Pickers act on `activated` and switches on `clicked`, so a
// rebuild never calls back into the coordinator. The kernel gate's counters change every second
// under load: they rewrite their one line and rebuild nothing.
class RulesAndSettingsView : public QWidget {
public:
    // The language picker's automatic entry names the language detected from the system's list.
    explicit RulesAndSettingsView(const ControlCenterContext& context, QWidget* parent = nullptr);
    RulesAndSettingsView(const ControlCenterContext& context, std::vector<std::string> preferredLanguages,
                         QWidget* parent = nullptr);
    ~RulesAndSettingsView() override;

    // One protection layer as drawn.
    struct LayerRow {
        QString icon;
        QString title;
        QString detail;
        QString badge;
        QColor tint;
    };
    // The hold row warns while no keeper runs (nothing is held then).
    static std::vector<LayerRow> layerRows(const EndpointSecurityStatus& status, VaultProtectionMode mode,
                                           bool keeperRuns, ResolvedLanguage lang);
    // The kernel row's line of counters while kernel authorization is active, and what its
    // tooltip says of them.
    static QString kernelCountersLine(const EndpointSecurityBridge::Counters& counters, ResolvedLanguage lang);
    static QString kernelCountersHelp(ResolvedLanguage lang);
    // Opens refused unjudged, answers lost or failed reads are shown in the warning colour.
    static QColor kernelCountersTint(const EndpointSecurityBridge::Counters& counters);
    // The retention picker's values: the four supported ones, plus the current one in order.
    static std::vector<int64_t> retentionOptions(int64_t current);
    static QString retentionTitle(int64_t events, ResolvedLanguage lang);
    static QColor updateStatusTint(const AutoUpdateStatus& status);
    // The update buttons left of the switch, by their English titles; "Check Now" is disabled
    // while a check runs.
    struct UpdateAction {
        enum class Kind { appManagement, showInFinder, installAndRestart, checkNow };
        Kind kind;
        bool prominent = false;
        bool enabled = true;
    };
    static std::vector<UpdateAction> updateActions(const AutoUpdateStatus& status,
                                                   const std::optional<AutoUpdateError>& lastError,
                                                   bool hasStagedVerifiedUpdate);
    static QString updateActionTitle(UpdateAction::Kind kind, ResolvedLanguage lang);
    static QString feedLine(const std::string& manifestURL, ResolvedLanguage lang);

    // What is on screen now, for tests. Every rebuild replaces these widgets.
    struct Widgets {
        QLabel* title = nullptr;
        ElidedLabel* subtitle = nullptr;
        QLabel* layersCardTitle = nullptr;
        std::vector<QLabel*> layerIcons, layerTitles, layerDetails, layerBadges;
        // Under the kernel row's detail; absent unless kernel authorization is active.
        QLabel* kernelCounters = nullptr;
        ElidedLabel* diskAccessTitle = nullptr;
        QLabel* diskAccessDetail = nullptr;
        QLabel* diskAccessLabel = nullptr;
        QLabel* preferencesCardTitle = nullptr;
        QComboBox* languagePicker = nullptr;
        QComboBox* policyPicker = nullptr;
        QComboBox* retentionPicker = nullptr;
        ToggleSwitch* launchAtLoginSwitch = nullptr;
        ElidedLabel* launchAtLoginNote = nullptr;
        ToggleSwitch* confirmBeforeQuitSwitch = nullptr;
        ToggleSwitch* autoUpdateSwitch = nullptr;
        QLabel* updateStatusLine = nullptr;
        ElidedLabel* feedLine = nullptr;
        std::vector<PaintedButton*> updateButtons;
        QLabel* rulesHeader = nullptr;
        PaintedButton* purgeButton = nullptr;
        QLabel* rulesEmptyText = nullptr;
        // One entry per listed rule, in order.
        std::vector<QLabel*> ruleBadges, ruleExpiries;
        std::vector<ElidedLabel*> ruleFirstLines, ruleSecondLines;
        std::vector<PaintedButton*> ruleDeleteButtons;
    };
    const Widgets& widgets() const { return widgets_; }
    QColor layerTint(size_t row) const { return layerTints_.at(row); }
    QScrollArea* scrollArea() const { return scroll_; }

private:
    void rebuild();
    void scheduleRebuild();
    QWidget* buildHeader(ResolvedLanguage lang);
    QWidget* engineLayersCard(ResolvedLanguage lang);
    // `extra`, when given, goes under the detail.
    QWidget* layerRow(const LayerRow& row, QLabel* extra = nullptr);
    void updateKernelCounters();
    QWidget* fullDiskAccessRow(ResolvedLanguage lang);
    QWidget* preferencesCard(ResolvedLanguage lang);
    QWidget* updatesRow(ResolvedLanguage lang);
    QWidget* trustRulesCard(ResolvedLanguage lang);

    ControlCenterContext context_;
    std::vector<std::string> preferredLanguages_;
    QScrollArea* scroll_ = nullptr;
    Widgets widgets_;
    std::vector<QColor> layerTints_;
    bool rebuildPending_ = false;
    std::vector<std::function<void()>> unsubscribe_;
};

}  // namespace qb
