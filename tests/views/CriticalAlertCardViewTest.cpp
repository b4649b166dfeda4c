// The critical alert card offscreen: its texts in both languages, its menus and which callback
// each item calls, and how long texts are cut.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QAccessible>
#include <QMenu>
#include <QToolButton>

#include <optional>
#include <tuple>
#include <vector>

#include "platform/MainQueue.h"
#include "views/QBTheme.h"
#include "views/alert/CriticalAlertCardView.h"
#include "views/widgets/ElidedLabel.h"

// gtest finds PrintTo by argument-dependent lookup, so it has to stand in QString's own namespace,
// which these macros open when Qt is built inside one. Failed comparisons then print quoted text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace qb {
namespace {

// The default actor. Its code signature is left untouched, which the card shows as "Unsigned", and
// its ancestry runs from the oldest process to the nearest parent, the order in which the chain
// line draws it.
ProcessInfoRecord sqlite(int32_t pid = 4242) {
    ProcessInfoRecord p;
    p.pid = pid;
    p.ppid = 1;
    p.uid = 1000;
    p.executablePath = "/usr/bin/sqlite3";
    p.processName = "sqlite3";
    p.arguments = {"sqlite3", "/home/ada/.ssh/id_ed25519"};
    p.ancestry = {{.pid = 1, .name = "systemd", .executablePath = "/usr/lib/systemd/systemd"},
                  {.pid = 900, .name = "bash", .executablePath = "/usr/bin/bash"}};
    return p;
}

// The defaults describe a held event. The verdict and the held flag are separate because an event
// can keep its held verdict after the process has been let go. Designated initializers must name
// the members in this order.
struct EventSpec {
    AccessVerdict verdict = AccessVerdict::held;
    bool held = true;
    std::string path = "/home/ada/.ssh/id_ed25519";
    ProcessInfoRecord actor = sqlite();
};

// Each call gives a new random id, so two events with equal specs still differ. The target summary
// is computed here from the path and a fixed vault name: a test that changes vaultName afterwards
// keeps the old summary in its headline unless it sets targetSummary too.
AccessEvent makeEvent(const EventSpec& s = {}) {
    return AccessEvent{
        .id = Uuid::random(),
        .timestamp = Date::fromUnix(1779926400 + 13 * 3600 + 7 * 60 + 9),  // 13:07:09 UTC
        .actor = s.actor,
        .vaultID = "shell.ssh",
        .vaultName = "SSH Keys (.ssh)",
        .vaultCategory = VaultCategory::shellCredential,
        .touchedPath = s.path,
        .targetSummary = AccessEvent::summarizeTarget("SSH Keys (.ssh)", s.path),
        .operation = "reads",
        .verdict = s.verdict,
        .threatKind = ThreatKind::unauthorizedVaultAccess,
        .reason = "test",
        .detectionLayer = "VNode/libproc",
        .isProcessCurrentlyHeld = s.held,
        .resolutionNote = std::nullopt,
    };
}

// Runs real cards against a manual queue, reads their texts through object names, and records
// callbacks instead of acting on them.
class CardTest : public ::testing::Test {
protected:
    // One record type for all four callbacks, so a single list comparison checks which were
    // called, with what and in which order. Callbacks without a duration or flag leave the
    // defaults, so {"details"} equals {"details", once, false}.
    struct Call {
        std::string what;
        RuleDuration duration = RuleDuration::once;
        bool flag = false;
        friend bool operator==(const Call&, const Call&) = default;
    };

    // The callbacks capture the fixture, so a card must not outlive it. The card takes its own
    // size hint here, because many tests never show it and would otherwise see a default widget
    // size.
    std::unique_ptr<CriticalAlertCardView> card(const AccessEvent& event) {
        auto view = std::make_unique<CriticalAlertCardView>(
            event, [this](RuleDuration d, bool all) { calls.push_back({"allow", d, all}); },
            [this](bool permanent) { calls.push_back({"deny", RuleDuration::once, permanent}); },
            [this] { calls.push_back({"details"}); }, [this] { calls.push_back({"dismiss"}); }, l10n);
        view->resize(view->sizeHint());
        return view;
    }
    // The drain carries the change to cards that already exist; without it they would still show
    // the previous language when the caller looks.
    void setLanguage(AppLanguage language) {
        l10n->setPreference(language, {"en"});
        queue->drain();
    }

    // A missing label gives a text that no test expects, so the comparison fails with a readable
    // message instead of a null pointer being used.
    static QString labelText(const QWidget& view, const char* name) {
        const auto* l = view.findChild<QLabel*>(name);
        return l ? l->text() : QStringLiteral("<missing>");
    }
    // Returns the full text of the label, not what fits on its line, so these expectations don't
    // depend on fonts or width. Tests of the cutting itself use shownText().
    static QString elided(const QWidget& view, const char* name) {
        const auto* l = view.findChild<ElidedLabel*>(name);
        return l ? l->text() : QStringLiteral("<missing>");
    }
    // Several widgets share one object name, and this gathers their texts in child order. It
    // accepts both label classes, so a caller need not know which one a fact uses.
    static QStringList facts(const QWidget& view, const char* name) {
        QStringList out;
        for (const QWidget* w : view.findChildren<QWidget*>(name)) {
            if (const auto* l = qobject_cast<const QLabel*>(w)) out << l->text();
            if (const auto* e = qobject_cast<const ElidedLabel*>(w)) out << e->text();
        }
        return out;
    }
    // Menu item texts as a screen reader reads them, which is as they are drawn (a single "&"
    // is a mnemonic, never shown), with "-" for a separator.
    static QStringList items(const QMenu& menu) {
        QStringList out;
        // The lookup takes a non-const object although nothing is changed through it.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(const_cast<QMenu*>(&menu));
        // Without an accessible interface the loop doesn't run, and the empty list fails the
        // caller's comparison.
        for (int i = 0; accessible && i < accessible->childCount(); ++i) {
            QAccessibleInterface* item = accessible->child(i);
            out << (item->role() == QAccessible::Separator ? QStringLiteral("-") : item->text(QAccessible::Name));
        }
        return out;
    }
    // Separators are left out, so an index here counts choices only. In the allow menu "Always
    // Trust ... for All Vaults" is index 4 here but index 5 in items(), where the separator takes
    // index 3.
    static std::vector<QAction*> actionsOf(const QMenu& menu) {
        std::vector<QAction*> out;
        for (QAction* a : menu.actions())
            if (!a->isSeparator()) out.push_back(a);
        return out;
    }

    // Must be declared before l10n, whose initializer passes this queue on.
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<LocalizationManager> l10n = LocalizationManager::make(AppLanguage::english, {"en"}, queue);
    // Shared by all cards of one test, since each card made by card() adds to it.
    std::vector<Call> calls;
};

TEST_F(CardTest, EnglishTextsOfAHeldEvent) {
    const AccessEvent event = makeEvent();
    auto view = card(event);
    // This width comes from the size hint that card() applied.
    EXPECT_EQ(view->width(), 440);
    EXPECT_EQ(labelText(*view, "wordmark"), "quellbarrow");
    EXPECT_EQ(view->severityLabel(), "CRITICAL · HELD");
    EXPECT_EQ(labelText(*view, "severity"), "CRITICAL · HELD");
    EXPECT_EQ(view->tone(), QBTheme::warning());
    EXPECT_EQ(labelText(*view, "time"), "13:07:09");
    EXPECT_EQ(elided(*view, "headline"),
              "sqlite3 tried to access SSH Keys (.ssh) (id_ed25519) — held");
    EXPECT_EQ(elided(*view, "chain"), "systemd › bash › sqlite3");
    EXPECT_EQ(labelText(*view, "pid"), "PID 4242");
    EXPECT_EQ(elided(*view, "executablePath"), "/usr/bin/sqlite3");
    EXPECT_EQ(facts(*view, "factLabel"), (QStringList{"TOUCHED", "TYPE", "SIGNING"}));
    EXPECT_EQ(facts(*view, "factValue"), (QStringList{"SSH Keys (.ssh) · id_ed25519", "Storage access", "Unsigned"}));
    EXPECT_EQ(view->findChildren<QWidget*>("divider").size(), 4);
    EXPECT_EQ(view->allowButton()->text(), "ALLOW");
    EXPECT_EQ(view->denyButton()->text(), "DENY");
    EXPECT_EQ(view->detailsButton()->text(), "DETAILS");
    EXPECT_EQ(items(*view->allowMenu()), (QStringList{"Allow Once (Resume Frozen PID 4242)",
                                                      "Allow for 5 Minutes (SSH Keys (.ssh))",
                                                      "Allow for 1 Hour (SSH Keys (.ssh))", "-",
                                                      "Always Trust sqlite3 for SSH Keys (.ssh)",
                                                      "Always Trust sqlite3 for All Vaults"}));
    EXPECT_EQ(items(*view->denyMenu()),
              (QStringList{"Deny & Kill Process (SIGKILL)", "Kill & Permanently Block sqlite3"}));
    EXPECT_EQ(view->allowButton()->popupMode(), QToolButton::InstantPopup);
    EXPECT_EQ(view->denyButton()->popupMode(), QToolButton::InstantPopup);
    // The icon's name is published as a property, so the choice of icon can be checked without
    // comparing pixels.
    EXPECT_EQ(view->findChild<QWidget*>("iconTile")->property("symbol").toString(), "terminal.fill");
}

TEST_F(CardTest, PolishTextsAndASwitchWhileShown) {
    const AccessEvent event = makeEvent();
    auto view = card(event);
    // The card was built in English, so the texts below prove that an existing card redraws
    // itself, not merely that a new one is built in Polish.
    setLanguage(AppLanguage::polish);
    EXPECT_EQ(view->language(), ResolvedLanguage::polish);
    EXPECT_EQ(labelText(*view, "severity"), "KRYTYCZNE · WSTRZYMANO");
    // The event's own function supplies the expected text, so this alone would pass if that
    // function were wrong. The two checks after it pin the literal beginning and end.
    EXPECT_EQ(elided(*view, "headline"), QString::fromStdString(event.localizedAlertHeadline(ResolvedLanguage::polish)));
    EXPECT_TRUE(elided(*view, "headline").startsWith("sqlite3 próbował uzyskać dostęp do: "));
    EXPECT_TRUE(elided(*view, "headline").endsWith(" — wstrzymano"));
    EXPECT_EQ(facts(*view, "factLabel"), (QStringList{"ZASÓB", "TYP", "PODPIS"}));
    EXPECT_EQ(facts(*view, "factValue"),
              (QStringList{"Klucze SSH (.ssh) · id_ed25519", "Dostęp do magazynu sekretów", "Brak podpisu"}));
    EXPECT_EQ(view->allowButton()->text(), "ZEZWÓL");
    EXPECT_EQ(view->denyButton()->text(), "ODRZUĆ");
    EXPECT_EQ(view->detailsButton()->text(), "SZCZEGÓŁY");
    EXPECT_EQ(items(*view->allowMenu()), (QStringList{"Zezwól raz (wznów wstrzymany PID 4242)",
                                                      "Zezwól na 5 minut (Klucze SSH (.ssh))",
                                                      "Zezwól na 1 godzinę (Klucze SSH (.ssh))", "-",
                                                      "Zawsze ufaj sqlite3 dla Klucze SSH (.ssh)",
                                                      "Zawsze ufaj sqlite3 dla wszystkich sejfów"}));
    EXPECT_EQ(items(*view->denyMenu()),
              (QStringList{"Odrzuć i zakończ proces (SIGKILL)", "Zakończ i trwale zablokuj sqlite3"}));

    // A stopped event in Polish, built while Polish is active.
    auto stopped = card(makeEvent({.verdict = AccessVerdict::stopped, .held = false}));
    EXPECT_EQ(labelText(*stopped, "severity"), "KRYTYCZNE · ZABLOKOWANO");
    // With the process not held there is nothing to resume, so the first item offers the next run
    // instead of naming a PID.
    EXPECT_EQ(items(*stopped->allowMenu()).front(), "Zezwól na kolejne uruchomienie (30 s)");

    // And back: the same card redraws in English.
    setLanguage(AppLanguage::english);
    EXPECT_EQ(labelText(*view, "severity"), "CRITICAL · HELD");
    EXPECT_EQ(facts(*view, "factLabel"), (QStringList{"TOUCHED", "TYPE", "SIGNING"}));
}

TEST_F(CardTest, EachMenuItemAndButtonCallsItsCallback) {
    auto view = card(makeEvent());
    // The items are triggered in menu order, which the expected list follows. The last two allow
    // items share the duration forever and differ in the flag: false for this vault, true for all
    // vaults. In the deny menu the flag marks the permanent block.
    for (QAction* a : actionsOf(*view->allowMenu())) a->trigger();
    for (QAction* a : actionsOf(*view->denyMenu())) a->trigger();
    view->detailsButton()->click();
    view->dismissButton()->click();
    EXPECT_EQ(calls, (std::vector<Call>{{"allow", RuleDuration::once, false},
                                        {"allow", RuleDuration::fiveMinutes, false},
                                        {"allow", RuleDuration::oneHour, false},
                                        {"allow", RuleDuration::forever, false},
                                        {"allow", RuleDuration::forever, true},
                                        {"deny", RuleDuration::once, false},
                                        {"deny", RuleDuration::once, true},
                                        {"details"},
                                        {"dismiss"}}));
}

// The panel shows each next event on the same card: it must look and act exactly as a card
// built for that event, with nothing left of the one before.
TEST_F(CardTest, ACardShowingTheNextEventLooksAndActsAsOneBuiltForIt) {
    // An event chosen to fill the card: the package manager changes the icon, while the long name,
    // path and summary stretch the headline. Replacing it shows whether a card shrinks back.
    ProcessInfoRecord npm = sqlite(78);
    npm.supplyChainManager = "npm";
    npm.processName = std::string(40, 'n') + "-start";
    npm.executablePath = "/opt/" + std::string(120, 'a') + "/reader-tool";
    AccessEvent tall = makeEvent({.actor = npm});
    tall.targetSummary = std::string(300, 'w') + " tail";
    // Differs from the held event in verdict, held flag, path, vault, category, threat and time,
    // so a field that setEvent failed to refresh would show up in the picture or the menus.
    AccessEvent aws = makeEvent({.verdict = AccessVerdict::stopped, .held = false, .path = "/home/ada/.aws/"});
    aws.vaultID = "shell.aws";
    aws.vaultName = "AWS & S3 Credentials (.aws / .s3cfg)";
    aws.vaultCategory = VaultCategory::canaryTrap;
    aws.threatKind = ThreatKind::sshAgentAbuse;
    aws.timestamp = Date::fromUnix(1779926400 + 60);
    const AccessEvent held = makeEvent();
    // Pairs of the event shown before and the one shown next: held to stopped and back, tall to
    // short and back, and the same event set twice.
    const std::vector<std::pair<AccessEvent, AccessEvent>> cases = {{held, aws}, {aws, held}, {tall, held},
                                                                    {held, tall}, {aws, aws}};
    // Gives the card the height its texts need at the panel's width and lets pending layout work
    // finish before the picture is taken. Comparing two QImages compares their pixels, so an
    // unfinished layout would count as a difference.
    auto grab = [](CriticalAlertCardView& view) {
        view.resize(440, view.heightForWidth(440));
        QCoreApplication::processEvents();
        return view.grab().toImage();
    };
    for (AppLanguage language : {AppLanguage::english, AppLanguage::polish}) {
        setLanguage(language);
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto& [before, next] = cases[i];
            // The reference is built directly for the next event, and the reused card has to match
            // it after starting from the previous one.
            auto built = card(next);
            auto reused = card(before);
            reused->setEvent(
                next, [this](RuleDuration d, bool all) { calls.push_back({"next allow", d, all}); },
                [this](bool permanent) { calls.push_back({"next deny", RuleDuration::once, permanent}); },
                [this] { calls.push_back({"next details"}); }, [this] { calls.push_back({"next dismiss"}); });
            // Pictures can't tell apart two events whose visible fields are equal; the id can.
            EXPECT_EQ(reused->event().id, next.id);
            EXPECT_EQ(reused->heightForWidth(440), built->heightForWidth(440)) << i;
            EXPECT_EQ(grab(*reused), grab(*built)) << "case " << i << " language " << int(language);
            // Closed menus are not part of the picture, so their items are compared separately.
            EXPECT_EQ(items(*reused->allowMenu()), items(*built->allowMenu())) << i;
            EXPECT_EQ(items(*reused->denyMenu()), items(*built->denyMenu())) << i;
            EXPECT_EQ(reused->findChild<QWidget*>("iconTile")->property("symbol"),
                      built->findChild<QWidget*>("iconTile")->property("symbol"));
        }
    }
    // Every choice reaches the new event's handlers.
    auto view = card(held);
    // The handlers made by card() record plain "allow", "deny", "details" and "dismiss". The
    // "next" prefix therefore reveals an old handler that is still connected, either as a wrong
    // entry or as an extra one.
    view->setEvent(
        aws, [this](RuleDuration d, bool all) { calls.push_back({"next allow", d, all}); },
        [this](bool permanent) { calls.push_back({"next deny", RuleDuration::once, permanent}); },
        [this] { calls.push_back({"next details"}); }, [this] { calls.push_back({"next dismiss"}); });
    calls.clear();
    // The last items carry the flag set to true, so this also shows that the argument reaches the
    // new handler and not just the call.
    actionsOf(*view->allowMenu()).back()->trigger();
    actionsOf(*view->denyMenu()).back()->trigger();
    view->detailsButton()->click();
    view->dismissButton()->click();
    EXPECT_EQ(calls, (std::vector<Call>{{"next allow", RuleDuration::forever, true},
                                        {"next deny", RuleDuration::once, true},
                                        {"next details"},
                                        {"next dismiss"}}));
}

// A menu opened for one event closes when the next is shown, so its choice cannot land on it.
TEST_F(CardTest, AnOpenMenuClosesWhenTheNextEventIsShown) {
    auto view = card(makeEvent());
    view->show();
    // In the second round the card already shows a stopped event, so the menu must close even when
    // the next event is of the same kind as the one before.
    for (QMenu* menu : {view->allowMenu(), view->denyMenu()}) {
        menu->popup(view->mapToGlobal(QPoint(0, 0)));
        ASSERT_TRUE(menu->isVisible());
        // Empty callbacks are enough, as no item is chosen in this test.
        view->setEvent(makeEvent({.verdict = AccessVerdict::stopped, .held = false}), {}, {}, {}, {});
        EXPECT_FALSE(menu->isVisible());
    }
}

TEST_F(CardTest, AHeldEventWhoseProcessIsNoLongerHeldOffersTheNextRun) {
    auto view = card(makeEvent({.verdict = AccessVerdict::held, .held = false}));
    EXPECT_EQ(labelText(*view, "severity"), "CRITICAL · HELD");
    EXPECT_EQ(view->tone(), QBTheme::warning());
    const auto allow = actionsOf(*view->allowMenu());
    ASSERT_EQ(allow.size(), 5u);
    // The label and tone follow the verdict, but this item follows the held flag. It still reports
    // the duration once, so the receiver of the callback gets the same arguments as for resuming a
    // held process.
    EXPECT_EQ(allow[0]->text(), "Allow Next Run Once (30s)");
    allow[0]->trigger();
    EXPECT_EQ(calls, (std::vector<Call>{{"allow", RuleDuration::once, false}}));
}

TEST_F(CardTest, AStoppedEventIsInTheCriticalToneWithEveryVerdictOffered) {
    auto view = card(makeEvent({.verdict = AccessVerdict::stopped, .held = false}));
    EXPECT_EQ(labelText(*view, "severity"), "CRITICAL · STOPPED");
    EXPECT_EQ(view->tone(), QBTheme::critical());
    EXPECT_TRUE(elided(*view, "headline").endsWith(" — stopped"));
    EXPECT_EQ(actionsOf(*view->allowMenu()).size(), 5u);
    EXPECT_EQ(actionsOf(*view->denyMenu()).size(), 2u);
    EXPECT_TRUE(view->allowButton()->isEnabled());
    EXPECT_TRUE(view->denyButton()->isEnabled());
}

TEST_F(CardTest, TheTouchedItemIsTheLastNonEmptyPathComponent) {
    // Trailing slashes are skipped, so "/home/ada/.ssh///" gives ".ssh". A path of nothing but
    // slashes gives a single "/", and an empty path leaves nothing after the dot while the
    // separator stays.
    const std::vector<std::pair<std::string, QString>> cases = {
        {"/home/ada/.ssh/id_ed25519", "SSH Keys (.ssh) · id_ed25519"},
        {"/home/ada/.ssh/", "SSH Keys (.ssh) · .ssh"},
        {"/home/ada/.ssh///", "SSH Keys (.ssh) · .ssh"},
        {"/", "SSH Keys (.ssh) · /"},
        {"///", "SSH Keys (.ssh) · /"},
        {"id_rsa", "SSH Keys (.ssh) · id_rsa"},
        {"", "SSH Keys (.ssh) · "},
    };
    for (const auto& [path, expected] : cases) {
        auto view = card(makeEvent({.path = path}));
        // value(0) gives an empty string when the fact is missing, so that case fails as a
        // comparison instead of reading past the list.
        EXPECT_EQ(facts(*view, "factValue").value(0), expected) << path;
    }
}

TEST_F(CardTest, AnInterpretedScriptIsNamedInTheHeadlineAndThePlainProcessInTheMenus) {
    ProcessInfoRecord python = sqlite(77);
    python.executablePath = "/usr/bin/python3.11";
    python.processName = "python3";
    // The option "-u" is passed over and the script is shown by its last path component, giving
    // "python3 (steal.py)". The menus keep to the process name, without the script.
    python.arguments = {"python3", "-u", "/tmp/steal.py"};
    auto view = card(makeEvent({.actor = python}));
    EXPECT_TRUE(elided(*view, "headline").startsWith("python3 (steal.py) tried to access")) << elided(*view, "headline").toStdString();
    const QStringList allow = items(*view->allowMenu());
    // Index 4, not 3, because items() counts the separator.
    EXPECT_EQ(allow.value(4), "Always Trust python3 for SSH Keys (.ssh)");
    EXPECT_EQ(allow.value(5), "Always Trust python3 for All Vaults");
    EXPECT_EQ(items(*view->denyMenu()).value(1), "Kill & Permanently Block python3");

    ProcessInfoRecord npm = sqlite(78);
    npm.supplyChainManager = "npm";
    auto packaged = card(makeEvent({.actor = npm}));
    // The executable is the same sqlite3 that gets the terminal icon elsewhere, so the package
    // manager alone decides this one.
    EXPECT_EQ(packaged->findChild<QWidget*>("iconTile")->property("symbol").toString(), "shippingbox.fill");
}

// Menus read a single "&" as a mnemonic; vault names and verdicts that hold one show it as written.
TEST_F(CardTest, AnAmpersandInAVaultNameOrAVerdictIsShownAsWritten) {
    AccessEvent event = makeEvent({.path = "/home/ada/.aws/credentials"});
    event.vaultID = "shell.aws";
    event.vaultName = "AWS & S3 Credentials (.aws / .s3cfg)";
    auto view = card(event);
    EXPECT_EQ(items(*view->allowMenu()).value(1), "Allow for 5 Minutes (AWS & S3 Credentials (.aws / .s3cfg))");
    EXPECT_EQ(items(*view->allowMenu()).value(4), "Always Trust sqlite3 for AWS & S3 Credentials (.aws / .s3cfg)");
    // The verdict text holds an ampersand of its own, besides the one that comes from the vault
    // name.
    EXPECT_EQ(items(*view->denyMenu()),
              (QStringList{"Deny & Kill Process (SIGKILL)", "Kill & Permanently Block sqlite3"}));
    setLanguage(AppLanguage::polish);
    // The Polish vault name has no ampersand; this checks the translated name, while the English
    // lines above check the character.
    EXPECT_EQ(items(*view->allowMenu()).value(1), "Zezwól na 5 minut (Poświadczenia AWS i S3 (.aws / .s3cfg))");
}

// A chain with room to spare on its line is drawn whole.
TEST_F(CardTest, AShortChainIsNotCut) {
    ProcessInfoRecord head = sqlite(31);
    head.processName = "head";
    head.executablePath = "/usr/bin/head";
    head.arguments = {"head", "/home/ada/.ssh/id_ed25519"};
    head.ancestry = {{.pid = 900, .name = "bash", .executablePath = "/usr/bin/bash"}};
    // Both languages are tried because the other texts on the card change length, and the chain
    // must keep its room in either.
    for (AppLanguage language : {AppLanguage::english, AppLanguage::polish}) {
        setLanguage(language);
        auto view = card(makeEvent({.actor = head}));
        view->resize(440, view->heightForWidth(440));
        view->show();
        // Lets the layout give the label its final width, on which shownText() depends.
        QCoreApplication::processEvents();
        const auto* chain = view->findChild<ElidedLabel*>("chain");
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(chain->shownText(), "bash › head");
    }
}

TEST_F(CardTest, LongTextsAreCutWhereEachIsCut) {
    ProcessInfoRecord actor = sqlite();
    // 202 characters in all, far more than a line at a width of 440 can hold, with a recognizable
    // file name at the very end.
    const std::string deep = "/opt/" + std::string(120, 'a') + "/bin/" + std::string(60, 'b') + "/reader-tool";
    actor.executablePath = deep;
    actor.processName = std::string(40, 'n') + "-start";
    // The chain comes to 110 characters: 55 for the first name, 3 for "mid", 46 for the process
    // name and 3 for each of the two separators.
    actor.ancestry = {{.pid = 1, .name = std::string(50, 'p') + "-head", .executablePath = "/x"},
                      {.pid = 2, .name = "mid", .executablePath = "/y"}};
    // Signed and valid together lead to the "Verified" text expected below, which quotes the team
    // id.
    actor.codeSignature.isSigned = true;
    actor.codeSignature.isValid = true;
    actor.codeSignature.teamID = std::string(200, 'T') + "END";
    AccessEvent event = makeEvent({.actor = actor});
    // One unbroken word of 600 letters: wrapping between words can't fit it, so the headline has
    // to break inside it and still stop after its last permitted line.
    event.targetSummary = std::string(600, 'w') + " tail";
    auto view = card(event);
    view->resize(440, view->heightForWidth(440));
    view->show();

    const auto* headline = view->findChild<ElidedLabel*>("headline");
    // shownText() separates the drawn lines with newlines, so the number of parts is the number of
    // lines.
    const QStringList lines = headline->shownText().split('\n');
    EXPECT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026))) << lines.back().toStdString();

    for (const char* name : {"chain", "executablePath"}) {
        const auto* label = view->findChild<ElidedLabel*>(name);
        const QString shown = label->shownText();
        // The position is -1 when nothing was cut, and the check for more than 0 rejects that as
        // well as a cut at the very start.
        const int cut = shown.indexOf(QChar(0x2026));
        EXPECT_GT(cut, 0) << name;
        EXPECT_LT(cut, shown.size() - 1) << name;  // in the middle: both ends kept
        // The last four characters are "tool" for the path and "tart" for the chain, and the first
        // two are "/o" and "pp".
        EXPECT_TRUE(shown.endsWith(label->text().right(4))) << name;
        EXPECT_TRUE(shown.startsWith(label->text().left(2))) << name;
    }
    // The signing fact is at index 2 only if all three values are elided labels; with fewer,
    // value(2) is null and the next line ends the test.
    const auto signing = view->findChildren<ElidedLabel*>("factValue").value(2);
    ASSERT_NE(signing, nullptr);
    EXPECT_TRUE(signing->shownText().endsWith(QChar(0x2026)));
    EXPECT_TRUE(signing->shownText().startsWith("Verified (TTT"));

    // Three lines of headline make the card taller than one line does.
    auto shortCard = card(makeEvent());
    EXPECT_GT(view->heightForWidth(440), shortCard->heightForWidth(440));
}

}  // namespace
}  // namespace qb
