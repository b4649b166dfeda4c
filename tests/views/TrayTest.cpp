// The tray: its icon, tooltips, context menu, control-center window and popover, offscreen, on a
// real coordinator in a temporary home.
#include <gtest/gtest.h>

#include <signal.h>

#include <QAction>
#include <QDateTime>
#include <QLayout>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>

#include <cmath>
#include <filesystem>

#include "coordinator/LiveProtectionHarness.h"
#include "models/AccessLogGrouping.h"
#include "services/AutoUpdateStatus.h"
#include "services/UpdateManifest.h"
#include "views/AccessLogEvents.h"
#include "views/CoordinatorSignals.h"
#include "views/QBTheme.h"
#include "views/alert/CriticalAlertCardView.h"
#include "views/alert/FloatingAlertPanelController.h"
#include "views/tray/MenuBarController.h"
#include "views/QtWaiting.h"
#include "views/tray/TrayPopoverView.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/PaintedButton.h"
#include "views/widgets/VerdictChip.h"

namespace qb {
namespace {

using testing::loggedEvent;
using State = MenuBarController::StatusState;
// The static helpers take the language already resolved, so tests can ask for Polish or English
// text directly without touching the coordinator's language setting.
constexpr auto en = ResolvedLanguage::english;
constexpr auto pl = ResolvedLanguage::polish;

// Shared ground for the tests that need a live controller. The harness supplies a coordinator, a
// manual queue and a clock, and the two counters record what the controller calls back. A
// controller lives as a local of the test body, so it is gone before the fixture that its
// callbacks capture.
struct TrayTest : ::testing::Test {
    // Runs whatever the harness's set-up left on the manual queue, so that a test's first settle()
    // handles only the work of its own controller.
    TrayTest() { harness.queue->drain(); }
    ~TrayTest() override { harness.coordinator->stopMonitoring(); }

    // Builds a controller without a tray, so the result doesn't depend on the desktop running the
    // tests. Quit requests and alert sounds only raise counters: nothing quits and nothing is
    // played. The caller owns the result, whose callbacks hold this fixture's `this`.
    std::unique_ptr<MenuBarController> controller(bool openAtLaunch = false) {
        auto made = std::make_unique<MenuBarController>(
            harness.coordinator, harness.queue, harness.localization, [this] { ++quitRequests; },
            MenuBarController::Options{
                .useTray = false, .openPopoverAtLaunch = openAtLaunch, .alertSound = [this] { ++sounds; }});
        // The controller's first deliveries are done before a test looks at it. Redraw counts read
        // afterwards therefore start from a steady state.
        settle();
        return made;
    }
    // Brings the views up to date in two steps, and the order matters: draining the queue delivers
    // the coordinator's changes, and only then are there view refreshes to flush. A test that
    // wants the state between the two drains the queue alone.
    void settle() {
        harness.queue->drain();
        test::flushViewRefreshes();
    }
    ProtectionCoordinator& coordinator() { return *harness.coordinator; }

    // A real `cat` of the secret, held by the coordinator.
    testing::LiveProtectionHarness::CatChild holdCat() {
        // The child has to run before it can be reported, because the report is built by
        // inspecting its pid. After settle() the event is pending. Each test that calls this must
        // then decide on the event and call finish() on the child.
        const auto secret = harness.secretFile();
        auto cat = harness.startCat(secret);
        harness.source->report(harness.inspect(cat.pid()), secret, "VNode/libproc");
        settle();
        return cat;
    }
    // A routine read of the browser's cookies by its owner. `at` is an offset in seconds from the
    // harness clock, so -10 is older than 0. Two such events next to each other in the log fold
    // into one folder row.
    AccessEvent allowed(int32_t pid, std::string name, double at) {
        return loggedEvent(pid, std::move(name), "browser.chrome", "Google Chrome", VaultCategory::browser,
                           "/home/u/.config/google-chrome/Default/Cookies", AccessVerdict::allowed,
                           ThreatKind::ownerAccess, harness.clock->now().adding(at));
    }
    // An unauthorized read of an SSH key by `cat`. These stay separate rows in the log, so tests
    // use them to keep folders apart and tell them from each other by pid.
    AccessEvent threat(int32_t pid, AccessVerdict verdict, double at) {
        return loggedEvent(pid, "cat", "shell.ssh", "SSH Keys (.ssh)", VaultCategory::shellCredential,
                           "/home/u/.ssh/id_ed25519", verdict, ThreatKind::unauthorizedVaultAccess,
                           harness.clock->now().adding(at));
    }
    // Looks through the top level first and then one level of submenus, which is how "Polski" is
    // found under the language item. Titles are compared as the action stores them, so an
    // ampersand must be written "&&". Returns null when neither level has the title.
    QAction* item(QMenu& menu, const QString& title) {
        for (QAction* action : menu.actions())
            if (action->text() == title) return action;
        for (QAction* action : menu.actions())
            if (action->menu())
                for (QAction* inner : action->menu()->actions())
                    if (inner->text() == title) return inner;
        return nullptr;
    }

    testing::LiveProtectionHarness harness;
    // Raised by the quit callback alone. The test process carries on, so a test can go on checking
    // the windows after a quit request.
    int quitRequests = 0;
    int sounds = 0;
};

// Any held process outranks the mode: with one held, even the disabled mode shows the exclamation
// mark. With none held the mode decides, and the two blocking modes share the lock.
TEST(TrayStatusIconTest, TheSymbolFollowsTheHeldCountFirstThenTheMode) {
    using M = VaultProtectionMode;
    const std::vector<std::tuple<M, size_t, std::string_view>> cases{
        {M::armedHold, 1, "exclamationmark.shield.fill"}, {M::strictStop, 3, "exclamationmark.shield.fill"},
        {M::watchOnly, 1, "exclamationmark.shield.fill"}, {M::disabled, 2, "exclamationmark.shield.fill"},
        {M::armedHold, 0, "lock.shield.fill"},           {M::strictStop, 0, "lock.shield.fill"},
        {M::watchOnly, 0, "eye.trianglebadge.exclamationmark.fill"},
        {M::disabled, 0, "shield.slash"},
    };
    for (const auto& [mode, held, symbol] : cases)
        EXPECT_EQ(MenuBarController::statusSymbol(mode, held), symbol) << rawValue(mode) << " " << held;
}

// WCAG relative luminance and contrast ratio of two opaque colours.
double luminance(QColor c) {
    // Undoes the sRGB curve for one channel in 0..1: nearly black values are on a straight line,
    // the others on a power curve. The channels must be linear before they are weighted and
    // summed.
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    // The weights add up to 1, so white gives 1 and black 0, with green counting the most.
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(QColor a, QColor b) {
    // The lighter colour goes on top, so the order of the arguments doesn't matter and the result
    // is at least 1. White against black gives (1 + 0.05) / (0 + 0.05) = 21, and a colour against
    // itself gives 1.
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// No Linux tray tints the icon as a menu bar tints a template image: drawn over a light tray and
// over a dark one, each icon has a part that stands out from it at least 3:1.
TEST(TrayStatusIconTest, EveryIconIsReadableOnALightAndOnADarkTray) {
    using M = VaultProtectionMode;
    // One mode for each symbol that appears with nothing held, plus one held case. Strict mode is
    // left out because it shares the lock symbol with armed mode.
    for (const auto& [mode, held] : std::vector<std::pair<M, size_t>>{
             {M::armedHold, 0}, {M::watchOnly, 0}, {M::disabled, 0}, {M::armedHold, 2}}) {
        const QImage icon = MenuBarController::statusIcon(mode, held).pixmap(22, 22).toImage();
        // Near-white and near-black grays stand beside pure white and black, so an icon has to
        // pass on both ends of the range with the same pixels.
        for (const QColor tray : {QColor(Qt::white), QColor(0xEF, 0xF0, 0xF1), QColor(0x20, 0x21, 0x24), QColor(Qt::black)}) {
            // An opaque image filled with the tray's colour: the icon's transparent and
            // half-transparent pixels blend into it, and the contrast is measured on what would be
            // seen.
            QImage shown(icon.size(), QImage::Format_RGB32);
            shown.fill(tray);
            // The painter is a temporary that ends with this statement, so the drawing is complete
            // before the pixels are read below.
            QPainter(&shown).drawImage(0, 0, icon);
            // Starts at the ratio of the tray with itself, so an icon that drew nothing would stay
            // at 1 and fail. The best pixel decides: one part that stands out is enough, and an
            // outline may vanish on one tray and carry the icon on another.
            double best = 1;
            for (int y = 0; y < shown.height(); ++y)
                for (int x = 0; x < shown.width(); ++x) best = std::max(best, contrast(shown.pixelColor(x, y), tray));
            EXPECT_GE(best, 3.0) << rawValue(mode) << " held " << held << " on " << tray.name().toStdString();
        }
    }
}

// Polish has three forms. 1 takes the singular; numbers ending in 2 to 4 take the second form, as
// 3 and 22 do; the rest take the third. 12 belongs to the third in spite of its last digit, and so
// does 21, since only 1 itself is singular.
TEST(TrayStatusIconTest, TooltipsCountHeldProcessesInBothLanguagesAndNameAReadyUpdateOnlyWhenNothingIsHeld) {
    const std::string pre = "Quellbarrow — ";
    const std::vector<std::pair<size_t, std::string>> polish{
        {1, "wstrzymany nieautoryzowany proces"},        {3, "wstrzymane nieautoryzowane procesy"},
        {5, "wstrzymanych nieautoryzowanych procesów"}, {12, "wstrzymanych nieautoryzowanych procesów"},
        {21, "wstrzymanych nieautoryzowanych procesów"}, {22, "wstrzymane nieautoryzowane procesy"},
    };
    for (const auto& [count, form] : polish) {
        const std::string n = std::to_string(count);
        // The same text is expected with and without a ready update: while something is held, the
        // tooltip leaves the update out.
        for (auto update : {std::optional<std::string>{}, std::optional<std::string>{"1.4.2"}}) {
            EXPECT_EQ(MenuBarController::tooltip({VaultProtectionMode::armedHold, count, update, pl}).toStdString(),
                      pre + n + " " + form);
            // English has a single form for every count, so the expected text differs only in the
            // number.
            EXPECT_EQ(MenuBarController::tooltip({VaultProtectionMode::armedHold, count, update, en}).toStdString(),
                      pre + n + " unauthorized process(es) held");
        }
    }
    EXPECT_EQ(MenuBarController::tooltip({VaultProtectionMode::watchOnly, 0, std::nullopt, en}).toStdString(),
              pre + "Watch Only");
    EXPECT_EQ(MenuBarController::tooltip({VaultProtectionMode::disabled, 0, std::nullopt, pl}).toStdString(),
              pre + "Wyłączony");
    // With nothing held the update is added after the mode, separated by a dot.
    EXPECT_EQ(MenuBarController::tooltip({VaultProtectionMode::armedHold, 0, "1.4.2", en}).toStdString(),
              pre + "Armed (Hold & Ask) · Update v1.4.2 ready to install");
    EXPECT_EQ(MenuBarController::tooltip({VaultProtectionMode::armedHold, 0, "1.4.2", pl}).toStdString(),
              pre + "Uzbrojony (wstrzymaj i pytaj) · Aktualizacja v1.4.2 gotowa do instalacji");
}

// The titles here carry a single "&". The menu shows them with "&&", because Qt reads a lone
// ampersand in an action's text as a mnemonic mark, so the doubling belongs to the menu and not to
// this function.
TEST(TrayStatusIconTest, TheUpdateItemIsTitledByTheStatus) {
    EXPECT_EQ(MenuBarController::updateItemTitle(AutoUpdateStatus::readyToInstall("1.4.2", "/tmp/x"), en).toStdString(),
              "Install Update v1.4.2 & Restart");
    EXPECT_EQ(MenuBarController::updateItemTitle(AutoUpdateStatus::readyToInstall("1.4.2", "/tmp/x"), pl).toStdString(),
              "Zainstaluj aktualizację v1.4.2 i uruchom ponownie");
    EXPECT_EQ(MenuBarController::updateItemTitle(AutoUpdateStatus::downloading("2.0.0"), en).toStdString(),
              "Downloading v2.0.0…");
    EXPECT_EQ(MenuBarController::updateItemTitle(AutoUpdateStatus::installing("2.0.0"), pl).toStdString(),
              "Instalacja v2.0.0…");
    // Idle and failed states share one title: after an error the item simply offers another check.
    EXPECT_EQ(MenuBarController::updateItemTitle(AutoUpdateStatus::idle(), en).toStdString(), "Check for Updates…");
    EXPECT_EQ(MenuBarController::updateItemTitle(AutoUpdateStatus::error("x"), pl).toStdString(),
              "Sprawdź dostępność aktualizacji…");
}

TEST(TrayStatusIconTest, TheWindowIsCentredAndNeverBelowItsMinimumSize) {
    // Centring halves the space left over: (1280 - 1240) / 2 = 20 across and (800 - 740) / 2 = 30
    // down.
    EXPECT_EQ(MenuBarController::centeredWindowFrame({1240, 740}, {0, 0, 1280, 800}), QRect(20, 30, 1240, 740));
    // Wider than the screen: the minimum width, the height the screen leaves.
    EXPECT_EQ(MenuBarController::centeredWindowFrame({1240, 740}, {0, 0, 1024, 700}), QRect(-68, 16, 1160, 668));
    // A size below the minimum is raised to 1160 × 640, and the screen's own origin is added: 100
    // + (1920 - 1160) / 2 = 480 and 50 + (1080 - 640) / 2 = 270. Without the origin the window
    // would be misplaced on a second screen.
    EXPECT_EQ(MenuBarController::centeredWindowFrame({900, 500}, {100, 50, 1920, 1080}), QRect(480, 270, 1160, 640));
    // Halves round away from zero.
    EXPECT_EQ(MenuBarController::centeredWindowFrame({1161, 641}, {0, 0, 2000, 1200}).topLeft(), QPoint(420, 280));
}

// The verb changes with the noun here, so whole sentences are compared. 112 guards the rule for
// the last two digits: it ends in 2 like 22, but 12 to 14 take the third form at every hundred.
TEST(TrayStatusIconTest, ThePopoverHeadlineCountsHeldProcessesWithThePolishForms) {
    const std::vector<std::pair<size_t, std::string>> polish{
        {1, "1 proces wstrzymany — czeka na decyzję"},       {2, "2 procesy wstrzymane — czekają na decyzję"},
        {5, "5 procesów wstrzymanych — czeka na decyzję"},   {12, "12 procesów wstrzymanych — czeka na decyzję"},
        {22, "22 procesy wstrzymane — czekają na decyzję"}, {112, "112 procesów wstrzymanych — czeka na decyzję"},
    };
    for (const auto& [count, text] : polish)
        EXPECT_EQ(TrayPopoverView::statusHeadline(VaultProtectionMode::armedHold, count, pl), text);
    // A held process takes over the headline even when protection is disabled, just as it does for
    // the icon, because it still waits for a decision.
    EXPECT_EQ(TrayPopoverView::statusHeadline(VaultProtectionMode::disabled, 1, en), "1 process held for your verdict");
    EXPECT_EQ(TrayPopoverView::statusHeadline(VaultProtectionMode::armedHold, 12, en),
              "12 processes held for your verdict");
    EXPECT_EQ(TrayPopoverView::statusHeadline(VaultProtectionMode::armedHold, 0, en), "Armed · Vaults locked to owners");
    EXPECT_EQ(TrayPopoverView::statusHeadline(VaultProtectionMode::disabled, 0, pl), "Ochrona wstrzymana");
    // The tint follows the same precedence: with the mode disabled in both lines, one held process
    // is enough to turn the muted colour into the warning colour.
    EXPECT_EQ(TrayPopoverView::statusTint(VaultProtectionMode::disabled, 0), QBTheme::textMuted());
    EXPECT_EQ(TrayPopoverView::statusTint(VaultProtectionMode::disabled, 1), QBTheme::warning());
    EXPECT_EQ(TrayPopoverView::statusTint(VaultProtectionMode::watchOnly, 0), QBTheme::accent());
}

TEST(TrayStatusIconTest, BannersFollowTheUpdateStatusAndTheRecoveryBannerNeedsAVerifiedStagedUpdate) {
    using B = TrayPopoverView::Banner;
    // The second argument tells whether a verified update is staged. A ready update gets its
    // banner without it; for an error it decides between the recovery banner and none.
    EXPECT_EQ(TrayPopoverView::bannerFor(AutoUpdateStatus::readyToInstall("1.4.2", "/x"), false), B::updateReady);
    EXPECT_EQ(TrayPopoverView::bannerFor(AutoUpdateStatus::error("failed"), true), B::updateErrorRecovery);
    EXPECT_EQ(TrayPopoverView::bannerFor(AutoUpdateStatus::error("failed"), false), B::none);
    // The flag is true for all of these, so a staged update alone raises no banner; the status has
    // to call for one.
    for (const auto& status : {AutoUpdateStatus::idle(), AutoUpdateStatus::checking(), AutoUpdateStatus::upToDate({}),
                               AutoUpdateStatus::updateAvailable("2"), AutoUpdateStatus::downloading("2"),
                               AutoUpdateStatus::verifyingSignature("2"), AutoUpdateStatus::installing("2")})
        EXPECT_EQ(TrayPopoverView::bannerFor(status, true), B::none);
}

// The redraw counter is what makes the skipped work visible: symbol and tooltip would look the
// same whether or not an unchanged delivery drew the icon again.
TEST_F(TrayTest, TheIconFollowsModeAndHeldCountAndAnUnchangedDeliveryRedrawsNothing) {
    auto tray = controller();
    EXPECT_EQ(tray->currentSymbol(), "lock.shield.fill");
    EXPECT_EQ(tray->currentTitle(), "");
    EXPECT_EQ(tray->currentTooltip().toStdString(), "Quellbarrow — Armed (Hold & Ask)");
    // Taken after the controller has settled, so the counts below are differences and don't depend
    // on how many redraws the launch needed.
    const int drawn = tray->statusRedrawCount();
    coordinator().globalMode.set(coordinator().globalMode.get());  // a delivery that changes nothing
    settle();
    EXPECT_EQ(tray->statusRedrawCount(), drawn);

    coordinator().setGlobalProtectionMode(VaultProtectionMode::watchOnly);
    settle();
    EXPECT_EQ(tray->currentSymbol(), "eye.trianglebadge.exclamationmark.fill");
    EXPECT_EQ(tray->statusRedrawCount(), drawn + 1);
    // Returns to the holding mode before the child is reported, since the next steps need an event
    // that waits for a decision.
    coordinator().setGlobalProtectionMode(VaultProtectionMode::armedHold);
    settle();

    auto cat = holdCat();
    ASSERT_EQ(coordinator().pendingHeldEvents.get().size(), 1u);
    EXPECT_EQ(tray->currentSymbol(), "exclamationmark.shield.fill");
    // The title is empty with nothing held; its leading space sets the number apart from what
    // stands before it, as in the fallback window's title below.
    EXPECT_EQ(tray->currentTitle(), " 1");
    EXPECT_EQ(tray->currentTooltip().toStdString(), "Quellbarrow — 1 unauthorized process(es) held");
    EXPECT_EQ(tray->fallbackWindow()->windowTitle(), "Quellbarrow 1");

    // Read after the hold has settled, so the language change is the only cause of the one redraw
    // expected next.
    const int beforeLanguage = tray->statusRedrawCount();
    coordinator().appLanguage.set(AppLanguage::polish);  // the same mode and count: still redrawn
    settle();
    EXPECT_EQ(tray->statusRedrawCount(), beforeLanguage + 1);
    EXPECT_EQ(tray->currentTooltip().toStdString(), "Quellbarrow — 1 wstrzymany nieautoryzowany proces");

    // Deciding the event brings the icon and the title back, and also lets the stopped child run
    // on, without which finish() below could not see it end.
    coordinator().allowEvent(coordinator().pendingHeldEvents.get().front(), RuleDuration::once, false);
    settle();
    EXPECT_EQ(tray->currentSymbol(), "lock.shield.fill");
    EXPECT_EQ(tray->currentTitle(), "");
    ASSERT_TRUE(cat.finish());
}

TEST_F(TrayTest, EveryMenuItemCallsItsCoordinatorOperation) {
    auto tray = controller();
    // buildContextMenu() hands the menu to its caller, so the test owns it. The menu is a
    // snapshot: its titles and check marks stay as they were when it was built, while its actions
    // keep working on the coordinator.
    std::unique_ptr<QMenu> menu(tray->buildContextMenu());
    QStringList titles;
    for (QAction* action : menu->actions()) titles << (action->isSeparator() ? QString("-") : action->text());
    // The joined string pins order, grouping and wording at once. It has 16 entries, four of them
    // separators, the same number the fallback window's menu must show.
    EXPECT_EQ(titles.join("|").toStdString(),
              "Open Live Access Log…|Open Protected Vaults…|-|Armed (Hold && Ask)|Strict (Auto-Stop)|Watch Only|"
              "Disabled|-|Run Benign Attack Self-Test|Check for Updates…|-|Interface Language|"
              "Start Automatically When You Log In|Confirm Before Quitting|-|Quit Quellbarrow…");
    EXPECT_EQ(item(*menu, "Open Live Access Log…")->shortcut(), QKeySequence("Ctrl+L"));
    EXPECT_EQ(item(*menu, "Quit Quellbarrow…")->shortcut(), QKeySequence("Ctrl+Q"));
    EXPECT_TRUE(item(*menu, "Armed (Hold && Ask)")->isChecked());
    EXPECT_FALSE(item(*menu, "Watch Only")->isChecked());
    EXPECT_TRUE(item(*menu, "Confirm Before Quitting")->isChecked());
    EXPECT_FALSE(item(*menu, "Start Automatically When You Log In")->isChecked());

    int sets = 0;
    const auto id = coordinator().globalMode.subscribe([&](VaultProtectionMode) { ++sets; });
    // Clears a delivery that subscribing itself may have made, so that only the trigger below is
    // counted.
    sets = 0;
    item(*menu, "Armed (Hold && Ask)")->trigger();  // the mode in force
    // Choosing the mode already in force still goes through to the coordinator as one set; the
    // menu doesn't filter it out.
    EXPECT_EQ(sets, 1);
    item(*menu, "Strict (Auto-Stop)")->trigger();
    EXPECT_EQ(coordinator().globalMode.get(), VaultProtectionMode::strictStop);
    // The callback refers to the local `sets`, and the coordinator outlives this test body, so the
    // subscription has to end here.
    coordinator().globalMode.unsubscribe(id);

    // Opening a tab does two things: it selects the tab in the coordinator and shows the window,
    // which is created when first needed.
    item(*menu, "Open Protected Vaults…")->trigger();
    EXPECT_EQ(coordinator().selectedTab.get(), ControlCenterTab::vaults);
    ASSERT_NE(tray->controlCenterWindow(), nullptr);
    EXPECT_TRUE(tray->controlCenterWindow()->isVisible());
    item(*menu, "Open Live Access Log…")->trigger();
    EXPECT_EQ(coordinator().selectedTab.get(), ControlCenterTab::accessLog);
    // While an install runs, a check returns at once: no fetch leaves this test.
    coordinator().autoUpdateStatus.set(AutoUpdateStatus::installing("2.0.0"));
    settle();
    // A second menu is needed, because the first one was built while the status was idle and still
    // has the old title for the update item.
    std::unique_ptr<QMenu> installing(tray->buildContextMenu());
    ASSERT_NE(item(*installing, "Updating to v2.0.0…"), nullptr);
    item(*installing, "Updating to v2.0.0…")->trigger();
    EXPECT_EQ(coordinator().selectedTab.get(), ControlCenterTab::settings);
    // The click leads to the settings tab but starts no check, since the install already running
    // turns it away.
    EXPECT_FALSE(coordinator().isUpdateCheckInFlight());
    coordinator().autoUpdateStatus.set(AutoUpdateStatus::idle());

    item(*menu, "Confirm Before Quitting")->trigger();
    EXPECT_FALSE(coordinator().confirmBeforeQuit.get());
    item(*menu, "Start Automatically When You Log In")->trigger();
    EXPECT_TRUE(coordinator().launchAtLoginEnabled.get());

    // Found inside the language submenu of the first menu, which itself keeps its English titles;
    // the lookups by English title below go on working after the change.
    item(*menu, "Polski")->trigger();
    EXPECT_EQ(coordinator().appLanguage.get(), AppLanguage::polish);
    settle();

    item(*menu, "Run Benign Attack Self-Test")->trigger();
    settle();
    EXPECT_EQ(coordinator().selfTestProcesses().size(), 1u);
    // The pids are read from the coordinator's own list, so this has to come before the cleanup.
    for (const auto& [pid, process] : coordinator().selfTestProcesses()) harness.sender.allow(pid);
    coordinator().cleanupSelfTestProcesses();

    item(*menu, "Quit Quellbarrow…")->trigger();
    EXPECT_EQ(quitRequests, 1);

    // Built anew in the language now active, with the new check marks.
    std::unique_ptr<QMenu> polish(tray->buildContextMenu());
    EXPECT_NE(item(*polish, "Zakończ Quellbarrow…"), nullptr);
    EXPECT_TRUE(item(*polish, "Ścisły (auto-blokada)")->isChecked());
    EXPECT_FALSE(item(*polish, "Potwierdzaj przed zamknięciem")->isChecked());
    EXPECT_TRUE(item(*polish, "Uruchamiaj automatycznie po zalogowaniu")->isChecked());
    EXPECT_TRUE(item(*polish, "Polski")->isChecked());
    QAction* languages = item(*polish, "Język interfejsu");
    ASSERT_NE(languages, nullptr);
    ASSERT_NE(languages->menu(), nullptr);
    ASSERT_EQ(languages->menu()->actions().size(), 3);
    // Only the beginning is compared: the rest of the title names a language and can differ with
    // the system's settings.
    EXPECT_TRUE(languages->menu()->actions()[0]->text().startsWith("Automatyczny (Linux — "));
    EXPECT_EQ(languages->menu()->actions()[1]->text(), "English");
    // The window opened earlier in English has been retitled in place by the language change; it
    // was not opened again.
    EXPECT_EQ(tray->controlCenterWindow()->windowTitle().toStdString(), "Quellbarrow — Ochrona sekretów i sejfów w Linuksie");
}

// One window serves the controller's whole life: closing hides it, and the same pointer comes
// back. Its position is only reset on the way from hidden to visible, so a window in use is never
// pulled away from where the user put it.
TEST_F(TrayTest, TheControlCenterWindowIsKeptWhenClosedAndReCentredOnlyWhenHidden) {
    auto tray = controller();
    tray->openControlCenter(ControlCenterTab::hardening);
    QWidget* window = tray->controlCenterWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle().toStdString(), "Quellbarrow — Linux Secrets & Vault Guard");
    EXPECT_EQ(window->minimumSize(), QSize(1160, 640));
    // Read from the running platform rather than written as numbers, so the expected frame fits
    // whatever screen the test gets.
    const QRect visible = MenuBarController::currentActiveVisibleFrame();
    EXPECT_EQ(window->geometry(), MenuBarController::centeredWindowFrame({1240, 740}, visible));

    window->setGeometry(40, 40, 1300, 700);  // where the user left it
    tray->openControlCenter(ControlCenterTab::vaults);
    EXPECT_EQ(tray->controlCenterWindow(), window);
    // The window was visible, so opening another tab changed neither its place nor its size.
    EXPECT_EQ(window->geometry(), QRect(40, 40, 1300, 700));
    window->close();
    EXPECT_FALSE(window->isVisible());
    tray->openControlCenter(ControlCenterTab::accessLog);
    EXPECT_EQ(tray->controlCenterWindow(), window);
    EXPECT_TRUE(window->isVisible());
    // Centred again after being hidden, but with the size the user gave it, 1300 × 700, and not
    // the initial 1240 × 740.
    EXPECT_EQ(window->geometry(), MenuBarController::centeredWindowFrame({1300, 700}, visible));

    // The menu's key equivalents act in our windows.
    auto shortcut = [](QWidget* widget, const char* keys) -> QAction* {
        // Searches the actions attached to the widget itself. Key sequences are compared as
        // values, so the spelling of the string doesn't matter.
        for (QAction* action : widget->actions())
            if (action->shortcut() == QKeySequence(keys)) return action;
        return nullptr;
    };
    for (QWidget* ours : {window, tray->popover()})
        for (const char* keys : {"Ctrl+L", "Ctrl+V", "Ctrl+T", "Ctrl+U", "Ctrl+Q"})
            EXPECT_NE(shortcut(ours, keys), nullptr) << keys;
    // trigger() fires the action without a key event or focus. It checks what the shortcut is
    // wired to, and works on the popover even while that is hidden.
    shortcut(window, "Ctrl+V")->trigger();
    EXPECT_EQ(coordinator().selectedTab.get(), ControlCenterTab::vaults);
    shortcut(tray->popover(), "Ctrl+L")->trigger();
    EXPECT_EQ(coordinator().selectedTab.get(), ControlCenterTab::accessLog);
    shortcut(window, "Ctrl+Q")->trigger();
    EXPECT_EQ(quitRequests, 1);
}

TEST_F(TrayTest, WithoutATrayTheFallbackWindowOpensOnceAfterLaunchAndCarriesTheMenu) {
    auto tray = controller(true);
    EXPECT_FALSE(tray->usesTray());
    ASSERT_NE(tray->fallbackWindow(), nullptr);
    // Opening is put on the queue with a delay. settle() runs only what is due, so nothing is
    // shown until the time is advanced.
    EXPECT_FALSE(tray->isPopoverShown());
    harness.queue->advance(0.36);
    EXPECT_TRUE(tray->fallbackWindow()->isVisible());
    // Without a tray the popover's view lives inside the fallback window, so the same view and its
    // accessors serve both cases.
    EXPECT_EQ(tray->popoverView()->window(), tray->fallbackWindow());
    tray->closePopover();  // the only surface: it stays
    EXPECT_TRUE(tray->isPopoverShown());
    tray->fallbackMenuButton()->click();
    ASSERT_NE(tray->shownMenu(), nullptr);
    EXPECT_EQ(tray->shownMenu()->actions().size(), 16);
    tray->shownMenu()->close();
    // Closing the only surface asks to quit instead of hiding it. The callback here merely counts,
    // which acts like a refusal, and the window must then stay: hidden, it would leave the user no
    // way back.
    tray->fallbackWindow()->close();  // a quit request, which may be refused
    EXPECT_EQ(quitRequests, 1);
    EXPECT_TRUE(tray->fallbackWindow()->isVisible());
}

TEST_F(TrayTest, ThePopoverShowsTheHeldProcessAndAllowOnceResumesIt) {
    auto tray = controller();
    // The view stays the same object throughout the test, but its parts come and go. They are
    // asked for again after each settle() instead of being kept in variables.
    TrayPopoverView& view = *tray->popoverView();
    EXPECT_EQ(view.heldCard(), nullptr);
    EXPECT_EQ(view.headlineLabel()->text().toStdString(), "Armed · Vaults locked to owners");
    EXPECT_NE(view.emptyLogCard(), nullptr);
    EXPECT_EQ(view.logSizeNote(), nullptr);

    auto cat = holdCat();
    ASSERT_NE(view.heldCard(), nullptr);
    // A copy, taken while the event is pending: after "Allow Once" the list is empty, and there
    // would be nothing left to read.
    const auto event = *harness.onlyPending();
    EXPECT_EQ(view.heldTitleLabel()->text().toStdString(), "HELD PROCESS (PID " + std::to_string(cat.pid()) + ")");
    EXPECT_NE(view.heldSentenceLabel()->text().toStdString().find("tried to access"), std::string::npos);
    EXPECT_EQ(view.headlineLabel()->text().toStdString(), "1 process held for your verdict");
    EXPECT_EQ(view.tiles()[1]->value(), "1");
    EXPECT_EQ(view.tiles()[1]->tint(), QBTheme::critical());
    EXPECT_EQ(view.allowOnceButton()->text(), "Allow Once");
    EXPECT_EQ(view.denyAndKillButton()->text(), "Deny & Kill");

    // Inspecting decides nothing. It focuses the event and opens the log, while the process stays
    // held, which is why the buttons are still there for the next step.
    view.inspectButton()->click();
    EXPECT_EQ(coordinator().focusedEventID.get(), event.id);
    EXPECT_EQ(coordinator().selectedTab.get(), ControlCenterTab::accessLog);
    ASSERT_NE(tray->controlCenterWindow(), nullptr);

    view.allowOnceButton()->click();
    settle();
    EXPECT_TRUE(coordinator().pendingHeldEvents.get().empty());
    EXPECT_EQ(view.heldCard(), nullptr);
    const auto sent = harness.signalsTo(cat.pid());
    ASSERT_FALSE(sent.empty());
    // The last signal is the one that counts, since earlier entries may belong to freezing the
    // process.
    EXPECT_EQ(sent.back().signal, SIGCONT);
    const auto finished = cat.finish();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->second, "KEY\n");  // it ran on and read the file
}

TEST_F(TrayTest, DenyAndKillEndsTheHeldProcessWithoutABlockRule) {
    auto tray = controller();
    auto cat = holdCat();
    ASSERT_NE(tray->popoverView()->denyAndKillButton(), nullptr);
    tray->popoverView()->denyAndKillButton()->click();
    settle();
    EXPECT_TRUE(coordinator().pendingHeldEvents.get().empty());
    EXPECT_EQ(harness.signalsTo(cat.pid()).back().signal, SIGKILL);
    // Killing is a decision about this one process. A deny rule left behind would also block later
    // runs of the same program.
    for (const auto& rule : coordinator().trustRules.get()) EXPECT_NE(rule.action, RuleAction::deny);
    // Collects the killed child. Its result isn't checked, as a killed reader has no output to
    // promise.
    cat.finish();
}

// A hidden popover puts off its rebuilding, so a busy log costs nothing while nobody looks.
// Showing it must then catch up at once, or the user would see an old state first.
TEST_F(TrayTest, AHiddenPopoverBuildsNothingForNewEventsAndIsCurrentOnceShown) {
    auto tray = controller();
    TrayPopoverView& view = *tray->popoverView();
    ASSERT_FALSE(tray->isPopoverShown());
    coordinator().accessLog.set(AccessEventList({threat(501, AccessVerdict::stopped, 0), allowed(502, "Google Chrome", -1)}));
    // A full settle() would also flush the view refreshes, and the test could no longer tell that
    // the delivery alone builds nothing.
    harness.queue->drain();  // the signals only, no flush
    EXPECT_TRUE(view.logRows().empty());
    EXPECT_NE(view.emptyLogCard(), nullptr);

    tray->togglePopover();
    ASSERT_TRUE(tray->isPopoverShown());
    // There is no settle() between the toggle and this line: the rows have to be there as soon as
    // the popover is shown.
    EXPECT_EQ(view.logRows().size(), 2u);
    EXPECT_EQ(view.emptyLogCard(), nullptr);
}

TEST_F(TrayTest, ANewLogRowRebuildsTheLogAloneAndAModeChangeRebuildsTheHeader) {
    auto tray = controller();
    tray->togglePopover();
    ASSERT_TRUE(tray->isPopoverShown());
    TrayPopoverView& view = *tray->popoverView();
    // The addresses of these widgets are the evidence. Equal pointers after the new log row mean
    // that the header, the footer and the tiles were not built again.
    QMenu* menu = view.modeMenu();
    PaintedButton* quit = view.quitButton();
    StatTile* tile = view.tiles()[0];

    coordinator().ingestDetectedEvent(allowed(502, "Google Chrome", 0), std::nullopt);
    settle();
    ASSERT_EQ(view.logRows().size(), 1u);
    EXPECT_EQ(view.modeMenu(), menu) << "the header and its menu were built again for a log row";
    EXPECT_EQ(view.quitButton(), quit);
    EXPECT_EQ(view.tiles()[0], tile);

    coordinator().setGlobalProtectionMode(VaultProtectionMode::watchOnly);
    settle();
    EXPECT_EQ(view.headlineLabel()->text().toStdString(),
              TrayPopoverView::statusHeadline(VaultProtectionMode::watchOnly, 0, ResolvedLanguage::english));
    // Asked for again, because a mode change rebuilds the header and the pointer kept above may no
    // longer be valid. The four entries follow the order of the modes in the context menu, so
    // index 2 is watch only.
    ASSERT_EQ(view.modeMenu()->actions().size(), 4);
    EXPECT_TRUE(view.modeMenu()->actions()[2]->isChecked());
    EXPECT_EQ(view.logRows().size(), 1u);
}

// What a log row shows: its visible texts from left to right, in the order of its line.
std::vector<std::string> shownTexts(const TrayLogRow& row) {
    std::vector<std::string> shown;
    for (int i = 0; i < row.layout()->count(); ++i) {
        QWidget* child = row.layout()->itemAt(i)->widget();
        // Rows are reused, so a row can carry widgets hidden for its present content, and these
        // must not count. isVisibleTo() asks about visibility relative to the row and so doesn't
        // depend on the windows above it. Layout items without a widget, such as spacers, are
        // passed over.
        if (!child || !child->isVisibleTo(&row)) continue;
        QString text;
        // The kinds of widget have no common text() to call, so each is tried in turn; a widget of
        // another kind leaves the text empty and is left out.
        if (auto* l = qobject_cast<QLabel*>(child)) text = l->text();
        if (auto* e = qobject_cast<ElidedLabel*>(child)) text = e->text();
        if (auto* b = dynamic_cast<PaintedButton*>(child)) text = b->text();
        if (auto* c = dynamic_cast<VerdictChip*>(child)) text = c->text();
        if (!text.isEmpty()) shown.push_back(text.toStdString());
    }
    return shown;
}

TEST_F(TrayTest, NewEventsRefillTheLogRowsInPlaceAndARowTurnsIntoAFolderAndBack) {
    auto tray = controller();
    tray->togglePopover();
    TrayPopoverView& view = *tray->popoverView();
    std::vector<AccessEvent> events;
    // Newest first, as the log keeps them: pid 500 at -10 s down to pid 505 at -60 s. All lie
    // before 0, so the event added later becomes the newest.
    for (int i = 0; i < 6; ++i) events.push_back(threat(500 + i, AccessVerdict::stopped, -10.0 * i - 10));
    coordinator().accessLog.set(AccessEventList(events));
    settle();
    ASSERT_EQ(view.logRows().size(), 6u);
    // The row pointers are copied here, and later comparisons against this list show that the same
    // six widgets are refilled and not replaced.
    const std::vector<TrayLogRow*> rows = view.logRows();
    const auto time = [](const AccessEvent& e) {
        return QDateTime::fromMSecsSinceEpoch(qint64(e.timestamp.unixSeconds() * 1000)).toString("HH:mm:ss").toStdString();
    };
    EXPECT_EQ(shownTexts(*rows[0]), (std::vector<std::string>{time(events[0]), "cat", "SSH Keys (.ssh)", "STOPPED"}));

    const AccessEvent chrome = allowed(502, "Google Chrome", 0);
    coordinator().ingestDetectedEvent(chrome, std::nullopt);
    settle();
    // Seven events now compete for six rows: the new one takes row 0, each older one moves down by
    // one, and the oldest drops out of view. The size note still counts all 7.
    EXPECT_EQ(view.logRows(), rows) << "a new event built the rows again";
    EXPECT_EQ(shownTexts(*rows[0]), (std::vector<std::string>{time(chrome), "Google Chrome", "Google Chrome", "ALLOWED"}));
    EXPECT_EQ(shownTexts(*rows[1])[0], time(events[0]));
    EXPECT_EQ(view.logSizeNote()->text().toStdString(), "7/" + std::to_string(coordinator().maxAccessLogEvents.get()) + " · max 3d");
    rows[1]->click();
    // Row 1 held events[1] before the refill. Its click must follow the new content, events[0],
    // and not the event it was first built for.
    EXPECT_EQ(coordinator().focusedEventID.get(), events[0].id);

    // A second routine read by the same program folds the first row into a folder.
    const AccessEvent again = allowed(503, "Google Chrome", 5);
    coordinator().ingestDetectedEvent(again, std::nullopt);
    settle();
    EXPECT_EQ(view.logRows(), rows);
    // The folder shows the time of its newest event, and the count stands where a single event
    // shows its vault, so the row keeps four texts.
    EXPECT_EQ(shownTexts(*rows[0]), (std::vector<std::string>{time(again), "Google Chrome", "2×", "ALLOWED"}));
    rows[0]->click();
    EXPECT_EQ(coordinator().focusedEventID.get(), again.id);

    coordinator().ingestDetectedEvent(threat(510, AccessVerdict::stopped, 6), std::nullopt);
    coordinator().ingestDetectedEvent(threat(511, AccessVerdict::stopped, 7), std::nullopt);
    settle();
    // Two newer threats push the folder from row 0 to row 2. The threats don't fold with each
    // other, although both are by `cat` on the same file.
    EXPECT_EQ(shownTexts(*rows[2]), (std::vector<std::string>{time(again), "Google Chrome", "2×", "ALLOWED"}));
    EXPECT_EQ(shownTexts(*rows[1])[1], "cat");
    EXPECT_EQ(shownTexts(*rows[1]).size(), 4u) << "the folder's count stayed on an event row";
}

TEST_F(TrayTest, TilesLiveLogAndFooterFollowTheCoordinatorInBothLanguages) {
    auto tray = controller();
    TrayPopoverView& view = *tray->popoverView();
    ASSERT_EQ(view.tiles().size(), 3u);
    EXPECT_EQ(view.tiles()[1]->value(), "0");
    // Zero threats is shown in the good colour; the same tile turns critical as soon as it counts
    // one.
    EXPECT_EQ(view.tiles()[1]->tint(), QBTheme::good());
    EXPECT_EQ(view.tiles()[2]->value(), "OFF");
    EXPECT_EQ(view.tiles()[2]->tint(), QBTheme::textSecondary());
    EXPECT_EQ(view.tiles()[0]->caption(), "Vaults Guarded");
    EXPECT_EQ(view.tiles()[0]->value(), QString::number(coordinator().activeProtectedVaultCount()));
    EXPECT_EQ(view.tiles()[0]->value(), "12") << "the catalogue without Safari, Apple Notes and Messages";

    // Threats between allowed ones: seven or more display items.
    AccessEventList log;
    std::vector<AccessEvent> events;
    // Each round adds a threat and then two Chrome reads, which fold together. Five rounds give 15
    // events but 10 display items, more than the six rows the popover shows.
    for (int i = 0; i < 5; ++i) {
        events.push_back(threat(500 + i, AccessVerdict::stopped, -10.0 * i));
        events.push_back(allowed(600 + i, "Google Chrome", -10.0 * i - 1));
        events.push_back(allowed(700 + i, "Google Chrome", -10.0 * i - 2));
    }
    coordinator().accessLog.set(AccessEventList(events));
    settle();
    // Makes sure the log really has more items than rows; with fewer, the check for six rows would
    // say nothing about the limit.
    ASSERT_GE(AccessLogGrouping::group(coordinator().accessLog.get()).size(), 7u);
    EXPECT_EQ(view.logRows().size(), 6u);
    EXPECT_EQ(view.emptyLogCard(), nullptr);
    ASSERT_NE(view.logSizeNote(), nullptr);
    EXPECT_EQ(view.logSizeNote()->text().toStdString(),
              "15/" + std::to_string(coordinator().maxAccessLogEvents.get()) + " · max 3d");
    // The tile counts stopped threats as well as held ones: nothing is pending here, yet the five
    // threats of the log are all in it.
    EXPECT_EQ(view.tiles()[1]->value(), "5");
    EXPECT_EQ(view.tiles()[1]->tint(), QBTheme::critical());

    // A folder row focuses its newest event.
    view.logRows()[1]->click();
    // Row 0 is the first threat and row 1 the folder of events[1] and events[2]. The newer of
    // these is events[1], at -1 s against -2 s.
    EXPECT_EQ(coordinator().focusedEventID.get(), events[1].id);
    view.tiles()[2]->click();
    EXPECT_EQ(coordinator().selectedTab.get(), ControlCenterTab::hardening);
    view.tiles()[0]->click();
    EXPECT_EQ(coordinator().selectedTab.get(), ControlCenterTab::vaults);

    view.autostartButton()->click();
    settle();
    EXPECT_TRUE(coordinator().launchAtLoginEnabled.get());
    EXPECT_EQ(view.autostartButton()->look().symbol, "checkmark.circle.fill");
    view.quitButton()->click();
    EXPECT_EQ(quitRequests, 1);

    int sets = 0;
    const auto id = coordinator().globalMode.subscribe([&](VaultProtectionMode) { ++sets; });
    // As with the context menu, a delivery made on subscribing is not counted, and choosing the
    // mode in force is still passed on as one set.
    sets = 0;
    ASSERT_EQ(view.modeMenu()->actions().size(), 4);
    view.modeMenu()->actions()[0]->trigger();  // the mode in force
    EXPECT_EQ(sets, 1);
    coordinator().globalMode.unsubscribe(id);

    // The texts are asked for from the view again after the change. The log is untouched, so the
    // note must keep its 15 and change only its wording.
    coordinator().appLanguage.set(AppLanguage::polish);
    settle();
    EXPECT_EQ(view.tiles()[2]->value(), "WYŁ.");
    EXPECT_EQ(view.tiles()[2]->caption(), "Pułapka Canary");
    EXPECT_EQ(view.modeMenuButton()->text(), "UZBROJONY");
    EXPECT_EQ(view.autostartButton()->text(), "Autostart");
    EXPECT_EQ(view.controlCenterButton()->text(), "Centrum sterowania");
    EXPECT_EQ(view.logSizeNote()->text().toStdString(),
              "15/" + std::to_string(coordinator().maxAccessLogEvents.get()) + " · maks. 3 dni");
}

TEST_F(TrayTest, AReadyUpdateShowsInTheTooltipTheMenuAndTheBannerAndAFailedInstallOffersRecovery) {
    auto tray = controller();
    TrayPopoverView& view = *tray->popoverView();
    EXPECT_EQ(view.shownBanner(), TrayPopoverView::Banner::none);
    const int drawn = tray->statusRedrawCount();
    coordinator().autoUpdateStatus.set(AutoUpdateStatus::readyToInstall("1.4.2", harness.home.at("staged")));
    settle();
    // One status change costs one redraw of the icon, needed here because the tooltip now names
    // the update.
    EXPECT_EQ(tray->statusRedrawCount(), drawn + 1);
    EXPECT_EQ(tray->currentTooltip().toStdString(), "Quellbarrow — Armed (Hold & Ask) · Update v1.4.2 ready to install");
    std::unique_ptr<QMenu> menu(tray->buildContextMenu());
    // The doubled ampersand is how the menu stores the title so that Qt displays one; the static
    // title function returns it single.
    EXPECT_NE(item(*menu, "Install Update v1.4.2 && Restart"), nullptr);
    EXPECT_EQ(view.shownBanner(), TrayPopoverView::Banner::updateReady);
    ASSERT_NE(view.installButton(), nullptr);
    EXPECT_EQ(dynamic_cast<PaintedButton*>(view.installButton())->text(), "Install & Restart");
    coordinator().appLanguage.set(AppLanguage::polish);
    settle();
    EXPECT_EQ(dynamic_cast<PaintedButton*>(view.installButton())->text(), "Zainstaluj");
    coordinator().appLanguage.set(AppLanguage::english);

    // A failed install: the recovery banner only while a verified update is staged.
    coordinator().autoUpdateStatus.set(AutoUpdateStatus::error("The installation failed."));
    settle();
    // With nothing staged there is nothing to retry, so the failure alone brings up no banner.
    EXPECT_EQ(view.shownBanner(), TrayPopoverView::Banner::none);
    const std::string staged = harness.home.at("updates/Quellbarrow.app");
    // Directory, manifest and path are all put in place before the coordinator is asked whether a
    // verified update is staged.
    std::filesystem::create_directories(staged);
    UpdateManifest manifest;
    manifest.schemaVersion = 1;
    manifest.version = "1.4.2";
    coordinator().stagedUpdateManifest.set(manifest);
    coordinator().stagedUpdateAppURL.set(staged);
    ASSERT_TRUE(coordinator().hasStagedVerifiedUpdate());
    // Sets the same error again, so the popover gets a delivery after the staging and chooses its
    // banner anew.
    coordinator().autoUpdateStatus.set(AutoUpdateStatus::error("The installation failed."));
    settle();
    EXPECT_EQ(view.shownBanner(), TrayPopoverView::Banner::updateErrorRecovery);
    ASSERT_NE(view.revealButton(), nullptr);
    EXPECT_EQ(dynamic_cast<PaintedButton*>(view.revealButton())->text(), "Show in File Manager");
    EXPECT_EQ(dynamic_cast<PaintedButton*>(view.installButton())->text(), "Retry Install");
    // A failed install stays out of the tooltip, which goes back to the mode alone.
    EXPECT_EQ(tray->currentTooltip().toStdString(), "Quellbarrow — Armed (Hold & Ask)");
}

// Two limits work together: alerts already queued collapse into one card for the newest, and after
// a card the next has to wait for the spacing. Otherwise a burst would replace cards faster than
// they can be read, with a sound for each.
TEST_F(TrayTest, ABurstOfAlertsShowsOneCardForTheNewestWithOneSoundAndCardsFollowAtMostEverySpacing) {
    auto tray = controller();
    // Pids 800 to 829, with no settle() in between, so all thirty alerts are waiting when the
    // queue is first run.
    for (int i = 0; i < 30; ++i) coordinator().ingestDetectedEvent(threat(800 + i, AccessVerdict::stopped, 0), std::nullopt);
    EXPECT_EQ(sounds, 0) << "the card waits for the alerts already queued";
    settle();
    FloatingAlertPanelController& panel = *tray->alertPanelController();
    ASSERT_TRUE(panel.isPanelVisible());
    EXPECT_EQ(panel.currentDisplayedEvent()->actor.pid, 829);
    EXPECT_EQ(sounds, 1);

    // Later alerts within the spacing wait for it; then the newest of them has its own card.
    coordinator().ingestDetectedEvent(threat(900, AccessVerdict::stopped, 1), std::nullopt);
    coordinator().ingestDetectedEvent(threat(901, AccessVerdict::stopped, 1), std::nullopt);
    settle();
    EXPECT_EQ(panel.currentDisplayedEvent()->actor.pid, 829);
    // Advancing the queue by the spacing is enough to show the waiting card. 901 replaces 829
    // directly; 900 is never shown, though it came first.
    harness.queue->advance(MenuBarController::alertSpacingSeconds);
    EXPECT_EQ(panel.currentDisplayedEvent()->actor.pid, 901);
    EXPECT_EQ(sounds, 2);
    // Lets a whole spacing pass without an alert, which leaves no wait in force for the next one.
    harness.queue->advance(MenuBarController::alertSpacingSeconds);
    EXPECT_EQ(sounds, 2) << "nothing new, nothing shown";
    coordinator().ingestDetectedEvent(threat(902, AccessVerdict::stopped, 1), std::nullopt);
    settle();
    EXPECT_EQ(panel.currentDisplayedEvent()->actor.pid, 902) << "after a quiet spacing an alert shows at once";
    EXPECT_EQ(sounds, 3);
}

TEST_F(TrayTest, ACriticalAlertRaisesThePanelWhoseDetailsOpenTheLogOnTheEvent) {
    auto tray = controller();
    ASSERT_NE(tray->alertPanelController(), nullptr);
    auto cat = holdCat();
    FloatingAlertPanelController& panel = *tray->alertPanelController();
    ASSERT_TRUE(panel.isPanelVisible());
    const auto event = *harness.onlyPending();
    EXPECT_EQ(panel.currentDisplayedEvent()->id, event.id);
    EXPECT_EQ(sounds, 1);
    ASSERT_NE(panel.card(), nullptr);
    // The details button leads to the event in the log without deciding on it, so the process is
    // still held and has to be dealt with below.
    panel.card()->detailsButton()->click();
    settle();
    EXPECT_EQ(coordinator().focusedEventID.get(), event.id);
    EXPECT_EQ(coordinator().selectedTab.get(), ControlCenterTab::accessLog);
    ASSERT_NE(tray->controlCenterWindow(), nullptr);
    EXPECT_TRUE(tray->controlCenterWindow()->isVisible());
    coordinator().denyAndKillEvent(event, false);
    settle();
    cat.finish();
    // The controller goes while the coordinator lives on. It must take its alert callback with it,
    // or the next alert would call into a destroyed object.
    tray.reset();
    EXPECT_FALSE(coordinator().onCriticalAlert);
}

}  // namespace
}  // namespace qb
