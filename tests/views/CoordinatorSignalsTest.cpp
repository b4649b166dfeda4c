/*
 * Checks how a CoordinatorSignals adapter turns changes of the coordinator's observable
 * properties, and of the active language, into Qt signals. Each test drains the manual queue,
 * builds the adapter on the harness's coordinator, queue and localization, connects lambdas, makes
 * a change and drains again. Signals are expected from a drain, so an assertion placed before one
 * shows that nothing was sent synchronously. Destroying the adapter must end both its listening
 * and the signals it has already posted.
 */
#include <gtest/gtest.h>

#include <QObject>

#include <vector>

#include "coordinator/LiveProtectionHarness.h"
#include "views/CoordinatorSignals.h"

namespace qb {
namespace {

struct CoordinatorSignalsTest : ::testing::Test {
    testing::LiveProtectionHarness harness;
    ManualMainQueue& queue() { return *harness.queue; }
};

TEST_F(CoordinatorSignalsTest, AnnouncesAChangeOneTurnLaterOnceTheValueIsStored) {
    queue().drain();
    CoordinatorSignals adapter(harness.coordinator, harness.queue, harness.localization);
    std::vector<VaultProtectionMode> seen;
    // The slot reads the property back instead of taking a value from the signal, so it records
    // what a listener would find stored at that moment.
    QObject::connect(&adapter, &CoordinatorSignals::globalModeChanged,
                     [&] { seen.push_back(harness.coordinator->globalMode.get()); });
    queue().drain();
    EXPECT_TRUE(seen.empty());  // subscribing is no change

    harness.coordinator->setGlobalProtectionMode(VaultProtectionMode::watchOnly);
    EXPECT_TRUE(seen.empty());  // not during set()
    queue().drain();
    EXPECT_EQ(seen, (std::vector<VaultProtectionMode>{VaultProtectionMode::watchOnly}));
}

TEST_F(CoordinatorSignalsTest, ChangesWithinOneTurnGiveOneSignal) {
    queue().drain();
    CoordinatorSignals adapter(harness.coordinator, harness.queue, harness.localization);
    int tabChanges = 0;
    int quitChanges = 0;
    QObject::connect(&adapter, &CoordinatorSignals::selectedTabChanged, [&] { ++tabChanges; });
    QObject::connect(&adapter, &CoordinatorSignals::confirmBeforeQuitChanged, [&] { ++quitChanges; });
    harness.coordinator->selectedTab.set(ControlCenterTab::vaults);
    harness.coordinator->selectedTab.set(ControlCenterTab::settings);
    // Setting settings twice and passing through vaults still counts as one turn, so the drain
    // below raises the count to 1, not 2 or 3.
    harness.coordinator->selectedTab.set(ControlCenterTab::settings);
    queue().drain();
    EXPECT_EQ(tabChanges, 1);
    EXPECT_EQ(quitChanges, 0);  // each property has its own signal
    // A change after a delivered signal must post a new one; a flag left set from the first turn
    // would keep the count at 1.
    harness.coordinator->selectedTab.set(ControlCenterTab::accessLog);
    queue().drain();
    EXPECT_EQ(tabChanges, 2);
}

TEST_F(CoordinatorSignalsTest, ARealHeldEventReachesTheLogAndPendingSignals) {
    queue().drain();
    CoordinatorSignals adapter(harness.coordinator, harness.queue, harness.localization);
    size_t logSize = 0, pendingSize = 0;
    QObject::connect(&adapter, &CoordinatorSignals::accessLogChanged,
                     [&] { logSize = harness.coordinator->accessLog.get().size(); });
    QObject::connect(&adapter, &CoordinatorSignals::pendingHeldEventsChanged,
                     [&] { pendingSize = harness.coordinator->pendingHeldEvents.get().size(); });

    const auto secret = harness.secretFile();
    auto cat = harness.startCat(secret);
    harness.source->report(harness.inspect(cat.pid()), secret, "VNode/libproc");
    queue().drain();
    EXPECT_EQ(logSize, 1u);
    EXPECT_EQ(pendingSize, 1u);
    harness.coordinator->stopMonitoring();  // lets the child go
    EXPECT_TRUE(cat.finish().has_value());
}

TEST_F(CoordinatorSignalsTest, LanguageChangesAreAnnounced) {
    queue().drain();
    CoordinatorSignals adapter(harness.coordinator, harness.queue, harness.localization);
    int changes = 0;
    QObject::connect(&adapter, &CoordinatorSignals::activeLanguageChanged, [&] { ++changes; });
    // Set on the coordinator, not on the localization manager; the last assertion shows that the
    // choice got through to the manager.
    harness.coordinator->appLanguage.set(AppLanguage::polish);
    queue().drain();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(harness.localization->activeLanguage.get(), ResolvedLanguage::polish);
}

TEST_F(CoordinatorSignalsTest, AReleasedAdapterNeitherListensNorRunsItsPostedSignals) {
    queue().drain();
    int changes = 0;
    {
        CoordinatorSignals adapter(harness.coordinator, harness.queue, harness.localization);
        QObject::connect(&adapter, &CoordinatorSignals::globalModeChanged, [&] { ++changes; });
        // This signal is still waiting in the queue when the scope ends and the adapter is
        // destroyed.
        harness.coordinator->setGlobalProtectionMode(VaultProtectionMode::watchOnly);
    }
    harness.coordinator->setGlobalProtectionMode(VaultProtectionMode::armedHold);
    queue().drain();
    EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace qb
