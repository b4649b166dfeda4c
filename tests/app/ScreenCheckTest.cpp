// Under a real X server with `trayer` as the tray host: every window of the application over a
// real frozen child in a temporary home, in both languages, walked as a user sees it (words,
// mnemonics, cut texts, contrast, light popups, what a screen reader is told). Each window,
// menu and popup is saved as a PNG file under screenshots/screen-check/.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QSystemTrayIcon>

#include "app/QuitConfirmationAlert.h"
#include "app/UpdateInstallAlert.h"
#include "coordinator/LiveProtectionHarness.h"
#include "services/AutoUpdateStatus.h"
#include "views/AccessLogEvents.h"
#include "views/ApplicationStyle.h"
#include "views/QtWaiting.h"
#include "views/ScreenWalker.h"
#include "views/Trayer.h"
#include "views/alert/FloatingAlertPanelController.h"
#include "views/tray/MenuBarController.h"

namespace qb {
namespace {

using test::runUntil;
using test::ScreenWalker;
using test::settle;

// The visible widget whose accessible name or painted text is `words`, as a user finds it.
QWidget* showing(QWidget& root, const QString& words) {
    for (QWidget* widget : root.findChildren<QWidget*>()) {
        if (!widget->isVisible() || widget->visibleRegion().isEmpty()) continue;
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
        if ((face && face->text(QAccessible::Name) == words) || widget->toolTip() == words) return widget;
        for (const auto& t : test::paintedTexts(*widget))
            if (t.text == words) return widget;
    }
    return nullptr;
}

// The words of a menu item as drawn: "&&" is one "&", a single "&" is no character.
QString drawn(QString text) { return text.replace("&&", QChar(1)).remove('&').replace(QChar(1), '&'); }

// Each mode menu under `root` (one holding an item per mode) marks exactly one mode; the
// titles of the marked ones, in order.
QStringList markedModes(QWidget& root, ResolvedLanguage lang) {
    QStringList titles;
    for (VaultProtectionMode mode : allCases<VaultProtectionMode>())
        titles << QString::fromStdString(localizedTitle(mode, lang));
    QStringList marked;
    QList<QMenu*> menus = root.findChildren<QMenu*>();
    if (auto* menu = qobject_cast<QMenu*>(&root)) menus.prepend(menu);
    for (QMenu* menu : menus) {
        int found = 0, checked = 0;
        for (QAction* action : menu->actions())
            if (titles.contains(drawn(action->text()))) {
                ++found;
                if (action->isChecked()) {
                    ++checked;
                    marked << drawn(action->text());
                }
            }
        if (found == int(titles.size())) {
            EXPECT_EQ(checked, 1) << drawn(menu->actions().front()->text()).toStdString();
        }
    }
    return marked;
}

void click(QWidget* widget) {
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) button->click();
}

struct ScreenCheckTest : ::testing::Test {
    // The application's own style, as its main sets it.
    ScreenCheckTest() {
        ApplicationStyle::install();
        harness.queue->drain();
    }
    ~ScreenCheckTest() override { harness.coordinator->stopMonitoring(); }
    void run(int ms = 200) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            harness.queue->drain();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    }
    testing::LiveProtectionHarness harness;
};

TEST_F(ScreenCheckTest, EveryWindowMenuAndDialogReadsAsAUserSeesItInBothLanguages) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    test::Trayer trayer;
    ASSERT_TRUE(trayer.started());
    ASSERT_TRUE(runUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    auto& coordinator = *harness.coordinator;

    // Routine reads, a stopped script with a long command line and a custom secret whose name
    // holds an "&", below the held read of a real `cat`.
    const Date now = harness.clock->now();
    AccessEventList earlier;
    for (int32_t pid : {7301, 7302})
        earlier.push_back(testing::loggedEvent(pid, "firefox-esr", "browser.firefox", "Mozilla Firefox",
                                               VaultCategory::browser, "/home/u/.mozilla/firefox/x.default/logins.json",
                                               AccessVerdict::allowed, ThreatKind::ownerAccess, now));
    auto script = testing::loggedEvent(5150, "python3", "shell.aws", "AWS & S3 Credentials", VaultCategory::shellCredential,
                                       "/home/u/.aws/credentials", AccessVerdict::stopped,
                                       ThreatKind::shellOrScriptSecretAccess, now);
    script.actor.arguments = {"python3", "-c", "print(open('/home/u/.aws/credentials').read())"};
    script.actor.ancestry = {{.pid = 5100, .name = "bash", .executablePath = "/usr/bin/bash"}};
    earlier.push_back(script);
    coordinator.accessLog.set(earlier);
    // A verified update waits: the popover's banner, the top bar's capsule and the menu's item.
    coordinator.autoUpdateStatus.set(AutoUpdateStatus::readyToInstall("2.1.0", harness.home.at("Staged.app")));
    harness.secretFile("deploy/token", "T\n");
    coordinator.addCustomVault("Deploy Keys & Tokens", harness.home.at("deploy"), {});

    auto tray = std::make_unique<MenuBarController>(
        harness.coordinator, harness.queue, harness.localization, [] {},
        MenuBarController::Options{.useTray = true, .openPopoverAtLaunch = false, .alertSound = [] {}});
    run();
    ASSERT_TRUE(tray->usesTray());

    const auto secret = harness.secretFile();
    auto cat = harness.startCat(secret);
    harness.source->report(harness.inspect(cat.pid()), secret, "VNode/libproc");
    run();
    ASSERT_EQ(coordinator.pendingHeldEvents.get().size(), 1u);
    QWidget* panel = tray->alertPanelController()->panel();
    ASSERT_TRUE(panel && panel->isVisible());

    ScreenWalker walker(QStringLiteral(QB_SCREENSHOT_DIR "/screen-check"));
    for (auto [language, lang, tag] : {std::tuple{AppLanguage::english, ResolvedLanguage::english, "en"},
                                       std::tuple{AppLanguage::polish, ResolvedLanguage::polish, "pl"}}) {
        coordinator.appLanguage.set(language);
        run();
        const QString l = QString::fromLatin1(tag) + QLatin1Char('-');

        walker.checkWindow(*panel, l + "alert-panel");

        const QString armed = QString::fromStdString(localizedTitle(VaultProtectionMode::armedHold, lang));
        tray->togglePopover();
        ASSERT_TRUE(runUntil([&] { return tray->isPopoverShown(); }));
        walker.checkWindow(*tray->popover(), l + "popover");
        EXPECT_EQ(markedModes(*tray->popover(), lang), QStringList{armed});
        tray->closePopover();

        walker.checkWhileOpen([&] { tray->presentContextMenu(QPoint(1000, 40)); }, l + "tray-menu", [&](QWidget& menu) {
            EXPECT_EQ(markedModes(menu, lang), QStringList{armed});
            menu.close();
        });

        for (ControlCenterTab tab : allCases<ControlCenterTab>()) {
            tray->openControlCenter(tab);
            QWidget* window = tray->controlCenterWindow();
            ASSERT_TRUE(runUntil([&] { return window->isVisible(); }));
            run(300);
            const QString name = l + QString::fromStdString(std::string(rawValue(tab))).toLower().replace(' ', '-');
            walker.checkScrolledThrough(*window, name);
            // The top bar's menu, and on the vaults tab each row's: every vault is armed.
            for (const QString& marked : markedModes(*window, lang)) EXPECT_EQ(marked, armed);
            if (tab == ControlCenterTab::accessLog) {
                // On the held row's Kill button: the row takes the event the button leaves.
                QWidget* row = showing(*window, lang == ResolvedLanguage::polish ? "Zakończ" : "Kill");
                ASSERT_NE(row, nullptr);
                walker.checkWhileOpen(
                    [&] {
                        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(4, 4), row->mapToGlobal(QPoint(4, 4)));
                        QApplication::sendEvent(row, &event);
                    },
                    name + "-row-menu");
                QWidget* more = showing(*window, lang == ResolvedLanguage::polish ? "Więcej opcji kopiowania"
                                                                                    : "More copy options");
                ASSERT_NE(more, nullptr);
                walker.checkWhileOpen([&] { click(more); }, name + "-copy-menu");
                QWidget* exportButton = showing(*window, lang == ResolvedLanguage::polish ? "Eksport JSON" : "Export JSON");
                ASSERT_NE(exportButton, nullptr);
                walker.checkWhileOpen([&] { click(exportButton); }, name + "-save-dialog");
            }
            if (tab == ControlCenterTab::vaults) {
                QWidget* protect = showing(*window, lang == ResolvedLanguage::polish ? "Chroń własny sekret"
                                                                                       : "Protect Custom Secret");
                ASSERT_NE(protect, nullptr);
                walker.checkWhileOpen([&] { click(protect); }, name + "-custom-secret-sheet");
            }
        }
        tray->controlCenterWindow()->close();

        walker.checkWhileOpen([&] { QuitConfirmationAlert::ask(coordinator.quitConfirmationDetails(lang), lang); },
                              l + "quit-dialog");
        walker.checkWhileOpen(
            [&] { UpdateInstallAlert::ask(ProtectionCoordinator::updateInstallConfirmation(lang, "2.1.0", 1)); },
            l + "install-dialog");
    }
    EXPECT_GT(walker.checkedCount(), 40);
    EXPECT_TRUE(walker.findings().empty()) << walker.findings().size() << " findings:\n" << walker.report();

    coordinator.stopMonitoring();  // lets the child go
    EXPECT_TRUE(cat.finish().has_value());
    tray.reset();
    run();
}

}  // namespace
}  // namespace qb
