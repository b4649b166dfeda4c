#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "models/AccessEvent.h"
#include "models/Localization.h"
#include "models/TrustRule.h"

class QAction;
class QLabel;
class QMenu;
class QToolButton;

namespace qb {

class ElidedLabel;
class IconTile;
class PulsingStatusDot;

// The content of the floating alert panel: one held or stopped access, who made it, what kind of
// threat it is, and the user's verdicts. It calls nothing but its four callbacks; it follows the
// localization manager's language while shown. The panel shows each next event on the same card
// (`setEvent`): a stream of refused reads changes texts, not widgets.
class CriticalAlertCardView : public QWidget {
public:
    using AllowHandler = std::function<void(RuleDuration duration, bool applyToAllVaults)>;
    using DenyKillHandler = std::function<void(bool createPermanentBlockRule)>;
    using Action = std::function<void()>;

    static constexpr int cardWidth = 440;

    // Bound to the process's shared localization manager.
    CriticalAlertCardView(AccessEvent event, AllowHandler onAllow, DenyKillHandler onDenyKill, Action onViewDetails,
                          Action onDismiss, QWidget* parent = nullptr);
    CriticalAlertCardView(AccessEvent event, AllowHandler onAllow, DenyKillHandler onDenyKill, Action onViewDetails,
                          Action onDismiss, std::shared_ptr<LocalizationManager> l10n, QWidget* parent = nullptr);
    ~CriticalAlertCardView() override;

    // Shows another event with its callbacks, as a card built for it would; an open menu closes,
    // so no choice meant for the previous event reaches this one.
    void setEvent(AccessEvent event, AllowHandler onAllow, DenyKillHandler onDenyKill, Action onViewDetails,
                   Action onDismiss);

    const AccessEvent& event() const { return event_; }
    const AllowHandler& onAllow() const { return onAllow_; }
    const DenyKillHandler& onDenyKill() const { return onDenyKill_; }
    const Action& onViewDetails() const { return onViewDetails_; }
    const Action& onDismiss() const { return onDismiss_; }

    ResolvedLanguage language() const { return language_; }
    QString severityLabel() const { return severityLabel(event_.verdict, language_); }
    static QString severityLabel(AccessVerdict verdict, ResolvedLanguage lang);
    // Warning for a held event, critical for any other.
    QColor tone() const;
    // The last component of the touched path: "/" for slashes only, empty for an empty path.
    static QString touchedItem(const std::string& path);

    QToolButton* allowButton() const { return allowButton_; }
    QToolButton* denyButton() const { return denyButton_; }
    QToolButton* detailsButton() const { return detailsButton_; }
    QToolButton* dismissButton() const { return dismissButton_; }
    QMenu* allowMenu() const { return allowMenu_; }
    QMenu* denyMenu() const { return denyMenu_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void build();
    QWidget* factRow(int index);
    // What follows the event but not the language: tone, symbols, time, process.
    void showFacts();
    void retranslate(ResolvedLanguage lang);
    void fillMenus();

    AccessEvent event_;
    AllowHandler onAllow_;
    DenyKillHandler onDenyKill_;
    Action onViewDetails_;
    Action onDismiss_;
    std::shared_ptr<LocalizationManager> l10n_;
    Published<ResolvedLanguage>::SubscriptionId subscription_ = 0;
    ResolvedLanguage language_ = ResolvedLanguage::english;

    PulsingStatusDot* dot_ = nullptr;
    QLabel* severity_ = nullptr;
    QLabel* time_ = nullptr;
    ElidedLabel* headline_ = nullptr;
    IconTile* tile_ = nullptr;
    ElidedLabel* chain_ = nullptr;
    QLabel* pid_ = nullptr;
    ElidedLabel* path_ = nullptr;
    QLabel* factLabels_[3] = {};
    QLabel* factIcons_[3] = {};
    ElidedLabel* factValues_[3] = {};
    QToolButton* allowButton_ = nullptr;
    QToolButton* denyButton_ = nullptr;
    QToolButton* detailsButton_ = nullptr;
    QToolButton* dismissButton_ = nullptr;
    QMenu* allowMenu_ = nullptr;
    QMenu* denyMenu_ = nullptr;
    // The menus' items, made once: allow once, 5 minutes, 1 hour, always here, always everywhere;
    // deny, deny and block.
    QAction* allowItems_[5] = {};
    QAction* denyItems_[2] = {};
};

}  // namespace qb
