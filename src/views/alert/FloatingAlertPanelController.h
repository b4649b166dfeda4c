#pragma once

#include <QRect>
#include <QSize>

#include <functional>
#include <memory>
#include <optional>

#include "models/AccessEvent.h"
#include "models/AccessEventList.h"
#include "models/Localization.h"
#include "platform/MainQueue.h"

class QScreen;
class QWidget;

namespace qb {

class CriticalAlertCardView;
class ProtectionCoordinator;

// Shows the critical alert card for one held or stopped event in a small floating window at the
// top right of the primary screen, that never takes the keyboard focus, and keeps it in step
// with the coordinator: after a verdict it shows the next event still waiting for one, and it
// hides itself when nothing is left to decide. Main thread only.
class FloatingAlertPanelController {
public:
    using DetailsHandler = std::function<void(const AccessEvent&)>;
    using Sound = std::function<void()>;

    static constexpr int panelWidth = 440;
    static constexpr int minimumPanelHeight = 265;
    static constexpr int rightMargin = 18;
    static constexpr int topMargin = 14;

    // Holds the coordinator weakly. `sound` plays the alert sound; `l10n` (absent: the shared
    // manager) is the cards' language.
    FloatingAlertPanelController(const std::shared_ptr<ProtectionCoordinator>& coordinator, DetailsHandler onOpenDetails,
                                 Sound sound, std::shared_ptr<LocalizationManager> l10n = nullptr);
    ~FloatingAlertPanelController();

    FloatingAlertPanelController(const FloatingAlertPanelController&) = delete;
    FloatingAlertPanelController& operator=(const FloatingAlertPanelController&) = delete;

    // Shows (or replaces) the panel for the event; `playSound` plays the alert sound.
    void presentAlert(const AccessEvent& event, bool playSound);
    void dismissPanel();
    // After a verdict: the newest pending event, or nothing shown.
    void closeOrShowNext();

    const std::optional<AccessEvent>& currentDisplayedEvent() const { return currentDisplayedEvent_; }
    bool isPanelVisible() const;
    // The panel window (absent until first shown) and the card it shows.
    QWidget* panel() const;
    CriticalAlertCardView* card() const { return card_; }

    // Where a panel of `size` goes on `screen` (null: a 1440 × 900 screen at the origin): its
    // right edge 18 left of the available area's right edge, its top 14 below its top.
    static QRect topRightFrame(QSize size, const QScreen* screen);
    // The primary screen, else the first one, else none.
    static QScreen* placementScreen();

private:
    void observeCoordinator(ProtectionCoordinator& coordinator);
    void handlePendingHeldEventsChanged(const AccessEventList& pending);
    void handleAccessLogChanged(const AccessEventList& log);
    void hidePanel();
    // The card at its height for the panel's width, the panel at least that tall, top right.
    void fitPanelToCard();
    void positionTopRight(QWidget& panel, QSize size);

    std::unique_ptr<QWidget> panel_;
    std::weak_ptr<ProtectionCoordinator> coordinator_;
    DetailsHandler onOpenDetails_;
    Sound sound_;
    std::shared_ptr<LocalizationManager> l10n_;
    std::vector<std::function<void()>> cancellables_;
    std::optional<AccessEvent> currentDisplayedEvent_;
    CriticalAlertCardView* card_ = nullptr;
    // The card's actions hold the controller through this flag.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qb
