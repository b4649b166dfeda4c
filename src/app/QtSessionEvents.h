#pragma once

#include <QObject>

#include <map>

#include "platform/SessionEvents.h"

namespace qb {

// Wake = logind's PrepareForSleep(false) on the system bus; activation = the application
// becoming active. Lives on the GUI thread; handlers run there.
class QtSessionEvents final : public QObject, public SessionEvents {
    Q_OBJECT

public:
    explicit QtSessionEvents(QObject* parent = nullptr);

    ObserverId observeWake(Handler handler) override;
    ObserverId observeActivation(Handler handler) override;
    void removeObserver(ObserverId observer) override;

    // Whether the system bus took the subscription (false without a system bus).
    bool isListeningForSleep() const { return listeningForSleep_; }

public Q_SLOTS:
    // logind sends true before sleeping and false after waking.
    void prepareForSleep(bool sleeping);
    void applicationStateChanged(Qt::ApplicationState state);

private:
    static void runAll(const std::map<ObserverId, Handler>& handlers);

    bool listeningForSleep_ = false;
    ObserverId nextObserver_ = 1;
    std::map<ObserverId, Handler> wakeHandlers_;
    std::map<ObserverId, Handler> activationHandlers_;
};

}  // namespace qb
