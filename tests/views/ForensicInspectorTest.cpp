// The forensic inspector of the Access Log tab, offscreen, on a real coordinator in a temporary home.
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QTextEdit>

#include <chrono>
#include <cmath>
#include <thread>

#include "models/StoredTextTranslation.h"
#include "views/AccessLogViewFixture.h"
#include "views/widgets/PaintedButton.h"

namespace qb {
namespace {

using testing::AccessLogViewFixture;

// Checks what the access log's inspector shows and copies for the selected event, and what its
// verdict buttons do. Most tests put an event in the coordinator's log with setLog, build a
// LiveAccessLogView over it and read the inspector's fields, copy menu and clipboard; the last one
// reports a real `cat` process so that there is something held to decide on. Labels and menu
// titles are compared in order, so position matters as well as presence. The inspector is asked
// for again after a change of log or language.
struct ForensicInspectorTest : AccessLogViewFixture {
    static QStringList fieldLabels(const ForensicInspector& inspector) {
        QStringList out;
        for (const auto& field : inspector.fields()) out << field.label;
        return out;
    }
    // Hands back a reference to the entry, not a copy, so look the field up again after the log or
    // language changes. An unknown label throws, which ends the test with the missing name instead
    // of comparing against a default.
    static const ForensicInspector::Field& field(const ForensicInspector& inspector, const QString& label) {
        for (const auto& f : inspector.fields())
            if (f.label == label) return f;
        throw std::runtime_error("no field " + label.toStdString());
    }
    // Separators are kept as "-" so that an index in this list is also the index in
    // menu->actions(): title 2 belongs to actions()[2].
    static QStringList menuTitles(QMenu* menu) {
        QStringList out;
        for (auto* action : menu->actions()) out << (action->isSeparator() ? QStringLiteral("-") : action->text());
        return out;
    }
    static QString clipboard() { return QGuiApplication::clipboard()->text(QClipboard::Clipboard); }

    // Fills the parts a bare event leaves out: arguments, bundle ID, team ID and injection flags
    // each bring one more row. The password is argument 2, which the masking test relies on.
    AccessEvent full() {
        auto event = threat(812, AccessVerdict::stopped);
        event.actor.processName = "curl";
        event.actor.arguments = {"curl", "--password", "hunter2", "https://example.test"};
        event.actor.codeSignature.bundleID = "org.example.curl";
        event.actor.codeSignature.teamID = "TEAM123";
        event.actor.suspiciousFlags = {"DYLD_INSERT_LIBRARIES", "ptrace"};
        event.resolutionNote = "Denied by user";
        return event;
    }
};

TEST_F(ForensicInspectorTest, FieldsOfABareAndOfAFullEvent) {
    setLog({threat(700, AccessVerdict::stopped)});
    LiveAccessLogView view(context());
    ASSERT_NE(view.inspector(), nullptr);
    // Eight rows are the minimum, in display order; the full event below adds four to them.
    EXPECT_EQ(fieldLabels(*view.inspector()),
              QStringList({"VAULT", "TOUCHED PATH", "DETECTION LAYER", "THREAT CLASS", "PROCESS", "EXECUTABLE",
                           "PROCESS TREE", "CODE SIGNATURE"}));
    EXPECT_EQ(menuTitles(view.inspector()->copyOptionsMenu()),
              QStringList({"Copy Formatted Report", "Copy Touched Path", "Copy Executable Path", "-",
                           "Copy Raw Event JSON"}));
    EXPECT_EQ(view.inspector()->allowOnceButton(), nullptr);  // not held: no verdict buttons

    // The view is already open, so this also checks that it follows a replaced log. The inspector
    // is fetched anew because the earlier pointer may not outlive the change.
    setLog({full()});
    auto* inspector = view.inspector();
    EXPECT_EQ(fieldLabels(*inspector),
              QStringList({"VAULT", "TOUCHED PATH", "DETECTION LAYER", "THREAT CLASS", "PROCESS", "EXECUTABLE",
                           "PROCESS TREE", "COMMAND LINE", "CODE SIGNATURE", "BUNDLE ID", "TEAM ID",
                           "INJECTION FLAGS"}));
    EXPECT_EQ(field(*inspector, "PROCESS").value, "curl (PID 812, PPID 1)");
    // The category title comes from the same localization function the product offers, so
    // rewording it does not break this test.
    EXPECT_EQ(field(*inspector, "VAULT").value.toStdString(),
              "SSH Keys (.ssh) (" + localizedTitle(VaultCategory::shellCredential, ResolvedLanguage::english) + ")");
    EXPECT_EQ(field(*inspector, "INJECTION FLAGS").value, "DYLD_INSERT_LIBRARIES, ptrace");
    EXPECT_EQ(field(*inspector, "TOUCHED PATH").copyButton->toolTip(), "Copy touched path");
    ASSERT_NE(inspector->resolutionNoteText(), nullptr);
    // Separators count here: the bare event's menu has five actions, so six means one more entry.
    EXPECT_EQ(menuTitles(inspector->copyOptionsMenu()).size(), 6);
}

TEST_F(ForensicInspectorTest, TheOpenedByPathFollowsTheTouchedPathAndIsCopiedInBothLanguages) {
    auto event = threat(700, AccessVerdict::stopped);
    const std::string link = "/home/u/.cache/elsewhere/key-link";
    event.openedByPath = link;
    setLog({event});
    LiveAccessLogView view(context());
    QStringList labels = fieldLabels(*view.inspector());
    ASSERT_GE(labels.size(), 3);
    // Row 0 is the vault, so mid(1, 2) takes the touched path and the row straight after it.
    EXPECT_EQ(labels.mid(1, 2), QStringList({"TOUCHED PATH", "OPENED BY PATH"}));
    EXPECT_EQ(field(*view.inspector(), "OPENED BY PATH").value.toStdString(), link);
    QStringList titles = menuTitles(view.inspector()->copyOptionsMenu());
    EXPECT_EQ(titles.mid(1, 2), QStringList({"Copy Touched Path", "Copy Opened By Path"}));
    // Action 0 is the report and 1 the touched path, so 2 copies the opened-by path, as the titles
    // just checked confirm.
    view.inspector()->copyOptionsMenu()->actions()[2]->trigger();
    EXPECT_EQ(clipboard().toStdString(), link);

    // The language changes under an open view here; the labels are read again only after settle()
    // has run the posted work.
    polish();
    settle();
    labels = fieldLabels(*view.inspector());
    EXPECT_EQ(labels.mid(1, 2), QStringList({"ŚCIEŻKA ZASOBU", "ŚCIEŻKA OTWARCIA"}));
    EXPECT_EQ(menuTitles(view.inspector()->copyOptionsMenu()).at(2), "Kopiuj ścieżkę otwarcia");
}

TEST_F(ForensicInspectorTest, SecretsOnTheCommandLineAreMaskedInWhatIsShownAndCopied) {
    setLog({full()});
    LiveAccessLogView view(context());
    auto* inspector = view.inspector();
    const auto& commandLine = field(*inspector, "COMMAND LINE");
    EXPECT_EQ(commandLine.value, "curl --password <REDACTED> https://example.test");
    commandLine.copyButton->click();
    EXPECT_EQ(clipboard(), "curl --password <REDACTED> https://example.test");
    // The menu is walked whole, so an entry added later is checked for the secret too. Each
    // trigger is followed at once by its own check, before the next one replaces the clipboard.
    for (auto* action : view.inspector()->copyOptionsMenu()->actions()) {
        if (action->isSeparator()) continue;
        action->trigger();
        EXPECT_FALSE(clipboard().contains("hunter2")) << action->text().toStdString();
    }
    view.inspector()->headerCopyButton()->click();
    EXPECT_FALSE(clipboard().contains("hunter2"));
    // The absence check alone would also pass on an empty clipboard; the marker shows that the
    // command line was really copied.
    EXPECT_TRUE(clipboard().contains("<REDACTED>"));
    // The log keeps the arguments as captured.
    EXPECT_EQ(coordinator().accessLog.get().front().actor.arguments[2], "hunter2");
}

TEST_F(ForensicInspectorTest, ALongPathIsElidedInTheMiddleButCopiedWhole) {
    auto event = threat(700, AccessVerdict::stopped);
    // 8 + 1500 + 15 characters make a path of 1523, so a shown text under 1000 has lost more than
    // a third of it.
    event.touchedPath = "/home/u/" + std::string(1500, 'a') + "/id_ed25519_end";
    setLog({event});
    LiveAccessLogView view(context());
    // Elision depends on the width available, so the view gets a fixed size and is shown and laid
    // out before the text is read.
    view.resize(1160, 800);
    view.show();
    QCoreApplication::processEvents();
    const auto& path = field(*view.inspector(), "TOUCHED PATH");
    const QString shown = path.valueText->toPlainText();
    EXPECT_TRUE(shown.contains(QStringLiteral("…")));
    EXPECT_TRUE(shown.startsWith("/home/u/aaa"));
    EXPECT_TRUE(shown.endsWith("id_ed25519_end"));
    EXPECT_LT(shown.size(), 1000);
    path.copyButton->click();
    EXPECT_EQ(clipboard().toStdString(), event.touchedPath);
    view.inspector()->copyOptionsMenu()->actions()[1]->trigger();  // Copy Touched Path
    EXPECT_EQ(clipboard().toStdString(), event.touchedPath);
}

TEST_F(ForensicInspectorTest, PolishLabelsHelpTextsAndTheEnglishReason) {
    auto event = full();
    event.reason = "Process is not on the allow list";
    setLog({event});
    // Set before the view is built, so the labels are Polish from the start and no settle() is
    // needed.
    polish();
    LiveAccessLogView view(context());
    auto* inspector = view.inspector();
    EXPECT_EQ(field(*inspector, "ŚCIEŻKA ZASOBU").copyButton->toolTip(), "Kopiuj: ścieżka zasobu");
    EXPECT_EQ(field(*inspector, "FLAGI WSTRZYKIWANIA").copyButton->toolTip(), "Kopiuj: flagi wstrzykiwania");
    EXPECT_EQ(inspector->headerCopyButton()->text(), "Kopiuj");
    bool reasonShown = false;
    // The reason must appear word for word in English although the language is Polish, while the
    // resolution note below is expected in translation.
    for (auto* text : inspector->findChildren<QTextEdit*>())
        reasonShown = reasonShown || text->toPlainText() == "Process is not on the allow list";
    EXPECT_TRUE(reasonShown);
    EXPECT_EQ(inspector->resolutionNoteText()->toPlainText().toStdString(),
              L10n::localizedResolutionNote("Denied by user", ResolvedLanguage::polish));
}

TEST_F(ForensicInspectorTest, VerdictButtonsCallTheCoordinatorAndVanishAfterTheRewrite) {
    // Runs posted work up to 2000 times with 10 ms pauses, so it gives up after 20 seconds or a
    // little more. The condition is tested once more at the end, so a change made by the last
    // round still counts.
    const auto waitUntil = [&](const std::function<bool()>& condition) {
        for (int i = 0; i < 2000 && !condition(); ++i) {
            settle();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    };
    // Allow five minutes last: its rule lets the next `cat` through unheld.
    for (int which : {0, 2, 1}) {
        // A fresh secret and a fresh process for each pass, since the verdict of the previous pass
        // has already ended its `cat`.
        const auto secret = harness.secretFile();
        auto cat = harness.startCat(secret);
        // The process is real but the access is reported by hand; settle() must run before the new
        // event is read from the front of the log.
        harness.source->report(harness.inspect(cat.pid()), secret, "VNode/libproc");
        settle();
        LiveAccessLogView view(context());
        const Uuid id = coordinator().accessLog.get().front().id;
        view.setSelectedEventID(id);  // chosen: the fallback would move to an older stopped event later
        auto* inspector = view.inspector();
        ASSERT_NE(inspector, nullptr);
        ASSERT_EQ(inspector->event()->id, id);
        ASSERT_NE(inspector->allowOnceButton(), nullptr);
        ASSERT_NE(inspector->denyButton(), nullptr);
        // The index is the value of `which`: 0 allows once, 1 allows for five minutes, 2 denies.
        PaintedButton* buttons[] = {inspector->allowOnceButton(), inspector->allowFiveMinutesButton(),
                                    inspector->denyButton()};
        buttons[which]->click();
        // The inspector is asked for on every try and checked for null, because rewriting the
        // event may replace it.
        ASSERT_TRUE(waitUntil([&] { return view.inspector() && !view.inspector()->allowOnceButton(); }));
        const auto& event = *view.inspector()->event();
        // The same id shows that the verdict was written into the existing event and that the
        // selection stayed on it.
        ASSERT_EQ(event.id, id);
        EXPECT_FALSE(event.isProcessCurrentlyHeld);
        EXPECT_EQ(event.verdict, which == 2 ? AccessVerdict::stopped : AccessVerdict::allowed);
        const auto& rules = coordinator().trustRules.get();
        // Looks for an allow rule by its lifetime, with one second of tolerance: created at 100
        // and expiring at 400.3 it lasts 300.3, which matches 300. A rule without an expiry does
        // not match.
        const auto lasting = [&](double seconds) {
            return std::any_of(rules.begin(), rules.end(), [&](const TrustRule& rule) {
                return rule.action == RuleAction::allow && rule.expiresAt &&
                       std::abs(rule.expiresAt->secondsSince(rule.createdAt) - seconds) < 1;
            });
        };
        if (which == 0) {
            EXPECT_TRUE(lasting(15) || lasting(30));  // once
        }
        if (which == 1) {
            EXPECT_TRUE(lasting(300));
        }
        for (const auto& rule : rules) EXPECT_NE(rule.action, RuleAction::deny);  // no permanent block
        ASSERT_TRUE(cat.finish(20000).has_value());  // resumed and done, or killed
        // Work still queued runs now, while this pass's view exists, and does not spill into the
        // next pass.
        harness.queue->drain();
    }
}

}  // namespace
}  // namespace qb
