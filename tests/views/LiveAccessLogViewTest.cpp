// The Access Log tab's event focus, its clipboard copies with their confirmation, and the row menu,
// offscreen, on a real coordinator in a temporary home. The delayed steps run through a recorded
// scheduler, in order, without waiting.
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>
#include <QScrollArea>

#include "views/AccessLogViewFixture.h"
#include "views/widgets/PaintedButton.h"

namespace qb {
namespace {

using testing::AccessLogViewFixture;
using testing::loggedEvent;

struct LiveAccessLogViewTest : AccessLogViewFixture {
    struct Step {
        int milliseconds;
        std::function<void()> run;
    };
    void record(LiveAccessLogView& view) {
        view.setScheduler([this](int ms, std::function<void()> step) { steps.push_back({ms, std::move(step)}); });
    }
    void runSteps() {
        auto due = std::move(steps);
        steps.clear();
        for (auto& step : due) step.run();
    }
    static QStringList titles(QMenu& menu) {
        QStringList out;
        for (auto* action : menu.actions()) out << (action->isSeparator() ? QStringLiteral("-") : action->text());
        return out;
    }
    static std::optional<std::string> feedback(const LiveAccessLogView& view) { return view.state().copiedFeedbackLabel; }

    std::vector<Step> steps;
};

TEST_F(LiveAccessLogViewTest, FocusRevealsSelectsAndScrollsToTheEvent) {
    // Many threats above a folder of two routine browser reads, so the list has to scroll.
    std::vector<AccessEvent> log;
    for (int i = 0; i < 30; ++i) log.push_back(threat(1000 + i, AccessVerdict::stopped, 800001000 - i));
    const auto newest = browser(101, "/a", 800000100);
    const auto folded = browser(102, "/b", 800000000);
    log.push_back(newest);
    log.push_back(folded);
    setLog(log);
    LiveAccessLogView view(context());
    record(view);
    view.resize(1160, 700);
    view.show();
    QCoreApplication::processEvents();

    view.searchField()->setText("nothing matches this");
    view.applyFocusAndScroll(folded.id);
    EXPECT_EQ(view.state().filter, LogFilterKind::all);
    EXPECT_EQ(view.state().searchQuery, "");
    EXPECT_TRUE(view.searchField()->text().isEmpty());
    EXPECT_EQ(view.state().selectedEventID, folded.id);
    ASSERT_EQ(view.state().expandedFolderIDs.size(), 1u);  // the folder holding it is open
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].milliseconds, 50);
    EXPECT_EQ(view.listScrollArea()->verticalScrollBar()->value(), 0);
    runSteps();
    QCoreApplication::processEvents();
    EXPECT_GT(view.listScrollArea()->verticalScrollBar()->value(), 0);  // scrolled down to the child row

    // An id that is not in the log changes nothing.
    view.filterChip(LogFilterKind::threats)->click();
    view.applyFocusAndScroll(Uuid::random());
    EXPECT_EQ(view.state().filter, LogFilterKind::threats);
    EXPECT_EQ(view.state().selectedEventID, folded.id);
    EXPECT_TRUE(steps.empty());

    // Shown under the chip already: the chip and the search stay.
    view.searchField()->setText("cat");
    view.applyFocusAndScroll(log[3].id);
    EXPECT_EQ(view.state().filter, LogFilterKind::threats);
    EXPECT_EQ(view.state().searchQuery, "cat");
    EXPECT_EQ(view.state().selectedEventID, log[3].id);
}

TEST_F(LiveAccessLogViewTest, AClickOrANewEntryKeepsTheListWhereItIsAndANewChipStartsAtTheTop) {
    std::vector<AccessEvent> log;
    for (int i = 0; i < 60; ++i) log.push_back(threat(1000 + i, AccessVerdict::stopped, 800001000 - i));
    setLog(log);
    LiveAccessLogView view(context());
    view.resize(1160, 700);
    view.show();
    QCoreApplication::processEvents();
    QScrollBar* bar = view.listScrollArea()->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    QCoreApplication::processEvents();
    const int place = bar->value();
    ASSERT_GT(place, 0);
    AccessLogRow* target = nullptr;
    for (auto* row : rows(view))
        if (!target && row->mapTo(view.listScrollArea()->widget(), QPoint(0, 0)).y() >= place) target = row;
    ASSERT_NE(target, nullptr);
    const Uuid id = target->item().event().id;
    click(target->surface());
    settle();
    EXPECT_EQ(view.state().selectedEventID, id);
    EXPECT_EQ(bar->value(), place);

    log.insert(log.begin(), threat(999, AccessVerdict::stopped, 800002000));
    setLog(log);
    EXPECT_EQ(bar->value(), place);

    view.filterChip(LogFilterKind::threats)->click();
    EXPECT_EQ(bar->value(), 0);
}

// New entries come in at the head of the published log, sharing the rest: the rows that show
// the same as before stay the same widgets, and a row whose selection or events changed is built
// again with what it now shows.
TEST_F(LiveAccessLogViewTest, ANewEntryBuildsAgainOnlyTheRowsThatChanged) {
    setLog(AccessEventList{threat(1, AccessVerdict::stopped, 800000500), browser(2, "/a", 800000400),
                           browser(3, "/b", 800000300), threat(4, AccessVerdict::stopped, 800000200)});
    LiveAccessLogView view(context());
    view.resize(1160, 700);
    view.show();
    QCoreApplication::processEvents();
    const auto arrive = [&](const AccessEvent& event) {
        AccessEventList log = coordinator().accessLog.get();
        log.pushFront(std::make_shared<const AccessEvent>(event));
        setLog(std::move(log));
        return rows(view);
    };
    const auto before = rows(view);
    ASSERT_EQ(before.size(), 3u);  // the first threat, the folder of two reads, the second threat
    QPointer<ForensicInspector> inspector = view.inspector();
    ASSERT_NE(inspector, nullptr);
    QPointer<AccessLogRow> firstThreat = before[0];
    EXPECT_TRUE(before[0]->surface()->showsSelectionBar()) << "the first threat is the inspector's";

    auto after = arrive(browser(5, "/c", 800000600));
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0]->item().event().actor.pid, 5);
    EXPECT_EQ(std::vector<AccessLogRow*>(after.begin() + 1, after.end()), before) << "the other rows stay";
    EXPECT_EQ(view.inspector(), inspector) << "the same event in the inspector";

    after = arrive(threat(6, AccessVerdict::stopped, 800000700));
    ASSERT_EQ(after.size(), 5u);
    EXPECT_TRUE(after[0]->surface()->showsSelectionBar()) << "the newest threat takes the inspector";
    EXPECT_TRUE(firstThreat.isNull()) << "the row that lost the selection is built again";
    EXPECT_EQ(after[2]->item().event().actor.pid, 1);
    EXPECT_FALSE(after[2]->surface()->showsSelectionBar());
    EXPECT_EQ(after[3], before[1]);
    EXPECT_EQ(after[4], before[2]);
    EXPECT_TRUE(inspector.isNull());
    EXPECT_EQ(view.inspector()->event()->actor.pid, 6);

    // A run at the head that grows into a folder and grows again shows its count each time.
    arrive(browser(7, "/d", 800000800));
    after = arrive(browser(8, "/e", 800000900));
    ASSERT_TRUE(after[0]->item().isAllowedFolder());
    EXPECT_EQ(after[0]->surface()->findChild<PaintedButton*>("folderCount")->text(), "2 items");
    after = arrive(browser(9, "/f", 800001000));
    EXPECT_EQ(after[0]->surface()->findChild<PaintedButton*>("folderCount")->text(), "3 items");
    EXPECT_EQ(after.size(), 6u);
    EXPECT_EQ(view.dividerCount(), 5);
}

TEST_F(LiveAccessLogViewTest, FocusWithGroupingOffLeavesTheFoldersAndTheCoordinatorAsking) {
    const auto newest = browser(101, "/a", 800000100);
    const auto folded = browser(102, "/b", 800000000);
    setLog({newest, folded});
    LiveAccessLogView view(context());
    record(view);
    view.groupingToggle()->click();
    EXPECT_FALSE(view.state().groupAllowedFolders);
    coordinator().focusEventInAccessLog(folded.id);
    settle();
    EXPECT_EQ(view.state().selectedEventID, folded.id);
    EXPECT_TRUE(view.state().expandedFolderIDs.empty());
    EXPECT_EQ(coordinator().focusedEventID.get(), folded.id);  // the focus does not clear it

    // A view that comes on screen applies a focus still set.
    LiveAccessLogView again(context());
    EXPECT_EQ(again.state().selectedEventID, folded.id);
    EXPECT_EQ(again.state().expandedFolderIDs.size(), 1u);
}

// Folder ids carry their group's oldest event: under the Browsers chip the folder has another id
// than in the whole log, and the one to open is the one of the rows shown.
TEST_F(LiveAccessLogViewTest, FocusOpensTheFolderOfTheShownRowsNotOfTheWholeLog) {
    // Allowed reads of one process on one vault share a folder; the oldest is filed under a custom
    // vault category, so the Browsers chip hides it while the whole log's folder still holds it.
    const auto read = [&](double at, VaultCategory category, std::string path) {
        return loggedEvent(4242, "sqlite3", "browser.chrome", "Google Chrome", category, std::move(path),
                           AccessVerdict::allowed, ThreatKind::unauthorizedVaultAccess, Date::fromReference(at));
    };
    const auto newest = read(800000300, VaultCategory::browser, "/a");
    const auto focused = read(800000200, VaultCategory::browser, "/b");
    const auto other = read(800000100, VaultCategory::browser, "/c");
    const auto hidden = read(800000000, VaultCategory::custom, "/d");
    setLog({newest, focused, other, hidden});
    LiveAccessLogView view(context());
    record(view);
    view.filterChip(LogFilterKind::browsers)->click();
    const auto wholeLog = AccessLogGrouping::group(coordinator().accessLog.get());
    const auto shown = view.model().displayItems();
    ASSERT_EQ(wholeLog.size(), 1u);
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_TRUE(wholeLog[0].isAllowedFolder() && shown[0].isAllowedFolder());
    ASSERT_NE(wholeLog[0].group().id, shown[0].group().id);

    view.applyFocusAndScroll(focused.id);
    EXPECT_EQ(view.state().filter, LogFilterKind::browsers);  // shown under the chip: it stays
    EXPECT_EQ(view.state().expandedFolderIDs, std::set<std::string>{shown[0].group().id});
    bool childShown = false;
    for (auto* row : rows(view)) childShown = childShown || row->rowForEvent(focused.id);
    EXPECT_TRUE(childShown);
}

TEST_F(LiveAccessLogViewTest, CopiesPutTheFullTextOnTheClipboardAndTheConfirmationFollowsItsTimers) {
    setLog({threat(700, AccessVerdict::stopped)});
    LiveAccessLogView view(context());
    record(view);
    auto* header = view.inspector()->headerCopyButton();
    EXPECT_EQ(header->text(), "Copy");

    // Two copies with different texts: the second stays until its own timer.
    view.copyToPasteboard("first", "Copied Path");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "first");
    EXPECT_EQ(header->text(), "Copied Path");
    view.copyToPasteboard("second", "Copied!");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "second");
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].milliseconds, 1600);
    steps[0].run();  // the first timer finds another text
    EXPECT_EQ(feedback(view), "Copied!");
    EXPECT_EQ(header->text(), "Copied!");
    steps[1].run();
    EXPECT_EQ(feedback(view), std::nullopt);
    EXPECT_EQ(header->text(), "Copy");
    steps.clear();

    // The same text twice: the first timer clears it.
    view.copyToPasteboard("a", "Copied!");
    view.copyToPasteboard("b", "Copied!");
    steps[0].run();
    EXPECT_EQ(feedback(view), std::nullopt);
    steps[1].run();  // finds no text: nothing
    EXPECT_EQ(feedback(view), std::nullopt);
}

TEST_F(LiveAccessLogViewTest, TheRowMenuCopiesWithItsOwnConfirmation) {
    auto bare = threat(700, AccessVerdict::stopped);
    auto withArguments = threat(701, AccessVerdict::stopped);
    withArguments.actor.arguments = {"mysql", "--password", "hunter2"};
    setLog({bare, withArguments});
    LiveAccessLogView view(context());
    record(view);
    auto menu = view.eventContextMenu(bare);
    EXPECT_EQ(titles(*menu), QStringList({"Copy Forensic Summary", "Copy Touched Path", "-", "Copy Raw Event JSON"}));
    menu->actions()[1]->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), bare.touchedPath);
    EXPECT_EQ(view.inspector()->headerCopyButton()->text(), "Copied Path");

    menu = view.eventContextMenu(withArguments);
    EXPECT_EQ(titles(*menu), QStringList({"Copy Forensic Summary", "Copy Touched Path", "Copy Command Line", "-",
                                          "Copy Raw Event JSON"}));
    menu->actions()[2]->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "mysql --password <REDACTED>");
    menu->actions()[4]->trigger();
    EXPECT_FALSE(QGuiApplication::clipboard()->text().contains("hunter2"));
    menu->actions()[0]->trigger();
    EXPECT_FALSE(QGuiApplication::clipboard()->text().contains("hunter2"));

    polish();
    menu = view.eventContextMenu(bare);
    menu->actions()[1]->trigger();
    EXPECT_EQ(view.inspector()->headerCopyButton()->text(), "Skopiowano ścieżkę");
}

}  // namespace
}  // namespace qb
