// The control-center window's content and its Access Log tab, offscreen, on a real coordinator in
// a temporary home.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "coordinator/LiveProtectionHarness.h"
#include "platform/MainBundle.h"
#include "services/AutoUpdateStatus.h"
#include "views/AccessLogEvents.h"
#include "views/CoordinatorSignals.h"
#include "views/QBTheme.h"
#include "views/QtWaiting.h"
#include "views/controlcenter/ControlCenterView.h"
#include "views/controlcenter/accesslog/LiveAccessLogView.h"
#include "views/controlcenter/hardening/HardeningAndIdentityView.h"
#include "views/controlcenter/rules/RulesAndSettingsView.h"
#include "views/controlcenter/vaults/VaultsView.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/GlassCard.h"
#include "views/widgets/PaintedButton.h"
#include "views/widgets/PulsingStatusDot.h"
#include "views/widgets/Style.h"

namespace qb {
namespace {

using testing::loggedEvent;

// Puts a real coordinator, its queue and the signal adapter behind each view under test. Tests
// change the coordinator or click a widget, call settle(), and then read the view.
struct ControlCenterViewTest : ::testing::Test {
    ControlCenterViewTest() {
        harness.queue->drain();
        signals = std::make_unique<CoordinatorSignals>(harness.coordinator, harness.queue, harness.localization);
    }
    // Monitoring stops in the destructor's body, before any member is destroyed, so the adapter
    // and the harness are still whole at that point.
    ~ControlCenterViewTest() override { harness.coordinator->stopMonitoring(); }

    ControlCenterContext context() { return {harness.coordinator, signals.get(), harness.localization}; }
    // Runs what the coordinator posted: the adapter's signals redraw the views.
    void settle() {
        // The queue goes first because what it runs is what asks the views to refresh. In the
        // other order the new refreshes would still be pending on return.
        harness.queue->drain();
        test::flushViewRefreshes();
    }
    ProtectionCoordinator& coordinator() { return *harness.coordinator; }
    // Null while another tab is shown. Tabs are rebuilt on a switch, so call this again after one
    // and do not keep the old pointer.
    LiveAccessLogView* accessLog(ControlCenterView& view) { return dynamic_cast<LiveAccessLogView*>(view.tabView()); }

    // Events made by this helper with the same name are alike except for their pid, which lets
    // neighbours in the log fold into one folder when grouping is on.
    AccessEvent allowed(int32_t pid, std::string name = "Google Chrome") {
        return loggedEvent(pid, std::move(name), "browser.chrome", "Google Chrome", VaultCategory::browser,
                           "/home/u/.config/google-chrome/Default/Cookies", AccessVerdict::allowed,
                           ThreatKind::ownerAccess, harness.clock->now());
    }
    // The verdict is the caller's choice, so one helper yields held, stopped and watched events.
    // These stay single rows even when they are neighbours.
    AccessEvent threat(int32_t pid, AccessVerdict verdict) {
        return loggedEvent(pid, "cat", "shell.ssh", "SSH Keys (.ssh)", VaultCategory::shellCredential,
                           "/home/u/.ssh/id_ed25519", verdict, ThreatKind::unauthorizedVaultAccess,
                           harness.clock->now());
    }
    void setLog(AccessEventList log) {
        coordinator().accessLog.set(std::move(log));
        settle();
    }

    testing::LiveProtectionHarness harness;
    // Declared after the harness so that it is destroyed first, while the coordinator it listens
    // to still exists.
    std::unique_ptr<CoordinatorSignals> signals;
};

// Separates two cases: choosing the tab already shown keeps the same view with its state, while
// leaving and coming back yields a new one with an empty search, the filter on all and grouping
// on.
TEST_F(ControlCenterViewTest, EachTabIsBuiltAfreshAndTheAccessLogStartsFromItsDefaults) {
    ControlCenterView view(context());
    ASSERT_NE(accessLog(view), nullptr);
    auto* first = accessLog(view);
    first->searchField()->setText("chrome");
    first->filterChip(LogFilterKind::threats)->click();
    EXPECT_EQ(first->state().filter, LogFilterKind::threats);

    first->filterChip(LogFilterKind::threats)->click();  // clicking the selected chip again changes nothing
    EXPECT_EQ(first->state().filter, LogFilterKind::threats);
    view.tabButton(ControlCenterTab::accessLog)->click();  // the shown tab: the same view stays
    settle();
    // Comparing pointers is sound here because no other tab has been shown yet. After the switches
    // below, the view is fetched again.
    EXPECT_EQ(view.tabView(), first);

    view.tabButton(ControlCenterTab::vaults)->click();
    settle();
    EXPECT_EQ(coordinator().selectedTab.get(), ControlCenterTab::vaults);
    EXPECT_NE(dynamic_cast<VaultsView*>(view.tabView()), nullptr);
    view.tabButton(ControlCenterTab::hardening)->click();
    settle();
    EXPECT_NE(dynamic_cast<HardeningAndIdentityView*>(view.tabView()), nullptr);
    coordinator().selectedTab.set(ControlCenterTab::settings);  // as the tray does
    settle();
    // The tab was changed on the coordinator and not by a click, so this shows that the window
    // follows the coordinator's value.
    EXPECT_NE(dynamic_cast<RulesAndSettingsView*>(view.tabView()), nullptr);

    view.tabButton(ControlCenterTab::accessLog)->click();
    settle();
    // The search text and the Threats filter set on the first view must not have carried over into
    // this one.
    auto* again = accessLog(view);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->state().searchQuery, "");
    EXPECT_EQ(again->state().filter, LogFilterKind::all);
    EXPECT_TRUE(again->searchField()->text().isEmpty());
    EXPECT_TRUE(again->state().groupAllowedFolders);
}

// Counts assignments to the mode and not changes of it, so choosing the mode already in force
// still has to reach the coordinator exactly once.
TEST_F(ControlCenterViewTest, TheModeMenuCallsTheCoordinatorOnceEvenForTheCurrentMode) {
    ControlCenterView view(context());
    int sets = 0;
    const auto id = coordinator().globalMode.subscribe([&](VaultProtectionMode) { ++sets; });
    // Reset after subscribing, so that a value delivered by the subscription itself is not
    // counted.
    sets = 0;
    const auto actions = view.modeMenu()->actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_TRUE(actions[0]->isChecked());
    actions[0]->trigger();  // Armed, the mode in force
    EXPECT_EQ(sets, 1);
    settle();  // the redraw checks items again without calling anything
    EXPECT_EQ(sets, 1);

    actions[2]->trigger();
    settle();
    // One more than before, although the redraw also moved the check mark. Setting a check mark
    // from code emits toggled() but not triggered(), so a redraw need not look like a choice by
    // the user.
    EXPECT_EQ(sets, 2);
    EXPECT_EQ(coordinator().globalMode.get(), VaultProtectionMode::watchOnly);
    EXPECT_EQ(view.modeMenuButton()->text(), "Watch Only");
    EXPECT_TRUE(actions[2]->isChecked());
    EXPECT_FALSE(actions[0]->isChecked());
    // The subscriber refers to a local variable, and the coordinator outlives this test body, so
    // it has to be removed here.
    coordinator().globalMode.unsubscribe(id);
}

// The dot and the glow follow different rules. One held process turns the dot to warning and the
// glow to critical; disabling protection mutes the dot, while the glow and the badge stay for as
// long as the process is held.
TEST_F(ControlCenterViewTest, AHeldProcessShowsItsCountOnTheAccessLogTabAndTurnsTheGlowCritical) {
    ControlCenterView view(context());
    EXPECT_FALSE(view.tabButton(ControlCenterTab::accessLog)->look().badge.has_value());
    EXPECT_EQ(view.currentGlowColor(), QBTheme::good());
    EXPECT_EQ(view.statusDot()->color(), QBTheme::good());

    const auto secret = harness.secretFile();
    auto cat = harness.startCat(secret);
    // Reports the child's read by hand. The hold, the count and the colours are all consequences
    // that arrive during settle().
    harness.source->report(harness.inspect(cat.pid()), secret, "VNode/libproc");
    settle();
    ASSERT_EQ(coordinator().pendingHeldEvents.get().size(), 1u);
    EXPECT_EQ(view.tabButton(ControlCenterTab::accessLog)->look().badge, QString("1"));
    // The count belongs to one tab only, so the other three must stay without a badge.
    for (auto tab : {ControlCenterTab::vaults, ControlCenterTab::hardening, ControlCenterTab::settings})
        EXPECT_FALSE(view.tabButton(tab)->look().badge.has_value());
    EXPECT_EQ(view.currentGlowColor(), QBTheme::critical());
    EXPECT_EQ(view.statusDot()->color(), QBTheme::warning());

    auto* tab = accessLog(view);
    EXPECT_EQ(tab->headerSentenceLabel()->text().toStdString(),
              "1 unauthorized attempt held or stopped today · Every process reaching for a protected secret");
    EXPECT_FALSE(tab->inspectorColumn()->isHidden());  // the held event, chosen by nobody

    coordinator().globalMode.set(VaultProtectionMode::disabled);  // the dot only; the process stays held
    settle();
    EXPECT_EQ(view.statusDot()->color(), QBTheme::textMuted());
    EXPECT_EQ(view.currentGlowColor(), QBTheme::critical());
    EXPECT_EQ(view.tabButton(ControlCenterTab::accessLog)->look().badge, QString("1"));

    harness.coordinator->stopMonitoring();  // lets the child go
    EXPECT_TRUE(cat.finish().has_value());
}

// The view is built in English first, so these texts prove that an open window is translated
// again, without being rebuilt.
TEST_F(ControlCenterViewTest, PolishTexts) {
    ControlCenterView view(context());
    coordinator().appLanguage.set(AppLanguage::polish);
    settle();
    std::vector<QString> titles;
    // The titles are compared as one list, so the order of the enum's cases matters as well as the
    // wording.
    for (ControlCenterTab tab : allCases<ControlCenterTab>()) titles.push_back(view.tabButton(tab)->text());
    EXPECT_EQ(titles, (std::vector<QString>{"Dziennik dostępu", "Chronione sejfy", "Tożsamość i ochrona",
                                            "Reguły i silnik"}));
    EXPECT_EQ(view.modeMenuButton()->text(), "Uzbrojony (pytaj)");
    EXPECT_EQ(view.modeMenu()->actions()[0]->text(), "Uzbrojony (wstrzymaj i pytaj)");
    auto* tab = accessLog(view);
    EXPECT_EQ(tab->exportButton()->text(), "Eksport JSON");
    EXPECT_EQ(tab->filterChip(LogFilterKind::passwordManagers)->text(), "Sejfy i bazy kluczy");
    EXPECT_EQ(tab->groupingToggle()->text(), "Grupowanie");
}

// The capsule is there for an update that is ready to install. Both the idle state and an update
// that is merely available leave it hidden.
TEST_F(ControlCenterViewTest, ThePendingUpdateCapsuleShowsWhileAnUpdateIsUnderWayAndOpensRulesAndEngine) {
    ControlCenterView view(context());
    // The same pointer is used to the end: the capsule belongs to the window and not to a tab, so
    // it outlives language and tab changes.
    auto* capsule = view.pendingUpdateCapsule();
    EXPECT_TRUE(capsule->isHidden());  // idle
    coordinator().autoUpdateStatus.set(AutoUpdateStatus::readyToInstall("2.1.0", harness.home.at("Staged.app")));
    settle();
    EXPECT_FALSE(capsule->isHidden());
    EXPECT_EQ(capsule->text(), "Update v2.1.0 Ready");
    coordinator().appLanguage.set(AppLanguage::polish);
    settle();
    EXPECT_EQ(capsule->text(), "Aktualizacja v2.1.0");

    capsule->click();
    settle();
    EXPECT_EQ(coordinator().selectedTab.get(), ControlCenterTab::settings);
    EXPECT_NE(dynamic_cast<RulesAndSettingsView*>(view.tabView()), nullptr);

    // Goes back from ready to merely available, which must hide a capsule that is already on
    // screen.
    coordinator().autoUpdateStatus.set(AutoUpdateStatus::updateAvailable("2.1.0"));
    settle();
    EXPECT_TRUE(capsule->isHidden());
}

// Each key falls back on its own: a missing version reads 1.0.0 and a missing build reads 1. With
// only the build given as 42, the badge is "v1.0.0 (42)".
TEST(ControlCenterValuesTest, VersionBadgeReadsEachKeyWithItsDefault) {
    const auto bundle = [](std::map<std::string, std::string> strings) {
        MainBundle b;
        b.bundlePath = "/opt/Quellbarrow.app";
        b.info = BundleInfo{.strings = std::move(strings)};
        return b;
    };
    EXPECT_EQ(ControlCenterView::appVersionBadge(bundle({})), "v1.0.0 (1)");
    EXPECT_EQ(ControlCenterView::appVersionBadge(bundle({{"CFBundleVersion", "42"}})), "v1.0.0 (42)");
    EXPECT_EQ(ControlCenterView::appVersionBadge(
                  bundle({{"CFBundleShortVersionString", "1.4.2"}, {"CFBundleVersion", "87"}})),
              "v1.4.2 (87)");
}

// Checks the pure functions behind the capsule and the dot without a window.
TEST(ControlCenterValuesTest, PendingUpdateCapsuleTextAndColours) {
    const auto ready = AutoUpdateStatus::readyToInstall("2.1.0", "/tmp/Quellbarrow.app");
    EXPECT_EQ(ControlCenterView::pendingUpdateText(ready, ResolvedLanguage::english), "Update v2.1.0 Ready");
    EXPECT_EQ(ControlCenterView::pendingUpdateText(ready, ResolvedLanguage::polish), "Aktualizacja v2.1.0");
    // No text at all, as opposed to an empty one, is the answer for a status that the capsule does
    // not show.
    EXPECT_EQ(ControlCenterView::pendingUpdateText(AutoUpdateStatus::updateAvailable("2.1.0"), ResolvedLanguage::english),
              std::nullopt);
    // The disabled mode wins over the number of held events: with 3 held it is muted, while strict
    // stop with the same 3 gives a warning.
    EXPECT_EQ(ControlCenterView::statusDotColor(VaultProtectionMode::disabled, 3), QBTheme::textMuted());
    EXPECT_EQ(ControlCenterView::statusDotColor(VaultProtectionMode::strictStop, 3), QBTheme::warning());
    EXPECT_EQ(ControlCenterView::statusDotColor(VaultProtectionMode::watchOnly, 0), QBTheme::good());
}

// English has one special case, the number 1. Polish has three forms: 1 alone; numbers ending in 2
// to 4, except those ending in 12 to 14; and the rest, zero included.
TEST(LiveAccessLogHeaderTest, PluralsInBothLanguages) {
    const std::string tailEn = " held or stopped today · Every process reaching for a protected secret";
    const std::string one = "nieautoryzowana próba wstrzymana lub zablokowana dzisiaj";
    const std::string few = "nieautoryzowane próby wstrzymane lub zablokowane dzisiaj";
    const std::string many = "nieautoryzowanych prób wstrzymanych lub zablokowanych dzisiaj";
    // The larger numbers guard the Polish exception. 22 and 104 end in 2 and 4 and take the "few"
    // form, but 12 and 112 end in 12 and take "many", so a test of the last digit alone would
    // fail.
    const std::vector<std::tuple<int, std::string, std::string>> table{
        {0, "attempts", many}, {1, "attempt", one},    {2, "attempts", few},  {5, "attempts", many},
        {12, "attempts", many}, {22, "attempts", few}, {104, "attempts", few}, {112, "attempts", many},
    };
    for (const auto& [n, english, polish] : table) {
        EXPECT_EQ(LiveAccessLogView::headerSentence(n, ResolvedLanguage::english).toStdString(),
                  std::to_string(n) + " unauthorized " + english + tailEn);
        EXPECT_EQ(LiveAccessLogView::headerSentence(n, ResolvedLanguage::polish).toStdString(),
                  std::to_string(n) + " " + polish + " · Pełny nadzór nad dostępem do sekretów");
    }
}

// Two conditions are kept apart. Export and Clear depend on the whole log, while the placeholder
// and the inspector depend on the rows left after filtering. The simulation buttons work even with
// an empty log.
TEST_F(ControlCenterViewTest, ExportAndClearAreDisabledExactlyWhileTheWholeLogIsEmpty) {
    ControlCenterView view(context());
    auto* tab = accessLog(view);
    EXPECT_FALSE(tab->exportButton()->isEnabled());
    EXPECT_FALSE(tab->clearButton()->isEnabled());
    EXPECT_FALSE(tab->placeholder()->isHidden());
    EXPECT_TRUE(tab->simulateButton()->isEnabled());
    EXPECT_TRUE(tab->runSimulationButton()->isEnabled());
    EXPECT_TRUE(tab->inspectorColumn()->isHidden());

    setLog({allowed(731), allowed(732)});
    EXPECT_TRUE(tab->exportButton()->isEnabled());
    EXPECT_TRUE(tab->clearButton()->isEnabled());
    EXPECT_TRUE(tab->placeholder()->isHidden());
    // The inspector appears although no row was clicked: having a row to show is enough.
    EXPECT_FALSE(tab->inspectorColumn()->isHidden());

    tab->searchField()->setText("nothing matches this");  // hidden rows, the log is still there
    EXPECT_FALSE(tab->placeholder()->isHidden());
    EXPECT_TRUE(tab->exportButton()->isEnabled());
    EXPECT_TRUE(tab->clearButton()->isEnabled());
    EXPECT_TRUE(tab->inspectorColumn()->isHidden());
}

// Clearing drops the allowed events but must keep the held one, because its process is still
// waiting for a decision.
TEST_F(ControlCenterViewTest, ClearKeepsHeldEventsAndCollapsesFolders) {
    ControlCenterView view(context());
    auto* tab = accessLog(view);
    const auto held = threat(4242, AccessVerdict::held);
    // The held event splits the allowed ones. 731 stands alone before it, and 733 and 734 are
    // neighbours after it, so four events become three items.
    setLog({allowed(731), held, allowed(733), allowed(734)});
    ASSERT_EQ(tab->itemCount(), 3u);  // a row, the held one, a folder of two
    // Index 2 is the folder of two. It is opened so that Clear has something to collapse.
    tab->setExpandedFolderIDs({tab->model().displayItems()[2].id()});
    EXPECT_FALSE(tab->collapseAllButton()->isHidden());

    tab->clearButton()->click();
    settle();
    EXPECT_TRUE(tab->state().expandedFolderIDs.empty());
    EXPECT_TRUE(tab->collapseAllButton()->isHidden());
    ASSERT_EQ(coordinator().accessLog.get().size(), 1u);
    // Compared by id, so the survivor must be the very event that was set and not a lookalike.
    EXPECT_EQ(coordinator().accessLog.get().front().id, held.id);
    EXPECT_EQ(tab->itemCount(), 1u);
    EXPECT_EQ(tab->dividerCount(), 0);  // one row, no divider
}

// Walks through the list's controls in turn. Every way of closing folders must also hide the
// Collapse All button, which shows only while a folder is open.
TEST_F(ControlCenterViewTest, GroupingToggleCollapseAllAndTheClearSearchButton) {
    ControlCenterView view(context());
    auto* tab = accessLog(view);
    // 731 and 732 fold together, the stopped read is a row, and curl's read is not joined to the
    // browser's: four events, three items, two dividers between them.
    setLog({allowed(731), allowed(732), threat(4242, AccessVerdict::stopped), allowed(900, "curl")});
    EXPECT_EQ(tab->itemCount(), 3u);
    EXPECT_EQ(tab->dividerCount(), 2);
    EXPECT_TRUE(tab->collapseAllButton()->isHidden());  // nothing expanded
    const std::string folder = tab->model().displayItems()[0].id();
    tab->setExpandedFolderIDs({folder});
    EXPECT_FALSE(tab->collapseAllButton()->isHidden());
    tab->collapseAllButton()->click();
    EXPECT_TRUE(tab->state().expandedFolderIDs.empty());
    EXPECT_TRUE(tab->collapseAllButton()->isHidden());

    // Opened again so that the grouping toggle has an open folder to close.
    tab->setExpandedFolderIDs({folder});
    tab->groupingToggle()->click();  // off: a flat list, every folder closed
    EXPECT_FALSE(tab->state().groupAllowedFolders);
    EXPECT_EQ(tab->groupingToggle()->text(), "Flat List");
    EXPECT_TRUE(tab->collapseAllButton()->isHidden());
    EXPECT_EQ(tab->itemCount(), 4u);
    tab->groupingToggle()->click();
    // Folders that were open before the flat list do not open again when grouping returns.
    EXPECT_TRUE(tab->state().expandedFolderIDs.empty());
    EXPECT_EQ(tab->groupingToggle()->text(), "Grouped Folders");

    EXPECT_TRUE(tab->clearSearchButton()->isHidden());
    tab->searchField()->setText("   ");  // spaces only: every event shows, and so does the button
    EXPECT_FALSE(tab->clearSearchButton()->isHidden());
    // Three items again, as with no search, because grouping is back on and the blank query
    // filters nothing.
    EXPECT_EQ(tab->itemCount(), 3u);
    tab->clearSearchButton()->click();
    EXPECT_TRUE(tab->searchField()->text().isEmpty());
    EXPECT_EQ(tab->state().searchQuery, "");
    EXPECT_TRUE(tab->clearSearchButton()->isHidden());
}

// A long log must not build a widget for every item at once. All 150 items are known from the
// start, and their rows follow as the list is scrolled.
TEST_F(ControlCenterViewTest, RowsAreBuiltAsTheListScrollsTowardsItsEnd) {
    ControlCenterView view(context());
    // Size and visibility matter here: the number of rows built depends on the height of the
    // viewport, which is laid out only once the window is shown.
    view.resize(1240, 740);
    view.show();
    QApplication::processEvents();
    auto* tab = accessLog(view);
    AccessEventList log;
    // Watched threats are used because neighbouring allowed reads would fold into a folder and
    // leave too few items to scroll.
    for (int32_t pid = 1000; pid < 1150; ++pid) log.push_back(threat(pid, AccessVerdict::watched));
    setLog(log);
    QApplication::processEvents();
    ASSERT_EQ(tab->itemCount(), 150u);
    EXPECT_LT(tab->builtRows().size(), 150u);
    // A row sits in the list's content, inside the scroll area's viewport.
    auto* list = qobject_cast<QScrollArea*>(tab->builtRows().front()->parentWidget()->parentWidget()->parentWidget());
    ASSERT_NE(list, nullptr);
    // Each batch of rows makes the content longer and moves the scroll bar's maximum, so the jump
    // to the end is repeated. The limit of 20 passes turns a list that stops growing into a failed
    // check and not an endless loop.
    for (int i = 0; i < 20 && tab->builtRows().size() < 150; ++i) {
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
        QApplication::processEvents();
    }
    EXPECT_EQ(tab->builtRows().size(), 150u);
    // Dividers stand only between rows, so 150 rows have 149.
    EXPECT_EQ(tab->dividerCount(), 149);
}

// Waits for the application-modal save dialog, then fills in or cancels it.
void answerSaveDialog(const QString& path, bool* seen, QString* offeredName) {
    // Has to be called before the click that opens the dialog, since that click does not return
    // until the dialog closes. The timer fires inside the dialog's own event loop. Both objects
    // are on the heap because they outlive this function, and the callback frees them.
    auto* timer = new QTimer;
    auto* deadline = new QElapsedTimer;
    deadline->start();
    QObject::connect(timer, &QTimer::timeout, [=] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // Tries again on the next tick until a file dialog is the active modal window, but gives
        // up after 20 seconds.
        if (!dialog && deadline->elapsed() < 20000) return;
        timer->stop();
        // The timer is still emitting its signal here, so it is not deleted directly. The deadline
        // can be, as nothing reads it afterwards.
        timer->deleteLater();
        delete deadline;
        // No dialog came in time, so the caller's flag stays false and its check fails.
        if (!dialog) return;
        *seen = true;
        // This is the object name of the name field in Qt's own file dialog. If it cannot be
        // found, the dialog is rejected, so that the waiting click can return.
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        if (name) *offeredName = name->text();
        if (path.isEmpty() || !name) {
            dialog->reject();
            return;
        }
        name->setText(path);
        // Called by name because accept() is protected in QFileDialog but is still a slot that the
        // meta-object can reach.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    timer->start(20);
}

// Binary mode keeps the bytes unchanged for an exact comparison. A file that cannot be opened
// yields an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the export twice through the real dialog, first cancelled and then accepted, with the same
// target path so that the first run can prove that nothing was written.
TEST_F(ControlCenterViewTest, ExportWritesExactlyTheCoordinatorsBytesAndCancellingWritesNothing) {
    ControlCenterView view(context());
    auto* tab = accessLog(view);
    setLog({allowed(731), threat(4242, AccessVerdict::stopped)});
    tab->filterChip(LogFilterKind::threats)->click();  // the file holds the whole log all the same
    const std::string target = harness.home.at("exports/log.json");
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());

    bool seen = false;
    QString offered;
    // An empty path tells the helper to cancel. The suggested file name is still read before the
    // dialog is rejected.
    answerSaveDialog(QString(), &seen, &offered);
    tab->exportButton()->click();
    EXPECT_TRUE(seen);
    EXPECT_EQ(offered, "quellbarrow-access-log.json");
    EXPECT_FALSE(std::filesystem::exists(target));

    // Reset so that the flag from the cancelled run cannot stand in for the second dialog.
    seen = false;
    answerSaveDialog(QString::fromStdString(target), &seen, &offered);
    tab->exportButton()->click();
    EXPECT_TRUE(seen);
    const auto expected = coordinator().exportAccessLogJSON();
    ASSERT_TRUE(expected.has_value());
    // The expected text is produced after the export, which works because nothing changes the log
    // between the two.
    EXPECT_EQ(readFile(target), *expected);
    EXPECT_NE(expected->find("4242"), std::string::npos);
    // 731 is the allowed read that the Threats filter hides from the list, so finding it shows
    // that the export ignores the filter.
    EXPECT_NE(expected->find("731"), std::string::npos);
}

// Both buttons start a reader. The first click also has to deploy the decoy, since nothing is
// deployed at the start; the second adds one more reader to the one already listed.
TEST_F(ControlCenterViewTest, TheSimulationButtonsStartTheSelfTest) {
    ControlCenterView view(context());
    auto* tab = accessLog(view);
    EXPECT_FALSE(coordinator().isCanaryDeployed.get());
    tab->runSimulationButton()->click();  // deploys the decoy first, then starts its reader
    settle();
    EXPECT_TRUE(coordinator().isCanaryDeployed.get());
    EXPECT_EQ(coordinator().selfTestProcesses().size(), 1u);
    tab->simulateButton()->click();
    // Read without a settle, so the new reader has to be listed by the time the click returns.
    EXPECT_EQ(coordinator().selfTestProcesses().size(), 2u);
    // The readers are children of this test, started through the coordinator.
    for (const auto& [pid, process] : coordinator().selfTestProcesses()) harness.sender.allow(pid);
    // Comes last, once the loop above has given the pid of each listed reader to the harness's
    // sender.
    coordinator().cleanupSelfTestProcesses();
}

}  // namespace
}  // namespace qb
