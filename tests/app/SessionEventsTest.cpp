#include <gtest/gtest.h>

#include <QGuiApplication>

#include "app/QtSessionEvents.h"

namespace qb {
namespace {

TEST(QtSessionEventsTest, WakeIsTheEndOfSleepAndActivationTheActiveState) {
    QtSessionEvents events;
    int wakes = 0, activations = 0;
    const auto wake = events.observeWake([&] { ++wakes; });
    events.observeActivation([&] { ++activations; });

    events.prepareForSleep(true);  // going to sleep
    EXPECT_EQ(wakes, 0);
    events.prepareForSleep(false);
    EXPECT_EQ(wakes, 1);

    // The application object's own signal reaches the observers.
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(activations, 0);
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(activations, 1);

    events.removeObserver(wake);
    events.prepareForSleep(false);
    EXPECT_EQ(wakes, 1);
}

TEST(QtSessionEventsTest, AnObserverMayRemoveItselfWhileRunning) {
    QtSessionEvents events;
    int runs = 0;
    SessionEvents::ObserverId id = 0;
    id = events.observeWake([&] {
        ++runs;
        events.removeObserver(id);
    });
    events.prepareForSleep(false);
    events.prepareForSleep(false);
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace qb
