// Under a real X server: the access-log rows and the forensic inspector over real frozen children in
// a temporary home. Allow and Kill on the held rows act on the children; screenshots of both
// languages are saved as PNG files to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QMenu>

#include <sys/wait.h>

#include <cstdlib>

#include "coordinator/LiveProtectionHarness.h"
#include "support/ChildProcess.h"
#include "views/AccessLogEvents.h"
#include "views/CoordinatorSignals.h"
#include "views/QBTheme.h"
#include "views/controlcenter/accesslog/AccessLogRow.h"
#include "views/controlcenter/accesslog/ForensicInspector.h"
#include "views/controlcenter/accesslog/LiveAccessLogView.h"
#include "views/widgets/GlassCard.h"
#include "views/widgets/PaintedButton.h"

namespace qb {
namespace {

// Keeps the event loop running for at least ms milliseconds, so that timers, layout and painting
// go on; a plain sleep would hold them up. The limit of 10 ms for a round keeps the overshoot
// small.
void spin(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Spins first so that pending layout and painting are finished before the grab. The image is
// returned as well as saved, because the menu test reads its pixels.
QImage shoot(QWidget& widget, const QString& name) {
    spin(300);
    const QImage image = widget.grab().toImage();
    QDir().mkpath(QB_SCREENSHOT_DIR);
    image.save(QString(QB_SCREENSHOT_DIR) + "/" + name + ".png");
    return image;
}

// Freezes two cat processes, shows them beside older entries, then presses Allow on one and Kill
// on the other. Success is judged by the fate of the processes as well as by the rows.
TEST(AccessLogDisplayTest, AllowAndKillOnHeldRowsActOnRealFrozenChildren) {
    // Stops at once on another platform plugin, such as offscreen, where nothing would go through
    // an X server.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    testing::LiveProtectionHarness harness;
    harness.queue->drain();
    CoordinatorSignals signals(harness.coordinator, harness.queue, harness.localization);
    auto& coordinator = *harness.coordinator;

    // Routine browser reads (a folder), an earlier stopped read with a secret on its command line.
    const Date now = harness.clock->now();
    AccessEventList earlier;
    for (int32_t pid : {7301, 7302, 7303})
        earlier.push_back(testing::loggedEvent(pid, pid == 7301 ? "Google Chrome" : "Google Chrome Helper",
                                               "browser.chrome", "Google Chrome", VaultCategory::browser,
                                               pid == 7302 ? "/home/u/.config/google-chrome/Default/Login Data"
                                                           : "/home/u/.config/google-chrome/Default/Cookies",
                                               AccessVerdict::allowed, ThreatKind::ownerAccess, now));
    auto stopped = testing::loggedEvent(51500, "python3", "shell.aws", "AWS Credentials", VaultCategory::shellCredential,
                                        "/home/u/.aws/credentials", AccessVerdict::stopped,
                                        ThreatKind::shellOrScriptSecretAccess, now);
    // The value after --password is bait: the inspector must show it as <REDACTED>, which is
    // checked further down.
    stopped.actor.arguments = {"python3", "upload.py", "--password", "hunter2"};
    stopped.resolutionNote = "Terminated by user";
    earlier.push_back(stopped);
    // The older entries go in before the holds are reported. The later uses of front() rely on the
    // held reads standing ahead of them in the log.
    coordinator.accessLog.set(earlier);

    const auto secret = harness.secretFile();
    auto allowed = harness.startCat(secret);
    // The test itself reports the read to the source, naming the running child and the secret's
    // path.
    harness.source->report(harness.inspect(allowed.pid()), secret, "VNode/libproc");
    auto killed = harness.startCat(secret);
    harness.source->report(harness.inspect(killed.pid()), secret, "VNode/libproc");
    harness.queue->drain();
    ASSERT_EQ(coordinator.pendingHeldEvents.get().size(), 2u);
    // T is the state the kernel shows for a process stopped by a signal, so both children are
    // known to be frozen before a button is pressed.
    ASSERT_TRUE(test::waitForState(allowed.pid(), 'T'));
    ASSERT_TRUE(test::waitForState(killed.pid(), 'T'));

    // On the control center's canvas, as a user sees the tab.
    QWidget window;
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QBTheme::canvas());
    window.setPalette(palette);
    window.resize(1240, 720);
    // Declared after its parent window, so it is destroyed first and leaves the window's list of
    // children. In the other order the window would delete an object that lives on the stack.
    LiveAccessLogView view({harness.coordinator, &signals, harness.localization}, &window);
    view.resize(window.size());
    window.show();
    spin(200);
    // Open the folder and choose the held read of the second child.
    for (QWidget* widget : view.builtRows()) {
        auto* row = dynamic_cast<AccessLogRow*>(widget);
        // Allowed reads grouped into a folder have a group id, and expansion is set by that id.
        // Rows of single events are passed over.
        if (row->item().isAllowedFolder()) view.setExpandedFolderIDs({row->item().group().id});
    }
    view.setSelectedEventID(coordinator.accessLog.get().front().id);
    shoot(window, "access-log-rows-en");
    ASSERT_NE(view.inspector(), nullptr);
    shoot(*view.inspectorColumn(), "access-log-inspector-en");
    view.setSelectedEventID(stopped.id);
    shoot(*view.inspectorColumn(), "access-log-inspector-stopped-en");
    // The command line is found by its position, so a field added ahead of it in the inspector
    // shifts this index.
    EXPECT_EQ(view.inspector()->fields()[7].value, "python3 upload.py --password <REDACTED>");

    coordinator.appLanguage.set(AppLanguage::polish);
    harness.queue->drain();
    // The stopped event was chosen for the last picture; this goes back to the held one, so the
    // Polish pictures match the first English ones.
    view.setSelectedEventID(coordinator.accessLog.get().front().id);
    shoot(window, "access-log-rows-pl");
    shoot(*view.inspectorColumn(), "access-log-inspector-pl");

    // Searches the built rows anew on each call, so no row pointer has to outlive a rebuild.
    // Folder rows are ruled out by isSingle() before event() is read.
    const auto rowOf = [&](pid_t pid) -> AccessLogRow* {
        for (QWidget* widget : view.builtRows()) {
            auto* row = dynamic_cast<AccessLogRow*>(widget);
            if (row->item().isSingle() && row->item().event().actor.pid == pid) return row;
        }
        return nullptr;
    };
    ASSERT_NE(rowOf(allowed.pid())->allowButton(), nullptr);
    rowOf(allowed.pid())->allowButton()->click();
    const auto done = allowed.finish(20000);  // resumed: it prints the secret and exits
    ASSERT_TRUE(done.has_value());
    // The secret's text in the output shows that cat was resumed and finished its read, not merely
    // that it ended.
    EXPECT_EQ(done->second, "KEY\n");

    ASSERT_NE(rowOf(killed.pid())->killButton(), nullptr);
    rowOf(killed.pid())->killButton()->click();
    const auto status = killed.process.wait(20000);
    ASSERT_TRUE(status.has_value());
    // WTERMSIG has a meaning only when WIFSIGNALED holds, hence the order. A child that had been
    // resumed and exited normally would fail here.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);

    QElapsedTimer clock;
    clock.start();
    // Waits until both rows have lost their buttons or 20 seconds have passed. The same conditions
    // are checked again below, so running out of time shows up as a failure.
    while (clock.elapsed() < 20000 && (rowOf(allowed.pid())->allowButton() || rowOf(killed.pid())->killButton())) {
        harness.queue->drain();
        spin(20);
    }
    EXPECT_EQ(rowOf(allowed.pid())->allowButton(), nullptr);
    EXPECT_EQ(rowOf(killed.pid())->killButton(), nullptr);
    coordinator.stopMonitoring();
}

// The row's context menu as drawn: every item's icon beside its title, in both languages.
TEST(AccessLogDisplayTest, TheRowMenuDrawsAnIconBesideEveryItem) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    testing::LiveProtectionHarness harness;
    harness.queue->drain();
    CoordinatorSignals signals(harness.coordinator, harness.queue, harness.localization);
    // This event is not put in the log; it is handed straight to eventContextMenu below, so no row
    // has to exist for it.
    auto event = testing::loggedEvent(51501, "python3", "shell.aws", "AWS Credentials", VaultCategory::shellCredential,
                                      "/home/u/.aws/credentials", AccessVerdict::stopped,
                                      ThreatKind::shellOrScriptSecretAccess, harness.clock->now());
    event.actor.arguments = {"python3", "upload.py"};
    LiveAccessLogView view({harness.coordinator, &signals, harness.localization});
    for (AppLanguage language : {AppLanguage::english, AppLanguage::polish}) {
        harness.coordinator->appLanguage.set(language);
        harness.queue->drain();
        auto menu = view.eventContextMenu(event);
        // popup() returns at once, whereas exec() would block in a loop of its own until the menu
        // closed. The spin after it gives the menu time to be drawn.
        menu->popup(QPoint(100, 100));
        spin(300);
        const QImage image = shoot(*menu, language == AppLanguage::english ? "access-log-row-menu-en" : "access-log-row-menu-pl");
        // A grab is measured in device pixels and the menu's geometry in logical ones. On a
        // display scaled by 2, a menu 200 wide gives an image 400 wide, so the scale is 2 and x =
        // 10 is read at pixel 20.
        const qreal scale = image.width() / qreal(menu->width());
        int items = 0;
        for (QAction* action : menu->actions()) {
            if (action->isSeparator()) continue;
            ++items;
            // The icon column: the part of the item before its title.
            const QRect item = menu->actionGeometry(action);
            // Sampled close to the item's right edge at mid-height, a spot taken to be free of
            // icon and title. Reading it from the item itself keeps the test independent of the
            // theme's colours.
            const QColor background = image.pixelColor(int((item.right() - 2) * scale), int(item.center().y() * scale));
            int marked = 0;
            // Scans 18 columns: for an item starting at 0, x runs from 4 to 21. The title has to
            // start to the right of that, or its letters would be counted as an icon. Two rows are
            // skipped at the top to stay off the item's edge.
            for (int y = item.top() + 2; y < item.bottom() - 2; ++y)
                for (int x = item.left() + 4; x < item.left() + 22; ++x) {
                    const QColor c = image.pixelColor(int(x * scale), int(y * scale));
                    // Compares lightness, from 0 to 255, in both directions, so light icons on
                    // dark and dark ones on light both count. Against a background of 30, a pixel
                    // of 71 is marked and one of 70 is not.
                    if (std::abs(c.lightness() - background.lightness()) > 40) ++marked;
                }
            // At least seven marked points are wanted, so a stray pixel does not pass for an icon.
            // The title in the message tells which item failed.
            EXPECT_GT(marked, 6) << action->text().toStdString();
        }
        // Separators are not counted. Without this check an empty menu would pass, because the
        // loop above would have nothing to test.
        EXPECT_EQ(items, 4);
        menu->close();
    }
    // Monitoring is stopped while the view and the signals still exist; they are destroyed after
    // this line.
    harness.coordinator->stopMonitoring();
}

}  // namespace
}  // namespace qb
