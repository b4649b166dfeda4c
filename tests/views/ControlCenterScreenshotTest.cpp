// Under a real X server: the control-center window over a real frozen child in a temporary home,
// in both languages, saved as PNG files to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>

#include "coordinator/LiveProtectionHarness.h"
#include "services/AutoUpdateStatus.h"
#include "views/AccessLogEvents.h"
#include "views/CoordinatorSignals.h"
#include "views/QBTheme.h"
#include "views/QtWaiting.h"
#include "views/controlcenter/ControlCenterView.h"
#include "views/widgets/PaintedButton.h"

namespace qb {
namespace {

using test::settle;

// Waits before grabbing so that pending redraws reach the image, and returns the same image it
// saves, so the checks look at what a person would see in the file.
QImage shoot(QWidget& window, const QString& name) {
    settle(300);
    const QImage image = window.grab().toImage();
    QDir().mkpath(QB_SCREENSHOT_DIR);
    image.save(QString(QB_SCREENSHOT_DIR) + "/" + name + ".png");
    return image;
}

// Each channel must differ by less than the tolerance: at 40, a red of 200 matches 239 but not
// 240. The slack admits blended edges.
bool near(const QColor& a, const QColor& b, int tolerance = 40) {
    return std::abs(a.red() - b.red()) < tolerance && std::abs(a.green() - b.green()) < tolerance &&
           std::abs(a.blue() - b.blue()) < tolerance;
}

// Pixels of the colour inside a region of the image.
int pixelsNear(const QImage& image, const QRect& region, const QColor& color) {
    int count = 0;
    // QRect's bottom() and right() are the last row and column inside the rectangle, so the loops
    // include them.
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            if (near(image.pixelColor(x, y), color)) ++count;
    return count;
}

// Goes from a reported read to painted pixels: the child is held first, then the window is built
// over that state, photographed, and switched to Polish while still open.
TEST(ControlCenterScreenshotTest, AFrozenChildShowsItsCountAndTheCriticalGlowInBothLanguages) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    testing::LiveProtectionHarness harness;
    harness.queue->drain();
    CoordinatorSignals signals(harness.coordinator, harness.queue, harness.localization);
    auto& coordinator = *harness.coordinator;

    // Routine browser reads and an earlier stopped one, below the held read to come.
    const Date now = harness.clock->now();
    // Three allowed reads and one stopped one. None of them is held, so the badge checked later
    // must come from the child alone.
    AccessEventList earlier;
    for (int32_t pid : {7301, 7302, 7303})
        earlier.push_back(testing::loggedEvent(pid, pid == 7301 ? "Google Chrome" : "Google Chrome Helper",
                                               "browser.chrome", "Google Chrome", VaultCategory::browser,
                                               "/home/u/.config/google-chrome/Default/Cookies", AccessVerdict::allowed,
                                               ThreatKind::ownerAccess, now));
    earlier.push_back(testing::loggedEvent(5150, "python3", "shell.aws", "AWS Credentials", VaultCategory::shellCredential,
                                           "/home/u/.aws/credentials", AccessVerdict::stopped,
                                           ThreatKind::shellOrScriptSecretAccess, now));
    coordinator.accessLog.set(earlier);

    const auto secret = harness.secretFile();
    auto cat = harness.startCat(secret);
    // The read is reported by hand through the harness's source. The coordinator's reaction is
    // complete only after the queue is drained, which is why the checks follow the drain.
    harness.source->report(harness.inspect(cat.pid()), secret, "VNode/libproc");
    harness.queue->drain();
    ASSERT_EQ(coordinator.pendingHeldEvents.get().size(), 1u);
    ASSERT_TRUE(test::waitForState(cat.pid(), 'T'));  // really frozen

    // Set before the view is built, so the capsule has to pick up a status that already exists and
    // not only later changes.
    coordinator.autoUpdateStatus.set(AutoUpdateStatus::readyToInstall("2.1.0", harness.home.at("Staged.app")));
    ControlCenterView view({harness.coordinator, &signals, harness.localization});
    view.resize(1240, 740);
    view.show();
    // Bounds the wait for the window at ten seconds, so a display that never shows it leads to
    // failed checks and not to a hang.
    QElapsedTimer clock;
    clock.start();
    while (!view.isVisible() && clock.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    const QImage english = shoot(view, "control-center-en");
    auto* logTab = view.tabButton(ControlCenterTab::accessLog);
    EXPECT_EQ(logTab->look().badge, QString("1"));
    EXPECT_EQ(view.pendingUpdateCapsule()->text(), "Update v2.1.0 Ready");
    // The tab's rectangle is moved into window coordinates because the image covers the whole
    // window. These match image pixels only at a device pixel ratio of 1.
    const QRect tabArea(logTab->mapTo(&view, QPoint(0, 0)), logTab->size());
    EXPECT_GT(pixelsNear(english, tabArea, QBTheme::warning()), 20);  // the count's capsule
    // The bottom-trailing glow leans red: critical, not good.
    const QColor corner = english.pixelColor(english.width() - 3, english.height() - 3);
    // The margin rules out a nearly neutral corner: with red at 40, green at 31 passes and green
    // at 32 does not.
    EXPECT_GT(corner.red(), corner.green() + 8);

    coordinator.appLanguage.set(AppLanguage::polish);
    // Without this drain the open window would not yet have heard of the language change when the
    // second picture is taken.
    harness.queue->drain();
    const QImage polish = shoot(view, "control-center-pl");
    EXPECT_EQ(logTab->text(), "Dziennik dostępu");
    EXPECT_NE(english, polish);

    coordinator.stopMonitoring();  // lets the child go
    EXPECT_TRUE(cat.finish().has_value());
}

}  // namespace
}  // namespace qb
