// Under a real X server with `trayer` as the tray host: the tray icon over a real frozen child in
// a temporary home, its right-click menu, the popover and the control-center window, in both
// languages, saved as PNG files to look at. Without a tray host the fallback window appears.
#include <gtest/gtest.h>

#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QSystemTrayIcon>

#include "coordinator/LiveProtectionHarness.h"
#include "views/Trayer.h"
#include "views/alert/FloatingAlertPanelController.h"
#include "views/tray/MenuBarController.h"
#include "views/tray/TrayPopoverView.h"
#include "views/widgets/PaintedButton.h"

namespace qb {
namespace {

using test::Trayer;

template <class Condition>
bool waitFor(Condition condition, int ms = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void save(const QImage& image, const QString& name) {
    QDir().mkpath(QB_SCREENSHOT_DIR);
    image.save(QString(QB_SCREENSHOT_DIR) + "/" + name + ".png");
}

// The widget Qt embeds in the tray for the icon.
QWidget* trayIconWidget() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (QByteArray(widget->metaObject()->className()) == "QSystemTrayIconSys" && widget->isVisible()) return widget;
    return nullptr;
}

void click(QWidget* widget, Qt::MouseButton button) {
    const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
    const QPointF global = widget->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, button, button, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, button, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QApplication::sendEvent(widget, &release);
}

struct TrayDisplayTest : ::testing::Test {
    TrayDisplayTest() { harness.queue->drain(); }
    ~TrayDisplayTest() override { harness.coordinator->stopMonitoring(); }
    // The coordinator's queue is a manual one: run it alongside Qt's events.
    void settle(int ms = 200) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            harness.queue->drain();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    }
    std::unique_ptr<MenuBarController> controller(std::optional<bool> useTray = std::nullopt) {
        auto made = std::make_unique<MenuBarController>(harness.coordinator, harness.queue, harness.localization,
                                                        [this] { ++quitRequests; },
                                                        MenuBarController::Options{.useTray = useTray,
                                                                                   .openPopoverAtLaunch = true,
                                                                                   .alertSound = [] {}});
        settle();
        return made;
    }
    testing::LiveProtectionHarness harness;
    int quitRequests = 0;
};

TEST_F(TrayDisplayTest, WithoutATrayHostTheFallbackWindowAppears) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    auto tray = controller();
    EXPECT_FALSE(tray->usesTray());
    harness.queue->advance(0.4);
    ASSERT_TRUE(waitFor([&] { return tray->fallbackWindow()->isVisible(); }));
    settle(300);
    save(tray->fallbackWindow()->grab().toImage(), "tray-fallback-en");
}

TEST_F(TrayDisplayTest, TheTrayIconMenuPopoverAndWindowFollowARealFrozenChildInBothLanguages) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    Trayer trayer;
    ASSERT_TRUE(trayer.started());
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    auto tray = controller();
    ASSERT_TRUE(tray->usesTray());
    ASSERT_TRUE(waitFor([] { return trayIconWidget() != nullptr; }));
    ASSERT_TRUE(waitFor([&] { return !tray->trayIcon()->geometry().isEmpty(); }));

    // The popover opens by itself once after launch, under the icon.
    harness.queue->advance(0.4);
    ASSERT_TRUE(waitFor([&] { return tray->isPopoverShown(); }));
    tray->closePopover();
    EXPECT_FALSE(tray->isPopoverShown());

    const QRect iconArea = tray->trayIcon()->geometry().adjusted(-60, -4, 8, 4);
    auto shootIcon = [&](const QString& name) {
        settle(300);
        save(QGuiApplication::primaryScreen()->grabWindow(0).copy(iconArea).toImage(), name);
    };
    shootIcon("tray-icon-armed");
    EXPECT_EQ(tray->trayIcon()->toolTip().toStdString(), "Quellbarrow — Armed (Hold & Ask)");

    // A real `cat` of the secret, frozen by the coordinator.
    const auto secret = harness.secretFile();
    auto cat = harness.startCat(secret);
    harness.source->report(harness.inspect(cat.pid()), secret, "VNode/libproc");
    settle();
    ASSERT_EQ(harness.coordinator->pendingHeldEvents.get().size(), 1u);
    EXPECT_EQ(tray->currentSymbol(), "exclamationmark.shield.fill");
    EXPECT_EQ(tray->trayIcon()->toolTip().toStdString(), "Quellbarrow — 1 unauthorized process(es) held");
    shootIcon("tray-icon-held");

    // A right click opens the menu built anew.
    click(trayIconWidget(), Qt::RightButton);
    ASSERT_TRUE(waitFor([&] { return tray->shownMenu() && tray->shownMenu()->isVisible(); }));
    settle(300);
    save(tray->shownMenu()->grab().toImage(), "tray-menu-en");
    QAction* watch = nullptr;
    for (QAction* action : tray->shownMenu()->actions())
        if (action->text() == "Watch Only") watch = action;
    ASSERT_NE(watch, nullptr);
    watch->trigger();
    tray->shownMenu()->close();
    settle();
    EXPECT_EQ(harness.coordinator->globalMode.get(), VaultProtectionMode::watchOnly);
    harness.coordinator->setGlobalProtectionMode(VaultProtectionMode::armedHold);
    settle();

    // A left click opens the popover with the held process.
    click(trayIconWidget(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return tray->isPopoverShown(); }));
    settle(300);
    TrayPopoverView& view = *tray->popoverView();
    ASSERT_NE(view.heldCard(), nullptr);
    EXPECT_EQ(view.heldTitleLabel()->text().toStdString(), "HELD PROCESS (PID " + std::to_string(cat.pid()) + ")");
    save(tray->popover()->grab().toImage(), "tray-popover-en");

    // Polish: the icon's tooltip, the menu and the popover.
    harness.coordinator->appLanguage.set(AppLanguage::polish);
    settle();
    EXPECT_EQ(tray->trayIcon()->toolTip().toStdString(), "Quellbarrow — 1 wstrzymany nieautoryzowany proces");
    save(tray->popover()->grab().toImage(), "tray-popover-pl");
    tray->closePopover();
    click(trayIconWidget(), Qt::RightButton);
    ASSERT_TRUE(waitFor([&] { return tray->shownMenu() && tray->shownMenu()->isVisible(); }));
    settle(300);
    save(tray->shownMenu()->grab().toImage(), "tray-menu-pl");
    tray->shownMenu()->close();
    settle();

    // "Allow Once" resumes the frozen child, which reads on.
    click(trayIconWidget(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return tray->isPopoverShown(); }));
    ASSERT_NE(view.allowOnceButton(), nullptr);
    view.allowOnceButton()->click();
    settle();
    EXPECT_TRUE(harness.coordinator->pendingHeldEvents.get().empty());
    EXPECT_EQ(harness.signalsTo(cat.pid()).back().signal, SIGCONT);
    const auto finished = cat.finish();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->second, "KEY\n");
    EXPECT_EQ(tray->currentSymbol(), "lock.shield.fill");
    shootIcon("tray-icon-after-allow");

    // The window: 1240 × 740 on the 1280 × 800 screen, retitled by a language change.
    tray->closePopover();
    tray->openControlCenter(ControlCenterTab::accessLog);
    QWidget* window = tray->controlCenterWindow();
    ASSERT_TRUE(waitFor([&] { return window->isVisible(); }));
    settle(300);
    EXPECT_EQ(QGuiApplication::primaryScreen()->geometry().size(), QSize(1280, 800));
    EXPECT_EQ(window->size(), QSize(1240, 740));
    EXPECT_EQ(window->windowTitle().toStdString(), "Quellbarrow — Ochrona sekretów i sejfów w Linuksie");
    harness.coordinator->appLanguage.set(AppLanguage::english);
    settle();
    EXPECT_EQ(window->windowTitle().toStdString(), "Quellbarrow — Linux Secrets & Vault Guard");
    window->close();
    tray.reset();
    settle();
}

// A reader held in the moment after launch raises its alert before the popover's time to open
// itself comes: the popover then stays shut rather than cover the alert.
TEST_F(TrayDisplayTest, APopoverDueAtLaunchDoesNotCoverTheAlertOfAProcessHeldMeanwhile) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    Trayer trayer;
    ASSERT_TRUE(trayer.started());
    ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    auto tray = controller();
    ASSERT_TRUE(tray->usesTray());
    ASSERT_TRUE(waitFor([&] { return !tray->trayIcon()->geometry().isEmpty(); }));

    const auto secret = harness.secretFile();
    auto cat = harness.startCat(secret);
    harness.source->report(harness.inspect(cat.pid()), secret, "VNode/libproc");
    settle();
    ASSERT_TRUE(tray->alertPanelController()->isPanelVisible());
    harness.queue->advance(0.4);
    settle(500);
    EXPECT_FALSE(tray->isPopoverShown());
    EXPECT_TRUE(tray->alertPanelController()->isPanelVisible());
    save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "launch-held-alert-en");

    // The tray still opens the popover on a click, beside the alert.
    click(trayIconWidget(), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return tray->isPopoverShown(); }));
    tray->closePopover();
    harness.coordinator->allowEvent(harness.coordinator->pendingHeldEvents.get().front(), RuleDuration::once, false);
    settle();
    ASSERT_TRUE(cat.finish());
}

}  // namespace
}  // namespace qb
