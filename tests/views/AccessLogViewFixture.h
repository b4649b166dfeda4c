/*
 * Gives access-log view tests their shared starting point: a harness whose coordinator feeds a
 * signal adapter, and a context that hands both to a view. A test builds events with the two
 * helpers, puts them in the coordinator's log, and then reads or clicks the rows that result.
 * Posted work waits in the harness queue, so a change made directly on the coordinator needs a
 * settle before the view is read.
 */
#pragma once

// An Access Log tab over a real coordinator in a temporary home, with the list rows, the inspector
// and mouse clicks within reach.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "coordinator/LiveProtectionHarness.h"
#include "views/AccessLogEvents.h"
#include "views/CoordinatorSignals.h"
#include "views/QtWaiting.h"
#include "views/controlcenter/accesslog/AccessLogRow.h"
#include "views/controlcenter/accesslog/ForensicInspector.h"
#include "views/controlcenter/accesslog/LiveAccessLogView.h"

namespace qb::testing {

struct AccessLogViewFixture : ::testing::Test {
    AccessLogViewFixture() {
        // Anything queued while the harness was built runs before the adapter exists, so it cannot
        // be mistaken for something a test caused.
        harness.queue->drain();
        signals = std::make_unique<CoordinatorSignals>(harness.coordinator, harness.queue, harness.localization);
    }
    ~AccessLogViewFixture() override { harness.coordinator->stopMonitoring(); }

    ControlCenterContext context() { return {harness.coordinator, signals.get(), harness.localization}; }
    // Runs what the coordinator posted, then the deferred deletions of replaced rows.
    void settle() {
        harness.queue->drain();
        test::flushViewRefreshes();
        // The event type is named because a plain processEvents() leaves deferred deletions
        // waiting when no event loop is running.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    ProtectionCoordinator& coordinator() { return *harness.coordinator; }
    void setLog(AccessEventList events) {
        coordinator().accessLog.set(std::move(events));
        settle();
    }
    void polish() {
        coordinator().appLanguage.set(AppLanguage::polish);
        settle();
    }

    AccessEvent browser(int32_t pid, std::string path = "/home/u/.config/google-chrome/Default/Cookies",
                        double at = 800000000) {
        return loggedEvent(pid, "Google Chrome", "browser.chrome", "Google Chrome", VaultCategory::browser,
                           std::move(path), AccessVerdict::allowed, ThreatKind::ownerAccess, Date::fromReference(at));
    }
    AccessEvent threat(int32_t pid, AccessVerdict verdict, double at = 800000000) {
        return loggedEvent(pid, "cat", "shell.ssh", "SSH Keys (.ssh)", VaultCategory::shellCredential,
                           "/home/u/.ssh/id_ed25519", verdict, ThreatKind::unauthorizedVaultAccess,
                           Date::fromReference(at));
    }

    // A built row of another type becomes a null entry instead of being dropped, so indexes here
    // match those of builtRows().
    static std::vector<AccessLogRow*> rows(const LiveAccessLogView& view) {
        std::vector<AccessLogRow*> out;
        for (QWidget* row : view.builtRows()) out.push_back(dynamic_cast<AccessLogRow*>(row));
        return out;
    }
    static void click(QWidget* widget) {
        const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
        QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        // The last button argument is the state after the event, hence NoButton on release. Both
        // events go to the same pointer, so the widget must survive its press.
        QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
    }

    LiveProtectionHarness harness;
    // Declared after the harness so that it is destroyed first, while the coordinator and queue it
    // was given still exist.
    std::unique_ptr<CoordinatorSignals> signals;
};

}  // namespace qb::testing
