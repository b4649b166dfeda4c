/*
 * Runs one reusable floating window that shows a single access event at a time and moves on when
 * that event is settled. Presenting an event stores it as the current one, hands the card
 * callbacks bound to it, then sizes, places and shows the window. Verdicts go to the coordinator,
 * and its changes come back through subscriptions that either bring up the next waiting event or
 * hide the window. Hiding clears the current event, which also turns the list handlers into no-ops
 * until the next alert.
 */
#include "views/alert/FloatingAlertPanelController.h"

#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <functional>

#include "coordinator/ProtectionCoordinator.h"
#include "views/alert/CriticalAlertCardView.h"

namespace qb {
namespace {

// On X11 the panel shows on every workspace: _NET_WM_DESKTOP = 0xFFFFFFFF, set on the window
// for the window manager to read when it maps it, and asked of the manager once it is mapped.
void showOnAllWorkspaces(QWidget& window, bool mapped) {
    // The native calls below apply to X11 only; on other platforms the window keeps its default
    // workspace behaviour.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window.winId());
    static constexpr char name[] = "_NET_WM_DESKTOP";
    // This waits for a round trip to the X server. The name's length leaves out the terminating
    // zero (16 - 1 = 15), and the 0 before it creates the atom if it does not exist yet.
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
    if (!reply) return;
    const xcb_atom_t atom = reply->atom;
    // xcb hands the reply over as malloc'ed memory that the caller must free.
    free(reply);
    const uint32_t allDesktops = 0xFFFFFFFF;
    // A window manager reads the property when the window is mapped; for a mapped window the
    // change has to be requested by a message to the root window instead.
    if (!mapped) {
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom, XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    } else {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = id;
        message.type = atom;
        message.data.data32[0] = allDesktops;
        message.data.data32[1] = 2;  // a pager-like request: the user asked for it
        xcb_send_event(connection, 0, screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    }
    // xcb buffers requests, so without a flush they could stay unsent for a while.
    xcb_flush(connection);
}

std::unique_ptr<QWidget> makePanel() {
    // The flags and attributes work together: the window stays on top and has no frame, and
    // showing it leaves the focus with the window the user is working in.
    auto panel = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                        Qt::WindowDoesNotAcceptFocus);
    panel->setObjectName("floatingAlertPanel");
    panel->setWindowTitle(QStringLiteral("Quellbarrow"));
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setFocusPolicy(Qt::NoFocus);
    return panel;
}

}  // namespace

FloatingAlertPanelController::FloatingAlertPanelController(const std::shared_ptr<ProtectionCoordinator>& coordinator,
                                                           DetailsHandler onOpenDetails, Sound sound,
                                                           std::shared_ptr<LocalizationManager> l10n)
    : coordinator_(coordinator),
      onOpenDetails_(std::move(onOpenDetails)),
      sound_(std::move(sound)),
      l10n_(l10n ? std::move(l10n) : LocalizationManager::shared().shared_from_this()) {
    if (coordinator) observeCoordinator(*coordinator);
    // A language change rewraps every text of the card, which retranslates in its own
    // subscription: one turn later the panel takes the card's new height.
    const std::weak_ptr<bool> alive = alive_;
    bool initial = true;
    // The subscription delivers the current language at once. That first call is swallowed by the
    // lambda's own copy of `initial`, which is why the lambda is mutable.
    const auto id = l10n_->activeLanguage.subscribe([this, alive, initial](ResolvedLanguage) mutable {
        if (initial) {
            initial = false;
            return;
        }
        if (!panel_) return;
        // The panel is the timer's context object, so a pending call is dropped if the panel is
        // destroyed first.
        QTimer::singleShot(0, panel_.get(), [this, alive] {
            if (alive.lock()) fitPanelToCard();
        });
    });
    // The closure shares ownership of the manager, so it still exists when the destructor
    // unsubscribes.
    cancellables_.push_back([l10n = l10n_, id] { l10n->activeLanguage.unsubscribe(id); });
}

FloatingAlertPanelController::~FloatingAlertPanelController() {
    *alive_ = false;
    for (auto& cancel : cancellables_) cancel();
}

void FloatingAlertPanelController::observeCoordinator(ProtectionCoordinator& coordinator) {
    // Each subscription skips the value it is handed at once, and does nothing once the
    // controller is gone; it sees a change before the coordinator stores it.
    const std::weak_ptr<bool> alive = alive_;
    // Subscribes to one coordinator property and queues the matching unsubscribe, so that each
    // watched property is released in the destructor.
    auto watch = [&](auto& property, auto handler) {
        using Value = std::decay_t<decltype(property.get())>;
        bool initial = true;
        const auto id = property.subscribe([alive, handler, initial](const Value& value) mutable {
            if (initial) {
                initial = false;
                return;
            }
            if (alive.lock()) handler(value);
        });
        std::weak_ptr<ProtectionCoordinator> owner = coordinator.weak_from_this();
        // `property` is a reference into the coordinator, so it may be touched only while the lock
        // keeps the coordinator alive; if the coordinator is already gone, there is nothing to
        // unsubscribe from.
        cancellables_.push_back([owner, &property, id] {
            if (auto kept = owner.lock()) property.unsubscribe(id);
        });
    };
    watch(coordinator.pendingHeldEvents, [this](const AccessEventList& list) { handlePendingHeldEventsChanged(list); });
    watch(coordinator.accessLog, [this](const AccessEventList& log) { handleAccessLogChanged(log); });
    watch(coordinator.globalMode, [this](VaultProtectionMode mode) {
        if (mode == VaultProtectionMode::disabled) hidePanel();
    });
}

// Makes `event` the current one and shows it, reusing the window and card after the first call.
// With the coordinator gone it returns at once and leaves the panel as it was, since no verdict
// could be delivered.
void FloatingAlertPanelController::presentAlert(const AccessEvent& event, bool playSound) {
    if (coordinator_.expired()) return;
    currentDisplayedEvent_ = event;

    const std::weak_ptr<bool> alive = alive_;
    const std::weak_ptr<ProtectionCoordinator> coordinator = coordinator_;
    // The event is captured by value, so a verdict applies to the event the card was given with
    // this callback, whatever is current by then.
    auto onAllow = [this, alive, coordinator, event](RuleDuration duration, bool applyToAllVaults) {
        if (auto c = coordinator.lock()) c->allowEvent(event, duration, applyToAllVaults);
        if (alive.lock()) closeOrShowNext();
    };
    auto onDenyKill = [this, alive, coordinator, event](bool permanent) {
        if (auto c = coordinator.lock()) c->denyAndKillEvent(event, permanent);
        if (alive.lock()) closeOrShowNext();
    };
    auto onViewDetails = [this, alive, event] {
        if (!alive.lock()) return;
        if (onOpenDetails_) onOpenDetails_(event);
        // The details handler is outside code and may have destroyed the controller, so the flag
        // is checked a second time.
        if (alive.lock()) hidePanel();
    };
    auto onDismiss = [this, alive] {
        if (alive.lock()) hidePanel();
    };

    if (!panel_) panel_ = makePanel();
    // One card for the panel's life: each next event changes its texts.
    if (card_) {
        card_->setEvent(event, std::move(onAllow), std::move(onDenyKill), std::move(onViewDetails),
                        std::move(onDismiss));
    } else {
        // The panel is the card's Qt parent and deletes it; `card_` is only a plain pointer to it.
        card_ = new CriticalAlertCardView(event, std::move(onAllow), std::move(onDenyKill), std::move(onViewDetails),
                                          std::move(onDismiss), l10n_, panel_.get());
        card_->show();
    }
    fitPanelToCard();

    // Read before `show()`, because the workspace request is needed only on a change from hidden
    // to visible, once before mapping and once after.
    const bool wasVisible = panel_->isVisible();
    if (!wasVisible) {
        panel_->winId();  // the native window, so the workspace hint is on it before it maps
        showOnAllWorkspaces(*panel_, false);
    }
    panel_->show();
    panel_->raise();
    if (!wasVisible) showOnAllWorkspaces(*panel_, true);
    if (playSound && sound_) sound_();
}

// The order matters: the layout is activated first, then the card's height is measured, then the
// panel is sized and placed. A card 230 high sits at the top of a panel of 265, the minimum; a
// card of 300 makes the panel 300 high.
void FloatingAlertPanelController::fitPanelToCard() {
    if (!panel_ || !card_) return;
    // Nested layouts keep their measures until the card's layout is activated again.
    if (QLayout* layout = card_->layout()) layout->activate();
    const int cardHeight = card_->heightForWidth(panelWidth);
    const QSize size(panelWidth, std::max(minimumPanelHeight, cardHeight));
    if (card_->geometry() != QRect(0, 0, panelWidth, cardHeight)) card_->setGeometry(0, 0, panelWidth, cardHeight);
    if (panel_->size() != size) panel_->setFixedSize(size);
    positionTopRight(*panel_, size);
}

void FloatingAlertPanelController::positionTopRight(QWidget& panel, QSize size) {
    panel.setGeometry(topRightFrame(size, placementScreen()));
}

QScreen* FloatingAlertPanelController::placementScreen() {
    if (QScreen* primary = QGuiApplication::primaryScreen()) return primary;
    const auto screens = QGuiApplication::screens();
    return screens.isEmpty() ? nullptr : screens.first();
}

QRect FloatingAlertPanelController::topRightFrame(QSize size, const QScreen* screen) {
    const QRect visible = screen ? screen->availableGeometry() : QRect(0, 0, 1440, 900);
    // On the fallback screen a panel 440 wide starts at x = 0 + 1440 - 440 - 18 = 982 and y = 14.
    return {visible.x() + visible.width() - panelWidth - rightMargin, visible.y() + topMargin, size.width(),
            size.height()};
}

void FloatingAlertPanelController::dismissPanel() { hidePanel(); }

// The window and card are kept for the next alert; only the current event is forgotten.
void FloatingAlertPanelController::hidePanel() {
    currentDisplayedEvent_.reset();
    if (panel_) panel_->hide();
}

bool FloatingAlertPanelController::isPanelVisible() const { return panel_ && panel_->isVisible(); }

QWidget* FloatingAlertPanelController::panel() const { return panel_.get(); }

void FloatingAlertPanelController::closeOrShowNext() {
    const auto coordinator = coordinator_.lock();
    if (coordinator && !coordinator->pendingHeldEvents.get().empty()) {
        const AccessEvent& next = coordinator->pendingHeldEvents.get().front();
        // If the front event is already on the card, for instance because the pending-list handler
        // has just presented it, the panel is left alone.
        if (!currentDisplayedEvent_ || currentDisplayedEvent_->id != next.id) {
            // A copy: presenting may change the list the reference points into.
            const AccessEvent shown = next;
            presentAlert(shown, false);
        }
        return;
    }
    hidePanel();
}

// Follows held events only; the access log handler covers the rest. It works from the list it is
// passed, because the coordinator's stored list is not updated yet at this point.
void FloatingAlertPanelController::handlePendingHeldEventsChanged(const AccessEventList& pending) {
    if (!currentDisplayedEvent_ || !currentDisplayedEvent_->isProcessCurrentlyHeld) return;
    if (pending.empty()) {
        hidePanel();
        return;
    }
    const AccessEvent& shown = *currentDisplayedEvent_;
    // Another pending event of the same process on the same vault also counts, so the card stays
    // up even when the shown id has left the list.
    const bool stillPending = std::any_of(pending.begin(), pending.end(), [&](const AccessEvent& e) {
        return e.id == shown.id || (e.actor.pid == shown.actor.pid && e.vaultID == shown.vaultID);
    });
    if (stillPending) return;
    const AccessEvent next = pending.front();
    presentAlert(next, false);
}

// An event that is not held never waits in the pending list, so its log entry decides: the card
// moves on when the entry is gone, is now allowed, or carries a different resolution note than
// when it was shown.
void FloatingAlertPanelController::handleAccessLogChanged(const AccessEventList& log) {
    if (!currentDisplayedEvent_ || currentDisplayedEvent_->isProcessCurrentlyHeld) return;
    const AccessEvent& shown = *currentDisplayedEvent_;
    const auto entry = std::find_if(log.begin(), log.end(), [&](const AccessEvent& e) { return e.id == shown.id; });
    if (entry == log.end() || entry->verdict == AccessVerdict::allowed || entry->resolutionNote != shown.resolutionNote)
        closeOrShowNext();
}

}  // namespace qb
