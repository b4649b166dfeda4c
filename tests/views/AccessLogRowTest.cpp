// The access-log rows, offscreen, on a real coordinator in a temporary home: event rows with their
// held actions over real frozen children, folder groups and their child rows.
#include <QDateTime>
#include <QLabel>

#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support/ChildProcess.h"
#include "views/AccessLogViewFixture.h"
#include "views/QBTheme.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/PaintedButton.h"
#include "views/widgets/VerdictChip.h"

namespace qb {
namespace {

using testing::AccessLogViewFixture;
using testing::LiveProtectionHarness;
using testing::loggedEvent;

// Adds to the shared view fixture the means to read a row as a user sees it, by its chip, texts
// and background, and to hold a real process behind it.
struct AccessLogRowTest : AccessLogViewFixture {
    static AccessVerdict chip(QWidget* surface) {
        // The chip is recognised by its C++ type among all the descendants. A surface without one
        // throws, so a missing chip cannot be mistaken for a verdict.
        for (auto* child : surface->findChildren<QWidget*>())
            if (auto* chip = dynamic_cast<VerdictChip*>(child)) return chip->verdict();
        throw std::runtime_error("no verdict chip");
    }
    // Collects the texts of all descendants, however deeply nested, so a check on one child row
    // must pass that child and not the whole folder. The two label types are asked separately, and
    // empty texts are dropped.
    static QStringList labels(QWidget* widget) {
        QStringList out;
        for (auto* child : widget->findChildren<QWidget*>()) {
            QString text;
            if (auto* label = qobject_cast<QLabel*>(child)) text = label->text();
            else if (auto* elided = qobject_cast<ElidedLabel*>(child)) text = elided->text();
            if (!text.isEmpty()) out << text;
        }
        return out;
    }
    // The expected colours are mixed from the theme's own, so a new accent or critical colour does
    // not break the tests, while a change of opacity does.
    static QColor selectionBackground() { return QBTheme::withOpacity(QBTheme::accent(), 0.16); }
    static QColor threatBackground() { return QBTheme::withOpacity(QBTheme::critical(), 0.05); }

    // A real `cat` held on a secret of the temporary home.
    LiveProtectionHarness::CatChild heldCat() {
        const auto secret = harness.secretFile();
        auto cat = harness.startCat(secret);
        harness.source->report(harness.inspect(cat.pid()), secret, "VNode/libproc");
        // Lets the reported hold take effect before the caller builds a view or reads the pending
        // list.
        settle();
        return cat;
    }
    // The condition runs again on each round, so it may do work of its own; callers put settle()
    // in it to let the view catch up.
    static bool waitUntil(const std::function<bool()>& condition) {
        for (int i = 0; i < 2000; ++i) {  // 20 s: generous under load
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One more look after the last sleep, so a change that arrived during it still counts.
        return condition();
    }
};

// Allows the unselected held row and kills the selected one, checking at each step the row's chip,
// buttons and colour, and at the end the real process.
TEST_F(AccessLogRowTest, AllowAndKillOnHeldRowsChangeTheRealProcessesAndTheRowsFollow) {
    auto first = heldCat();
    auto second = heldCat();
    LiveAccessLogView view(context());
    ASSERT_EQ(coordinator().pendingHeldEvents.get().size(), 2u);
    // Returns null when no single row has this pid. It is called again after each change, because
    // the rows may have been rebuilt.
    auto rowOf = [&](pid_t pid) -> AccessLogRow* {
        for (auto* row : rows(view))
            if (row->item().isSingle() && row->item().event().actor.pid == pid) return row;
        return nullptr;
    };
    // The second held row is not selected (the first held one is the fallback selection).
    AccessLogRow* held = rowOf(second.pid());
    ASSERT_NE(held, nullptr);
    // Which of the two held events the view falls back to is not assumed: the model is asked, and
    // the roles are given out from its answer.
    const bool secondSelected = view.model().selectedEvent()->actor.pid == second.pid();
    AccessLogRow* unselected = secondSelected ? rowOf(first.pid()) : held;
    AccessLogRow* selected = secondSelected ? held : rowOf(first.pid());
    ASSERT_NE(unselected->allowButton(), nullptr);
    ASSERT_NE(unselected->killButton(), nullptr);
    EXPECT_EQ(chip(unselected->surface()), AccessVerdict::held);
    EXPECT_EQ(unselected->surface()->background(), threatBackground());
    EXPECT_FALSE(unselected->surface()->showsSelectionBar());
    // A selected held row: the selection, not the threat colour.
    EXPECT_EQ(selected->surface()->background(), selectionBackground());
    EXPECT_TRUE(selected->surface()->showsSelectionBar());

    // The pids are copied before the first click, since the row pointers may not survive the
    // rebuild that follows it.
    const pid_t allowedPid = unselected->item().event().actor.pid;
    const pid_t killedPid = selected->item().event().actor.pid;
    // Leads from the row back to the child behind it: if the allowed pid is that of first, then
    // second is the one to be killed, and the other way round.
    auto& allowedCat = allowedPid == first.pid() ? first : second;
    auto& killedCat = allowedPid == first.pid() ? second : first;
    unselected->allowButton()->click();
    ASSERT_TRUE(waitUntil([&] {
        settle();
        // Asks for the row as well as for the missing button, so a moment with no such row does
        // not pass as success.
        return rowOf(allowedPid) && !rowOf(allowedPid)->allowButton();
    }));
    AccessLogRow* after = rowOf(allowedPid);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->allowButton(), nullptr);
    EXPECT_EQ(after->killButton(), nullptr);
    EXPECT_EQ(chip(after->surface()), AccessVerdict::allowed);
    // Alpha 0 means no background at all: an allowed row is not a threat, and this one is not
    // selected either.
    EXPECT_EQ(after->surface()->background().alpha(), 0);
    const auto done = allowedCat.finish(20000);  // resumed: it prints the secret and exits
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->second, "KEY\n");

    // The row is looked up by pid again instead of through selected, which was fetched before the
    // first click.
    rowOf(killedPid)->killButton()->click();
    ASSERT_TRUE(waitUntil([&] {
        settle();
        return rowOf(killedPid) && !rowOf(killedPid)->killButton();
    }));
    after = rowOf(killedPid);
    EXPECT_EQ(after->allowButton(), nullptr);
    EXPECT_EQ(chip(after->surface()), AccessVerdict::stopped);
    click(rows(view).back()->surface());  // select something else: the stopped row shows its own colour
    settle();
    after = rowOf(killedPid);
    // The last row may be the killed one itself. It then stays selected and keeps the selection
    // colour, so the threat colour is expected only when another event is selected.
    if (view.model().selectedEvent()->actor.pid != killedPid) {
        EXPECT_EQ(after->surface()->background(), threatBackground());
    }
    // The chip above shows what the view claims; the wait status shows how the process really
    // ended.
    const auto killed = killedCat.process.wait(20000);
    ASSERT_TRUE(killed.has_value());
    EXPECT_TRUE(WIFSIGNALED(*killed));
    EXPECT_EQ(WTERMSIG(*killed), SIGKILL);
}

// A held reader killed from elsewhere (here: by this test, its parent) is no longer shown held: its
// row loses Allow and Kill and it leaves the pending list.
TEST_F(AccessLogRowTest, AHeldReaderThatEndsLosesItsButtons) {
    auto cat = heldCat();
    const pid_t pid = cat.pid();
    LiveAccessLogView view(context());
    auto rowOf = [&]() -> AccessLogRow* {
        for (auto* row : rows(view))
            if (row->item().isSingle() && row->item().event().actor.pid == pid) return row;
        return nullptr;
    };
    ASSERT_NE(rowOf(), nullptr);
    ASSERT_NE(rowOf()->allowButton(), nullptr);
    // This kill bypasses the coordinator and the row's buttons, so the hold has to be found out as
    // ended by checking it.
    cat.process.kill();
    ASSERT_TRUE(waitUntil([&] {
        // Repeated on each round, because the child may not have ended yet when the first check is
        // made.
        harness.interceptor->checkHolds();
        settle();
        return rowOf() && !rowOf()->allowButton();
    }));
    EXPECT_EQ(rowOf()->killButton(), nullptr);
    EXPECT_TRUE(coordinator().pendingHeldEvents.get().empty());
    // The note tells this ending apart from a read that the user allowed or stopped.
    EXPECT_EQ(rowOf()->item().event().resolutionNote, "Process ended while held");
}

TEST_F(AccessLogRowTest, BackgroundsTextsAndRowClicks) {
    // Built in local time and turned into a Unix time below, so the row must read 09:05:03 in
    // whatever time zone the test runs. The single-digit parts also check the zero padding.
    QDateTime morning(QDate(2026, 3, 4), QTime(9, 5, 3));
    auto watched = loggedEvent(48213, "python3", "shell.ssh", "SSH Keys (.ssh)", VaultCategory::shellCredential,
                               "/home/u/.ssh/config", AccessVerdict::watched, ThreatKind::unauthorizedVaultAccess,
                               Date::fromUnix(double(morning.toSecsSinceEpoch())));
    auto stopped = threat(700, AccessVerdict::stopped);
    // Focus is set before the view exists, so the stopped event starts out selected without a
    // click.
    coordinator().focusedEventID.set(stopped.id);
    setLog({watched, stopped});
    LiveAccessLogView view(context());
    settle();
    auto list = rows(view);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->surface()->background().alpha(), 0);  // watched: accent tint, no background
    EXPECT_EQ(list[1]->surface()->background(), selectionBackground());  // the focused one, chosen by nobody
    EXPECT_TRUE(labels(list[0]).contains("09:05:03"));
    // The badge is taken from the event's own signature, so this checks how the line is put
    // together, not the wording of the badge.
    EXPECT_TRUE(labels(list[0]).contains("pid 48213 · " +
                                         QString::fromStdString(watched.actor.codeSignature.localizedStatusBadge(
                                             ResolvedLanguage::english))));

    click(list[0]->surface());
    settle();
    EXPECT_EQ(view.state().selectedEventID, watched.id);
    // A click makes the choice the view's own and must clear the coordinator's focus, which had
    // pointed at the stopped event.
    EXPECT_EQ(coordinator().focusedEventID.get(), std::nullopt);
    list = rows(view);
    EXPECT_EQ(list[0]->surface()->background(), selectionBackground());
    // No longer selected, the stopped row falls back to its threat colour.
    EXPECT_EQ(list[1]->surface()->background(), threatBackground());
}

// A chain longer than its column is cut with an ellipsis where it stops, never clipped mid-letter.
TEST_F(AccessLogRowTest, ALongProcessChainIsCutWithAnEllipsis) {
    auto event = loggedEvent(48214, "python3", "shell.ssh", "SSH Keys (.ssh)", VaultCategory::shellCredential,
                             "/home/u/.ssh/id_rsa", AccessVerdict::watched, ThreatKind::unauthorizedVaultAccess,
                             harness.clock->now());
    // The ancestors come first in the chain, so the long terminal name leads the text and the
    // script's long path makes it overflow.
    event.actor.ancestry = {{.pid = 900, .name = "gnome-terminal-server-session", .executablePath = "/usr/bin/x"},
                            {.pid = 901, .name = "bash", .executablePath = "/usr/bin/bash"}};
    event.actor.arguments = {"python3", "/home/u/tools/a-rather-long-collector-script-name.py"};
    setLog({event});
    LiveAccessLogView view(context());
    // The fixed size settles the column's width, and the view is shown so that the layout is
    // really carried out before widths are compared.
    view.resize(1160, 640);
    view.show();
    settle();
    auto list = rows(view);
    ASSERT_EQ(list.size(), 1u);
    const QString chain = QString::fromStdString(event.actor.displayChain());
    ElidedLabel* shown = nullptr;
    // The label is found by its full text, which text() still returns after the cut; shownText()
    // gives what is actually drawn.
    for (auto* label : list[0]->findChildren<ElidedLabel*>())
        if (label->text() == chain) shown = label;
    ASSERT_NE(shown, nullptr);
    ASSERT_LT(shown->width(), shown->sizeHint().width()) << "the chain fits: no cut to test";
    // U+2026 is the ellipsis as one character, not three dots. Together with the check on the
    // beginning, this shows that the text is cut at its end.
    EXPECT_TRUE(shown->shownText().endsWith(QChar(0x2026))) << shown->shownText().toStdString();
    EXPECT_TRUE(shown->shownText().startsWith("gnome-terminal")) << shown->shownText().toStdString();
}

TEST_F(AccessLogRowTest, AFolderOpensAndClosesOnClickAndSelectsItsNewestEvent) {
    // The two reads lie 100 seconds apart, and the newer one heads the log. Its path ends in a
    // slash on purpose, for the file name check below.
    auto newest = browser(101, "/home/u/.config/google-chrome/Default/Login Data/", 800000100);
    auto oldest = browser(102, "/home/u/.config/google-chrome/Default/Cookies", 800000000);
    setLog({newest, oldest});
    LiveAccessLogView view(context());
    auto list = rows(view);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_TRUE(list[0]->item().isAllowedFolder());
    const auto* count = list[0]->surface()->findChild<PaintedButton*>("folderCount");
    EXPECT_EQ(count->text(), "2 items");
    EXPECT_TRUE(labels(list[0]).contains("accessed"));
    EXPECT_TRUE(list[0]->childRows().empty());
    // The newest event is the fallback selection: the closed folder carries its colour.
    EXPECT_EQ(list[0]->surface()->background(), QBTheme::withOpacity(QBTheme::accent(), 0.10));

    click(list[0]->surface());
    settle();
    list = rows(view);
    ASSERT_EQ(list[0]->childRows().size(), 2u);
    EXPECT_EQ(view.state().selectedEventID, newest.id);
    // Once open, the folder hands the selection colour to its child and keeps a faint white: 255 *
    // 0.02 is 5.1, so alpha 5.
    EXPECT_EQ(list[0]->surface()->background(), QColor(255, 255, 255, qRound(255 * 0.02)));
    EXPECT_EQ(list[0]->childRows()[0]->background(), selectionBackground());
    EXPECT_TRUE(list[0]->childRows()[0]->showsSelectionBar());
    // An unselected child lies on a darker ground: 255 * 0.16 is 40.8, so alpha 41.
    EXPECT_EQ(list[0]->childRows()[1]->background(), QColor(0, 0, 0, qRound(255 * 0.16)));
    // The last child gets the closing corner and the one before it the branch, so the marks depend
    // on position in the folder.
    EXPECT_TRUE(labels(list[0]->childRows()[0]).contains("├─"));
    EXPECT_TRUE(labels(list[0]->childRows()[1]).contains("└─"));
    EXPECT_TRUE(labels(list[0]->childRows()[0]).contains("Login Data"));  // the trailing "/" is ignored
    EXPECT_TRUE(labels(list[0]->childRows()[1]).contains("pid 102"));

    click(list[0]->childRows()[1]);  // a child row selects its event
    settle();
    EXPECT_EQ(view.state().selectedEventID, oldest.id);

    click(rows(view)[0]->surface());  // closes, and selects the newest event again
    settle();
    list = rows(view);
    EXPECT_TRUE(list[0]->childRows().empty());
    EXPECT_EQ(view.state().selectedEventID, newest.id);
    EXPECT_EQ(list[0]->surface()->background(), QBTheme::withOpacity(QBTheme::accent(), 0.10));
    // The folder is remembered as open by its group's id, so closing it must take that id out of
    // the set.
    EXPECT_FALSE(view.state().expandedFolderIDs.contains(list[0]->item().group().id));
}

TEST_F(AccessLogRowTest, PolishTexts) {
    auto held = threat(700, AccessVerdict::held);  // a held entry whose process is not ours: only labels are read
    setLog({held, browser(101, "/a", 800000100), browser(102, "/b", 800000000)});
    // The language is switched before the view is built, so the rows are made in Polish from the
    // start.
    polish();
    LiveAccessLogView view(context());
    auto list = rows(view);
    // Three events give two rows, because the two browser reads share one folder.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->allowButton()->text(), "Zezwól");
    EXPECT_EQ(list[0]->killButton()->text(), "Zakończ");
    // The folder count is a button, which labels() does not collect, so it is found by its object
    // name.
    EXPECT_EQ(list[1]->surface()->findChild<PaintedButton*>("folderCount")->text(), "2 poz.");
    EXPECT_TRUE(labels(list[1]).contains("odczytał"));
}

TEST(AccessLogRowTexts, ChildFileNamesAndFolderCounts) {
    // Slashes at the end are ignored before the last part is taken: "/home/u/.aws/" becomes ".aws"
    // and "dir//" becomes "dir". A path made of slashes alone gives "/", and a bare name is
    // returned unchanged.
    const std::vector<std::pair<std::string, QString>> cases = {
        {"/home/u/.ssh/id_rsa", "id_rsa"}, {"/home/u/.aws/", ".aws"},
        {"/", "/"},  {"///", "/"},  {"", ""},  {"Cookies", "Cookies"},  {"dir//", "dir"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(AccessLogRow::childFileName(path), name) << path;
    EXPECT_EQ(AccessLogRow::folderCountText(12, ResolvedLanguage::english), "12 items");
    EXPECT_EQ(AccessLogRow::folderCountText(2, ResolvedLanguage::polish), "2 poz.");
}

}  // namespace
}  // namespace qb
