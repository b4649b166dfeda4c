/*
 * Turns logind's sleep notice and Qt's application state into calls of registered handlers. The
 * constructor makes both subscriptions, observers wait in one map per event, and the two slots
 * filter the signals before running a map's handlers in order of registration.
 */
#include "app/QtSessionEvents.h"

#include <QDBusConnection>
#include <QGuiApplication>

namespace qb {

QtSessionEvents::QtSessionEvents(QObject* parent) : QObject(parent) {
    auto bus = QDBusConnection::systemBus();
    if (bus.isConnected())
        listeningForSleep_ = bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                         QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    // Without a QGuiApplication the cast gives null and this subscription is skipped, so the
    // application object must exist first.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, &QtSessionEvents::applicationStateChanged);
}

SessionEvents::ObserverId QtSessionEvents::observeWake(Handler handler) {
    const ObserverId id = nextObserver_++;
    wakeHandlers_.emplace(id, std::move(handler));
    return id;
}

SessionEvents::ObserverId QtSessionEvents::observeActivation(Handler handler) {
    const ObserverId id = nextObserver_++;
    activationHandlers_.emplace(id, std::move(handler));
    return id;
}

// Both maps draw ids from one counter, so an id is in at most one of them; an unknown id changes
// nothing.
void QtSessionEvents::removeObserver(ObserverId observer) {
    wakeHandlers_.erase(observer);
    activationHandlers_.erase(observer);
}

void QtSessionEvents::prepareForSleep(bool sleeping) {
    if (!sleeping) runAll(wakeHandlers_);
}

void QtSessionEvents::applicationStateChanged(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) runAll(activationHandlers_);
}

void QtSessionEvents::runAll(const std::map<ObserverId, Handler>& handlers) {
    // A handler may add or remove observers.
    const auto copy = handlers;
    // A handler removed during this round still gets its turn, and one added waits for the next
    // event.
    for (const auto& [id, handler] : copy) handler();
}

}  // namespace qb
