/*
 * Puts the application on screen: a tray icon with a popover and a context menu, or a plain window
 * where there is no tray, plus the control-center window and the alert cards. Changes in the
 * coordinator come in through CoordinatorSignals, end in refreshFromCoordinator and redraw the
 * icon only if its state differs from the last one drawn. User actions go the other way, as calls
 * on the coordinator. Closures put on the main queue hold a weak copy of alive_ and do nothing
 * once the controller is gone. The constructor's order counts, since later steps use what earlier
 * ones built.
 */
#include "views/tray/MenuBarController.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <cmath>
#include <utility>
#include <vector>

#include "coordinator/ControlCenterTab.h"
#include "coordinator/ProtectionCoordinator.h"
#include "models/Localization.h"
#include "platform/Clock.h"
#include "services/AutoUpdateStatus.h"
#include "views/CoordinatorSignals.h"
#include "views/QBTheme.h"
#include "views/SymbolIcons.h"
#include "views/alert/AlertSound.h"
#include "views/alert/FloatingAlertPanelController.h"
#include "views/controlcenter/ControlCenterView.h"
#include "views/tray/TrayPopoverView.h"
#include "views/widgets/Style.h"
#include "views/ViewTexts.h"

namespace qb {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
using Style::mnemonicFree;

// The fallback window: the popover's content and the menu button. Closing it is a quit request,
// since nothing else on screen would bring it back.
class FallbackWindow : public QWidget {
public:
    explicit FallbackWindow(std::function<void()> onClose) : onClose_(std::move(onClose)) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        // Ignoring the event keeps the window on screen, so if the quit is turned down the user
        // still has it. Whether the application ends is left to the callback.
        event->ignore();
        onClose_();
    }

private:
    std::function<void()> onClose_;
};

// The control-center window hides when closed and is reused.
class ControlCenterWindow : public QWidget {
public:
    // The controller keeps a raw pointer to this window for reuse; if closing deleted the window,
    // that pointer would dangle.
    ControlCenterWindow() { setAttribute(Qt::WA_DeleteOnClose, false); }
};

}  // namespace

// signals_ is made first because the popover's view connects to it while it is being built. The
// choice between tray and window is made once here; later code just tests tray_ or fallback_ for
// null.
MenuBarController::MenuBarController(std::shared_ptr<ProtectionCoordinator> coordinator,
                                     std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<LocalizationManager> l10n,
                                     std::function<void()> requestQuit, Options options)
    : coordinator_(std::move(coordinator)),
      mainQueue_(std::move(mainQueue)),
      l10n_(std::move(l10n)),
      requestQuit_(std::move(requestQuit)),
      options_(options) {
    signals_ = std::make_unique<CoordinatorSignals>(coordinator_, mainQueue_, l10n_);
    // A set option wins over the desktop: useTray = false gives the fallback window even where a
    // tray exists.
    const bool tray = options_.useTray.value_or(QSystemTrayIcon::isSystemTrayAvailable());
    if (tray) {
        tray_ = new QSystemTrayIcon(this);
        // Ctrl with a left click counts as a right click and opens the menu; a plain left click
        // toggles the popover. Activation reasons other than Context and Trigger do nothing.
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Context)
                presentContextMenu(QCursor::pos());
            else if (reason == QSystemTrayIcon::Trigger &&
                     (QGuiApplication::keyboardModifiers() & Qt::ControlModifier))
                presentContextMenu(QCursor::pos());
            else if (reason == QSystemTrayIcon::Trigger)
                togglePopover();
        });
    }
    // The popover comes before the first updateStatusIcon because that call also writes title and
    // icon to fallback_. The tray icon is shown after it, so that it never appears without an
    // image.
    configurePopover();
    updateStatusIcon(coordinator_->globalMode.get(), coordinator_->pendingHeldEvents.get().size());
    if (tray_) tray_->show();
    configureAlertController();
    observeCoordinator();
    if (options_.openPopoverAtLaunch) {
        // The closure may run after the controller is destroyed. alive_ is the one strong
        // reference, so the weak copy expires with it, and it is tested before `this` is touched.
        std::weak_ptr<bool> alive = alive_;
        mainQueue_->asyncAfter(0.35, [this, alive] {
            // The user may have opened the popover within the 0.35 s; showing it again would move
            // it.
            if (alive.expired() || isPopoverShown()) return;
            if (tray_ && !tray_->isVisible()) return;
            // The popover would cover the alert of a process held at launch, which the user must
            // answer first; the fallback window is a plain window the panel stays above.
            if (tray_ && alertPanelController_ && alertPanelController_->isPanelVisible()) return;
            showPopover();
        });
    }
}

// alive_ goes first, so that closures still queued turn into no-ops, and the coordinator's
// callback is cleared before the panel it uses. The popover and the control-center window have no
// parent and are deleted by hand; tray_ is a child of this object and fallback_ is the same widget
// as popover_, so neither is deleted here. signals_ is a member and outlives this body, and with
// it the views that hold a pointer to it.
MenuBarController::~MenuBarController() {
    alive_.reset();
    coordinator_->onCriticalAlert = nullptr;
    alertPanelController_.reset();
    delete shownMenu_.data();
    delete popover_;
    delete window_;
}

// Builds the popup or the fallback window around one TrayPopoverView. Both kinds end up in
// popover_, so the code that shows and measures it is shared; fallback_ is set in addition when
// there is no tray.
void MenuBarController::configurePopover() {
    // The local name hides the method inside this function, hence the explicit `this->`. In tray
    // mode the popover is closed before the window opens; in fallback mode closePopover does
    // nothing and the window stays.
    auto openControlCenter = [this](ControlCenterTab tab) {
        closePopover();
        this->openControlCenter(tab);
    };
    auto quit = [this] { requestQuit(); };
    ControlCenterContext context{coordinator_, signals_.get(), l10n_};
    if (tray_) {
        // A Qt::Popup window closes by itself on a click outside it, so no code here watches for
        // that.
        popover_ = new QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint);
    } else {
        fallback_ = new FallbackWindow(quit);
        popover_ = fallback_;
        fallback_->setWindowTitle(QStringLiteral("Quellbarrow"));
    }
    auto* column = new QVBoxLayout(popover_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Ties the window's size to its content: it grows and shrinks as the view adds or drops parts,
    // and the user can't resize it.
    column->setSizeConstraint(QLayout::SetFixedSize);
    popoverView_ = new TrayPopoverView(context, openControlCenter, quit, popover_);
    installShortcuts(*popover_);
    column->addWidget(popoverView_);
    // Without a tray icon there is nothing to right-click, so a button opens the same context
    // menu.
    if (fallback_) {
        fallbackMenuButton_ = new QPushButton(QStringLiteral("☰"), fallback_);
        fallbackMenuButton_->setToolTip(QStringLiteral("Quellbarrow"));
        connect(fallbackMenuButton_, &QPushButton::clicked, this, [this] {
            // The point (0, height) is the button's lower left corner, so the menu opens directly
            // below it.
            presentContextMenu(fallbackMenuButton_->mapToGlobal(QPoint(0, fallbackMenuButton_->height())));
        });
        auto* bar = new QHBoxLayout;
        bar->setContentsMargins(8, 6, 8, 6);
        bar->addStretch(1);
        bar->addWidget(fallbackMenuButton_);
        // The view is already in the column; index 0 puts the bar above it.
        column->insertLayout(0, bar);
        QPalette palette = fallback_->palette();
        palette.setColor(QPalette::Window, QBTheme::canvas());
        fallback_->setPalette(palette);
        fallback_->setAutoFillBackground(true);
    }
}

// Gives the window its own set of actions, parented to it so that they go when it goes. It runs
// once for the popover and once for the control-center window. buildContextMenu lists the same
// keys, so a change to one needs the same change in the other.
void MenuBarController::installShortcuts(QWidget& window) {
    const std::vector<std::pair<QKeySequence, std::function<void()>>> keys{
        {QKeySequence(Qt::CTRL | Qt::Key_L), [this] { openControlCenter(ControlCenterTab::accessLog); }},
        {QKeySequence(Qt::CTRL | Qt::Key_V), [this] { openControlCenter(ControlCenterTab::vaults); }},
        {QKeySequence(Qt::CTRL | Qt::Key_T), [this] { coordinator_->runLiveProtectionSelfTest(); }},
        {QKeySequence(Qt::CTRL | Qt::Key_U), [this] { checkForUpdatesAction(); }},
        {QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { requestQuit(); }},
    };
    for (const auto& [sequence, action] : keys) {
        auto* shortcut = new QAction(&window);
        shortcut->setShortcut(sequence);
        // Limits each key to its own window. With a wider context, the Ctrl+L of the popover and
        // that of the control center would be ambiguous, and Qt runs neither action then.
        shortcut->setShortcutContext(Qt::WindowShortcut);
        connect(shortcut, &QAction::triggered, this, action);
        // A parent alone doesn't activate the shortcut; the action has to be added to the widget.
        window.addAction(shortcut);
    }
}

// Creates the panel that shows alert cards, then hooks the coordinator's critical alerts to it.
// The hook doesn't show a card itself: it stores the alert and lets presentNewestAlert set the
// pace.
void MenuBarController::configureAlertController() {
    std::weak_ptr<bool> alive = alive_;
    FloatingAlertPanelController::Sound sound = options_.alertSound;
    // The default sound object is owned by the closure through a shared_ptr, so it lives exactly
    // as long as some copy of `sound` does.
    if (!sound) {
        auto themeSound =
            std::make_shared<AlertSound>(AlertSound::playThemeSound, [] { QApplication::beep(); }, SystemClock::shared());
        sound = [themeSound] { themeSound->play(); };
    }
    alertPanelController_ = std::make_unique<FloatingAlertPanelController>(
        coordinator_,
        [this, alive](const AccessEvent& event) {
            if (alive.expired()) return;
            // The event is focused first and the window opened second, the same order as in
            // TrayPopoverView::focusAndOpenLog.
            coordinator_->focusEventInAccessLog(event.id);
            openControlCenter(ControlCenterTab::accessLog);
        },
        std::move(sound), l10n_);
    // A burst of alerts (a storm of refused opens) shows one card, the newest, with one sound: the
    // card is built once the alerts already queued have been taken in, and the next one no sooner
    // than the spacing allows.
    std::weak_ptr<bool> panelAlive = alive_;
    // Keeps one alert, the newest, and queues a presentation only if none is queued and no spacing
    // runs. If five alerts arrive before the queue gets its turn, the first queues the
    // presentation, the other four just replace the stored event, and the card shows the fifth.
    coordinator_->onCriticalAlert = [this, panelAlive](const AccessEvent& event) {
        if (panelAlive.expired() || !alertPanelController_) return;
        // Has to be read before the assignment below, after which the slot is full in any case.
        const bool waiting = newestAlert_.has_value();
        newestAlert_ = event;
        if (waiting || alertSpacingRuns_) return;
        mainQueue_->async([this, panelAlive] {
            if (!panelAlive.expired()) presentNewestAlert();
        });
    };
}

// Shows the stored alert and calls itself again after the spacing, until it finds the slot empty.
// With alerts at 0, 0.1 and 0.2 s, the first is shown at once, the third replaces the second in
// the slot and is shown at about 0.25 s, and the turn at about 0.5 s finds nothing and ends the
// chain.
void MenuBarController::presentNewestAlert() {
    if (!alertPanelController_ || !newestAlert_) return;
    // Emptying the slot while taking the event is what ends the chain: a value left behind would
    // be shown again after each spacing.
    const AccessEvent newest = *std::exchange(newestAlert_, std::nullopt);
    alertPanelController_->presentAlert(newest, true);
    alertSpacingRuns_ = true;
    std::weak_ptr<bool> alive = alive_;
    mainQueue_->asyncAfter(alertSpacingSeconds, [this, alive] {
        if (alive.expired()) return;
        // Cleared before the next call. If the slot is empty, that call returns at once, and the
        // next alert must find the flag down to queue its own presentation.
        alertSpacingRuns_ = false;
        presentNewestAlert();
    });
}

void MenuBarController::observeCoordinator() {
    // These signals cover what the icon, its tooltip and the window title depend on: mode, held
    // events, language and update status. A new field in StatusState needs its signal here, or the
    // icon goes stale. Signals that change nothing visible cost little, since updateStatusIcon
    // compares first.
    for (auto signal : {&CoordinatorSignals::globalModeChanged, &CoordinatorSignals::pendingHeldEventsChanged,
                        &CoordinatorSignals::appLanguageChanged, &CoordinatorSignals::autoUpdateStatusChanged,
                        &CoordinatorSignals::activeLanguageChanged})
        connect(signals_.get(), signal, this, [this] { refreshFromCoordinator(); });
    // The current values once, on the next turn.
    std::weak_ptr<bool> alive = alive_;
    mainQueue_->async([this, alive] {
        if (!alive.expired()) refreshFromCoordinator();
    });
}

// Reads the current values from the coordinator and takes none from the signal, so it can run at
// any time and in any order. The control-center window is made on first use and may not exist yet.
void MenuBarController::refreshFromCoordinator() {
    updateStatusIcon(coordinator_->globalMode.get(), coordinator_->pendingHeldEvents.get().size());
    if (window_) window_->setWindowTitle(windowTitle(activeLanguage()));
}

AutoUpdateStatus MenuBarController::autoUpdateStatus() const { return coordinator_->autoUpdateStatus.get(); }

void MenuBarController::checkForUpdatesAction() {
    // The shortcut too: a build without the publisher's key has nothing to check.
    if (!coordinator_->updatesAvailableForThisBuild()) return;
    openControlCenter(ControlCenterTab::settings);
    // The same test as in updateItemTitle, so the menu item does what its title says: it installs
    // when an update is ready and checks in the other cases.
    if (coordinator_->autoUpdateStatus.get().kind == AutoUpdateStatus::Case::readyToInstall)
        coordinator_->installStagedUpdateNow();
    else
        coordinator_->checkForUpdates(true);
}

ResolvedLanguage MenuBarController::activeLanguage() const { return l10n_->resolvedLanguage(); }

// Collects what the icon shows into a StatusState and stops if it equals the last one, which saves
// drawing two pixmaps for each signal. On the first call lastStatusState_ is empty and equals
// nothing, so the icon is drawn.
void MenuBarController::updateStatusIcon(VaultProtectionMode mode, size_t heldCount) {
    const ResolvedLanguage lang = activeLanguage();
    const AutoUpdateStatus status = autoUpdateStatus();
    std::optional<std::string> updateReady;
    // The version goes into the state only when the update can be installed. Other changes of the
    // update status therefore leave the state equal and cause no redraw.
    if (status.kind == AutoUpdateStatus::Case::readyToInstall) updateReady = status.version;
    StatusState state{.mode = mode, .heldCount = heldCount, .updateReady = updateReady, .lang = lang};
    if (lastStatusState_ == state) return;
    lastStatusState_ = state;
    ++redraws_;
    // symbol_ is a string_view. It stays valid because statusSymbol returns string literals; a
    // symbol name built at run time would dangle here.
    symbol_ = statusSymbol(mode, heldCount);
    // Three held processes give " 3", and with it the fallback title "Quellbarrow 3"; with none
    // held, the title is the bare name.
    title_ = heldCount > 0 ? QStringLiteral(" ") + QString::number(heldCount) : QString();
    tooltip_ = tooltip(state);
    const QIcon icon = statusIcon(mode, heldCount);
    if (tray_) {
        tray_->setIcon(icon);
        tray_->setToolTip(tooltip_);
    }
    if (fallback_) {
        fallback_->setWindowIcon(icon);
        fallback_->setToolTip(tooltip_);
        fallback_->setWindowTitle(QStringLiteral("Quellbarrow") + title_);
    }
}

// Held processes win over the mode: with one or more waiting, the warning symbol appears whatever
// the mode is. The disabled mode leaves the switch and gets the crossed-out shield.
std::string_view MenuBarController::statusSymbol(VaultProtectionMode mode, size_t heldCount) {
    if (heldCount >= 1) return "exclamationmark.shield.fill";
    switch (mode) {
        case VaultProtectionMode::armedHold:
        case VaultProtectionMode::strictStop: return "lock.shield.fill";
        case VaultProtectionMode::watchOnly: return "eye.trianglebadge.exclamationmark.fill";
        case VaultProtectionMode::disabled: break;
    }
    return "shield.slash";
}

// A held count hides everything else: two held processes give "Quellbarrow — 2 unauthorized
// process(es) held" in English, even with an update ready. The mode and the update note appear
// only when the count is 0.
QString MenuBarController::tooltip(const StatusState& state) {
    const std::string prefix = "Quellbarrow — ";
    const std::string count = std::to_string(state.heldCount);
    if (state.heldCount >= 1) {
        // Polish needs three plural forms, as for 1, 3 and 5, where English gets by with
        // "process(es)".
        if (state.lang == ResolvedLanguage::polish)
            return q(prefix + count + " " +
                     L10n::polishPlural(int64_t(state.heldCount), "wstrzymany nieautoryzowany proces",
                                        "wstrzymane nieautoryzowane procesy",
                                        "wstrzymanych nieautoryzowanych procesów"));
        return q(prefix + count + " unauthorized process(es) held");
    }
    std::string text = prefix + localizedTitle(state.mode, state.lang);
    if (state.updateReady)
        text += L10n::tr(" · Update v" + *state.updateReady + " ready to install",
                         " · Aktualizacja v" + *state.updateReady + " gotowa do instalacji", state.lang);
    return q(text);
}

QString MenuBarController::windowTitle(ResolvedLanguage lang) {
    return q(L10n::tr("Quellbarrow — Linux Secrets & Vault Guard", "Quellbarrow — Ochrona sekretów i sejfów w Linuksie", lang));
}

// A ready update comes first, then the badge of a pending version if the status has one, then the
// plain check. The "&" is left in the text here; buildContextMenu passes the title through
// mnemonicFree, because Qt menus read "&" as a mnemonic marker.
QString MenuBarController::updateItemTitle(const AutoUpdateStatus& status, ResolvedLanguage lang) {
    if (status.kind == AutoUpdateStatus::Case::readyToInstall)
        return q(L10n::tr("Install Update v" + status.version + " & Restart",
                          "Zainstaluj aktualizację v" + status.version + " i uruchom ponownie", lang));
    if (auto badge = status.localizedPendingVersionBadge(lang)) return q(*badge);
    return q(L10n::tr("Check for Updates…", "Sprawdź dostępność aktualizacji…", lang));
}

// Draws the icon at 22 and at 44 pixels, so that a high-density tray has a sharp version to pick.
// Lengths are given for the 22-pixel icon and multiplied by scale, which is 1 and then 2.
QIcon MenuBarController::statusIcon(VaultProtectionMode mode, size_t heldCount) {
    const std::string_view symbol = statusSymbol(mode, heldCount);
    QIcon icon;
    for (int side : {22, 44}) {
        const qreal scale = side / 22.0;
        QPixmap canvas(side, side);
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::Antialiasing);
        // A dark rim makes the symbol readable on a light tray as on a dark one (no Linux tray
        // tints a template image): light when nothing is held, in colour with the count otherwise.
        const QColor color = heldCount > 0 ? QBTheme::warning() : QColor(0xE8, 0xEA, 0xEE);
        const QPixmap glyph = SymbolIcons::pixmap(symbol, color, 18 * scale);
        // Centres the symbol. A glyph 18 pixels wide on the 22-pixel canvas starts at (22 - 18) /
        // 2 = 2, which leaves room for the rim of 1.2 pixels.
        const QPointF at((side - glyph.width()) / 2.0, (side - glyph.height()) / 2.0);
        const QPixmap rim = SymbolIcons::pixmap(symbol, QColor(0x16, 0x18, 0x1D), 18 * scale);
        const qreal r = 1.2 * scale;
        // Twelve dark copies, one each 30 degrees around a full circle, form the rim. The coloured
        // glyph must be drawn after them, or they would cover it.
        for (int step = 0; step < 12; ++step) {
            const qreal angle = step * M_PI / 6;
            painter.drawPixmap(at + QPointF(r * std::cos(angle), r * std::sin(angle)), rim);
        }
        painter.drawPixmap(at, glyph);
        if (heldCount > 0) {
            // 99 is written out and 100 becomes "99+", which keeps the badge from covering the
            // whole symbol.
            const QString text = heldCount > 99 ? QStringLiteral("99+") : QString::number(heldCount);
            QFont font = QApplication::font();
            font.setBold(true);
            font.setPixelSize(int(9 * scale));
            painter.setFont(font);
            const QFontMetricsF metrics(font);
            const qreal h = 11 * scale;
            // The width never falls below the height, so a single digit sits in a circle: at scale
            // 1, a digit 5 pixels wide needs 5 + 4 = 9 and gets 11. Longer text stretches the
            // badge leftwards from the lower right corner.
            const qreal w = std::max(h, metrics.horizontalAdvance(text) + 4 * scale);
            const QRectF badge(side - w, side - h, w, h);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QBTheme::critical());
            painter.drawRoundedRect(badge, h / 2, h / 2);
            painter.setPen(Qt::white);
            painter.drawText(badge, Qt::AlignCenter, text);
        }
        // The painter has to let go of the canvas before the icon takes its copy.
        painter.end();
        icon.addPixmap(canvas);
    }
    return icon;
}

// Ticks, titles and the enabled state are read once, while the menu is built. A menu kept for
// later would show old values, which is why presentContextMenu builds one for each use.
QMenu* MenuBarController::buildContextMenu() {
    const ResolvedLanguage lang = activeLanguage();
    auto tr = [lang](std::string_view english, std::string_view polish) {
        return mnemonicFree(q(L10n::tr(english, polish, lang)));
    };
    auto* menu = new QMenu;
    // Connects with the controller as context, so the connections end with it. Returns the action
    // for callers that still have to tick or disable it.
    auto add = [this, menu](const QString& title, const QKeySequence& keys, auto action) {
        QAction* item = menu->addAction(title);
        if (!keys.isEmpty()) item->setShortcut(keys);
        connect(item, &QAction::triggered, this, action);
        return item;
    };
    add(tr("Open Live Access Log…", "Otwórz dziennik dostępu…"), QKeySequence(Qt::CTRL | Qt::Key_L),
        [this] { openControlCenter(ControlCenterTab::accessLog); });
    add(tr("Open Protected Vaults…", "Otwórz chronione sejfy…"), QKeySequence(Qt::CTRL | Qt::Key_V),
        [this] { openControlCenter(ControlCenterTab::vaults); });
    menu->addSeparator();
    const VaultProtectionMode current = coordinator_->globalMode.get();
    for (VaultProtectionMode mode : allCases<VaultProtectionMode>()) {
        QAction* item = menu->addAction(mnemonicFree(q(localizedTitle(mode, lang))));
        item->setCheckable(true);
        item->setChecked(mode == current);
        // The mode travels as its raw string in the item's data. The handler compares it with the
        // raw value of each mode; a string that matches none changes nothing.
        item->setData(q(std::string(rawValue(mode))));
        connect(item, &QAction::triggered, this, [this, item] {
            const std::string raw = item->data().toString().toStdString();
            for (VaultProtectionMode m : allCases<VaultProtectionMode>())
                if (rawValue(m) == raw) coordinator_->setGlobalProtectionMode(m);
        });
    }
    menu->addSeparator();
    add(tr("Run Benign Attack Self-Test", "Uruchom bezpieczny autotest ochrony"), QKeySequence(Qt::CTRL | Qt::Key_T),
        [this] { coordinator_->runLiveProtectionSelfTest(); });
    // Where updates don't apply, the item is greyed out instead of left out. The Ctrl+U action of
    // the windows doesn't pass through this item, so checkForUpdatesAction tests the same
    // condition itself.
    add(mnemonicFree(updateItemTitle(autoUpdateStatus(), lang)), QKeySequence(Qt::CTRL | Qt::Key_U),
        [this] { checkForUpdatesAction(); })
        ->setEnabled(coordinator_->updatesAvailableForThisBuild());
    menu->addSeparator();

    QMenu* languages = menu->addMenu(tr("Interface Language", "Język interfejsu"));
    const ResolvedLanguage detected =
        LocalizationManager::detectSystemLanguage(LocalizationManager::macOSPreferredLanguages());
    // The tick follows the user's choice, while the texts use `lang`, the language that choice
    // resolves to.
    const AppLanguage chosen = coordinator_->appLanguage.get();
    for (AppLanguage language : allCases<AppLanguage>()) {
        QAction* item = languages->addAction(mnemonicFree(q(pickerTitle(language, lang, detected))));
        item->setCheckable(true);
        item->setChecked(language == chosen);
        item->setData(q(std::string(rawValue(language))));
        connect(item, &QAction::triggered, this, [this, item] {
            const std::string raw = item->data().toString().toStdString();
            for (AppLanguage l : allCases<AppLanguage>())
                if (rawValue(l) == raw) coordinator_->appLanguage.set(l);
        });
    }
    // The handler negates the coordinator's value and not the item's tick, so it is right even if
    // the setting changed while the menu was open. The quit confirmation below works the same way.
    QAction* autostart = add(ViewTexts::startAtLoginMenuItem(lang),
                             QKeySequence(), [this] {
                                 coordinator_->setLaunchAtLoginEnabled(!coordinator_->launchAtLoginEnabled.get());
                             });
    autostart->setCheckable(true);
    autostart->setChecked(coordinator_->launchAtLoginEnabled.get());
    QAction* confirm = add(tr("Confirm Before Quitting", "Potwierdzaj przed zamknięciem"), QKeySequence(),
                           [this] { coordinator_->confirmBeforeQuit.set(!coordinator_->confirmBeforeQuit.get()); });
    confirm->setCheckable(true);
    confirm->setChecked(coordinator_->confirmBeforeQuit.get());
    menu->addSeparator();
    add(tr("Quit Quellbarrow…", "Zakończ Quellbarrow…"), QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { requestQuit(); });
    return menu;
}

// At most one menu exists: the previous one is deleted before the next is built. A closed menu
// deletes itself, and the QPointer then reads null, which makes the delete harmless. popup()
// returns at once, so the menu has to outlive this call.
void MenuBarController::presentContextMenu(const QPoint& where) {
    delete shownMenu_.data();
    QMenu* menu = buildContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    shownMenu_ = menu;
    menu->popup(where);
}

QMenu* MenuBarController::shownMenu() const { return shownMenu_.data(); }

// In fallback mode popover_ is the fallback window, so this tells whether that window is visible.
bool MenuBarController::isPopoverShown() const { return popover_ && popover_->isVisible(); }

void MenuBarController::closePopover() {
    // The fallback window is the only surface without a tray: it stays.
    if (tray_ && isPopoverShown()) popover_->hide();
}

// Without a tray it never hides anything: a toggle just brings the fallback window to the front.
void MenuBarController::togglePopover() {
    if (tray_ && isPopoverShown())
        popover_->hide();
    else
        showPopover();
}

void MenuBarController::showPopover() {
    // Sized and placed with what it will show.
    popoverView_->bringUpToDate();
    popover_->adjustSize();
    if (tray_) {
        // Some desktops report no geometry for the tray icon. The popover then hangs from the
        // cursor, which is on the icon when a click brought us here.
        const QRect icon = tray_->geometry();
        const QPoint anchor = icon.isEmpty() ? QCursor::pos() : QPoint(icon.center().x(), icon.bottom() + 1);
        QRect frame(QPoint(anchor.x() - popover_->width() / 2, anchor.y()), popover_->size());
        if (QScreen* screen = QGuiApplication::screenAt(anchor)) {
            const QRect area = screen->availableGeometry();
            // Handles a panel at the bottom of the screen. With the usable area ending at 1039, an
            // anchor at y = 1070 and a height of 500, the frame would end at 1569; its bottom is
            // moved to min(1070, 1039) = 1039, just above the panel.
            if (frame.bottom() > area.bottom()) frame.moveBottom(std::min(anchor.y(), area.bottom()));
            // The inner max keeps the upper limit from falling below the lower one, which
            // std::clamp doesn't allow. A popover wider than the area is aligned with the left
            // edge.
            frame.moveLeft(std::clamp(frame.left(), area.left(), std::max(area.left(), area.right() - frame.width())));
            // Comes after the bottom correction, so for a popover taller than the area the top
            // stays visible and the lower end is cut.
            frame.moveTop(std::max(frame.top(), area.top()));
        }
        popover_->move(frame.topLeft());
    }
    popover_->show();
    popover_->raise();
    // The shortcuts work only in the active window, so showing and raising it isn't enough.
    popover_->activateWindow();
}

void MenuBarController::requestQuit() {
    closePopover();
    if (requestQuit_) requestQuit_();
}

// Creates the window on the first call and reuses it afterwards. The tab goes through the
// coordinator's selectedTab; neither the window nor its view is told directly. A window that is
// visible and not minimised keeps its place.
void MenuBarController::openControlCenter(ControlCenterTab tab) {
    coordinator_->selectedTab.set(tab);
    const QRect visible = currentActiveVisibleFrame();
    if (window_) {
        // Hidden or minimised: back at the centre of the screen under the cursor, at its size.
        if (!window_->isVisible() || window_->isMinimized()) {
            // Clears the minimised flag alone, so that other state flags stay as they are.
            window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
            window_->setGeometry(centeredWindowFrame(window_->size(), visible));
        }
    } else {
        auto* window = new ControlCenterWindow;
        window->setWindowTitle(windowTitle(activeLanguage()));
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, QBTheme::canvas());
        window->setPalette(palette);
        window->setAutoFillBackground(true);
        window->setMinimumSize(minimumWindowSize);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        controlCenterView_ = new ControlCenterView({coordinator_, signals_.get(), l10n_}, window);
        layout->addWidget(controlCenterView_);
        window->setGeometry(centeredWindowFrame(defaultWindowSize, visible));
        installShortcuts(*window);
        window_ = window;
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

// Fits the size to the area less 32 pixels, but never below the minimum. For 1240 × 740 in an area
// of 1920 × 1040 at the origin, the size is kept and the frame starts at (340, 150). In 1024 × 768
// the width becomes max(1160, 992) = 1160 and x = 512 - 580 = -68: the minimum wins and the window
// sticks out equally on both sides.
QRect MenuBarController::centeredWindowFrame(QSize size, const QRect& visible) {
    const int width = std::min(std::max(minimumWindowSize.width(), visible.width() - 32),
                               std::max(size.width(), minimumWindowSize.width()));
    const int height = std::min(std::max(minimumWindowSize.height(), visible.height() - 32),
                                std::max(size.height(), minimumWindowSize.height()));
    // Computed in floating point because QRect::center() works in whole pixels: for a width of
    // 1920 starting at 0 it gives 959, here it is 960.
    const double midX = visible.x() + visible.width() / 2.0;
    const double midY = visible.y() + visible.height() / 2.0;
    const int x = int(std::round(midX - width / 2.0));
    const int y = int(std::round(midY - height / 2.0));
    return {x, y, width, height};
}

// screenAt finds nothing when the cursor lies on no screen, so the later steps make sure that a
// usable rectangle comes back.
QRect MenuBarController::currentActiveVisibleFrame() {
    if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos())) return screen->availableGeometry();
    if (QScreen* screen = QGuiApplication::primaryScreen()) return screen->availableGeometry();
    const auto screens = QGuiApplication::screens();
    if (!screens.isEmpty()) return screens.front()->availableGeometry();
    return {0, 0, 1440, 900};
}

}  // namespace qb
