#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "models/AccessEvent.h"

class QMenu;
class QSystemTrayIcon;
class QWidget;
class QPushButton;

namespace qb {

class CoordinatorSignals;
class ControlCenterView;
class LocalizationManager;
class MainQueue;
class ProtectionCoordinator;
class TrayPopoverView;
class FloatingAlertPanelController;
struct AutoUpdateStatus;
enum class ControlCenterTab;
enum class VaultProtectionMode;
enum class ResolvedLanguage;

// The application's visible shell: the tray icon (mode, held count and a ready update at a
// glance), the popover a left click opens, the context menu a right click opens, and the
// control-center window. Where no tray exists, a small window carries the popover's content and
// a button for the menu. Main thread only.
class MenuBarController : public QObject {
public:
    static constexpr QSize defaultWindowSize{1240, 740};
    static constexpr QSize minimumWindowSize{1160, 640};
    // Alert cards follow one another at most this often: a storm of refused opens replaces the
    // card (and plays the sound) a few times a second, always with the newest alert.
    static constexpr double alertSpacingSeconds = 0.25;

    struct Options {
        // Absent: a tray when the desktop has one.
        std::optional<bool> useTray;
        // The popover opens by itself once, 0.35 s after construction.
        bool openPopoverAtLaunch = true;
        // The critical alert's sound; absent: the system's.
        std::function<void()> alertSound;
    };

    // What the status icon shows.
    struct StatusState {
        VaultProtectionMode mode;
        size_t heldCount;
        std::optional<std::string> updateReady;
        ResolvedLanguage lang;
        friend bool operator==(const StatusState&, const StatusState&) = default;
    };

    MenuBarController(std::shared_ptr<ProtectionCoordinator> coordinator, std::shared_ptr<MainQueue> mainQueue,
                      std::shared_ptr<LocalizationManager> l10n, std::function<void()> requestQuit, Options options);
    ~MenuBarController() override;

    void openControlCenter(ControlCenterTab tab);
    bool isPopoverShown() const;
    void closePopover();
    void togglePopover();
    // Closes the popover if shown, then asks the application to quit.
    void requestQuit();

    void updateStatusIcon(VaultProtectionMode mode, size_t heldCount);
    // The context menu, built anew in the active language; the caller owns it.
    QMenu* buildContextMenu();
    // Builds the menu and pops it up at `where` (screen coordinates); it deletes itself when closed.
    void presentContextMenu(const QPoint& where);

    static std::string_view statusSymbol(VaultProtectionMode mode, size_t heldCount);
    static QString tooltip(const StatusState& state);
    static QString windowTitle(ResolvedLanguage lang);
    static QString updateItemTitle(const AutoUpdateStatus& status, ResolvedLanguage lang);
    // The icon: the symbol, with the held count drawn on it while processes are held.
    static QIcon statusIcon(VaultProtectionMode mode, size_t heldCount);
    // The window frame for `size` centred in the visible area, never below the minimum size.
    static QRect centeredWindowFrame(QSize size, const QRect& visibleFrame);
    // The available area of the screen under the cursor, else the primary one, else 1440 × 900.
    static QRect currentActiveVisibleFrame();

    // What is on screen, for the tests.
    bool usesTray() const { return tray_ != nullptr; }
    QSystemTrayIcon* trayIcon() const { return tray_; }
    QWidget* popover() const { return popover_; }
    TrayPopoverView* popoverView() const { return popoverView_; }
    QWidget* fallbackWindow() const { return fallback_; }
    QPushButton* fallbackMenuButton() const { return fallbackMenuButton_; }
    QWidget* controlCenterWindow() const { return window_; }
    FloatingAlertPanelController* alertPanelController() const { return alertPanelController_.get(); }
    QMenu* shownMenu() const;
    const std::optional<StatusState>& lastStatusState() const { return lastStatusState_; }
    QString currentTooltip() const { return tooltip_; }
    // The text beside the icon: a space and the held count, or nothing.
    QString currentTitle() const { return title_; }
    std::string_view currentSymbol() const { return symbol_; }
    // How often the status icon was drawn.
    int statusRedrawCount() const { return redraws_; }

private:
    void configurePopover();
    void configureAlertController();
    void presentNewestAlert();
    // The menu's key equivalents, acting while `window` has the focus.
    void installShortcuts(QWidget& window);
    void observeCoordinator();
    void refreshFromCoordinator();
    AutoUpdateStatus autoUpdateStatus() const;
    ResolvedLanguage activeLanguage() const;
    void showPopover();
    // Opens the settings tab, then installs a ready update or checks for one.
    void checkForUpdatesAction();

    std::shared_ptr<ProtectionCoordinator> coordinator_;
    std::shared_ptr<MainQueue> mainQueue_;
    std::shared_ptr<LocalizationManager> l10n_;
    std::function<void()> requestQuit_;
    Options options_;
    std::unique_ptr<CoordinatorSignals> signals_;
    QSystemTrayIcon* tray_ = nullptr;
    QWidget* popover_ = nullptr;  // the frameless popup, or the fallback window
    TrayPopoverView* popoverView_ = nullptr;
    QWidget* fallback_ = nullptr;
    QPushButton* fallbackMenuButton_ = nullptr;
    QWidget* window_ = nullptr;
    ControlCenterView* controlCenterView_ = nullptr;
    std::unique_ptr<FloatingAlertPanelController> alertPanelController_;
    // The newest alert not shown yet, while its presentation is queued or the spacing runs.
    std::optional<AccessEvent> newestAlert_;
    bool alertSpacingRuns_ = false;
    QPointer<QMenu> shownMenu_;
    std::optional<StatusState> lastStatusState_;
    QString tooltip_;
    QString title_;
    std::string_view symbol_;
    int redraws_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The application's menu-bar slot over a controller: `Shell` is the delegate's interface.
template <class Shell>
class MenuBarShellOf final : public Shell {
public:
    template <class... Args>
    explicit MenuBarShellOf(Args&&... args) : controller(std::forward<Args>(args)...) {}
    bool isPopoverShown() const override { return controller.isPopoverShown(); }
    void closePopover() override { controller.closePopover(); }
    MenuBarController controller;
};

}  // namespace qb
