// Under a real X server with a window manager: the alert panel raised by a reader that the real
// engine froze, in a temporary home. It appears at the top right without taking the focus, and
// its verdicts resume or kill the very child. The card in both languages is saved as PNG files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "GuardedApplication.h"
#include "views/QtWaiting.h"
#include "views/QBTheme.h"
#include "views/alert/CriticalAlertCardView.h"
#include "views/alert/FloatingAlertPanelController.h"

namespace qb {
namespace {

using test::pixelsNear;
using test::runUntil;
using test::settle;

xcb_connection_t* connection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootWindow() { return xcb_setup_roots_iterator(xcb_get_setup(connection())).data->root; }

xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(connection(), xcb_intern_atom(connection(), 0, uint16_t(strlen(name)), name),
                                        nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return value;
}

// The first 32-bit value of a window property, if it has one.
std::optional<uint32_t> cardinal(xcb_window_t window, const char* name, xcb_atom_t type) {
    auto* reply = xcb_get_property_reply(
        connection(), xcb_get_property(connection(), 0, window, atom(name), type, 0, 1), nullptr);
    std::optional<uint32_t> value;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
        value = *static_cast<uint32_t*>(xcb_get_property_value(reply));
    free(reply);
    return value;
}

xcb_window_t inputFocus() {
    auto* reply = xcb_get_input_focus_reply(connection(), xcb_get_input_focus(connection()), nullptr);
    const xcb_window_t focus = reply ? reply->focus : xcb_window_t(XCB_WINDOW_NONE);
    free(reply);
    return focus;
}

// Where the window's top left corner is on the screen, as the X server has it.
QPoint onScreen(xcb_window_t window) {
    auto* reply = xcb_translate_coordinates_reply(
        connection(), xcb_translate_coordinates(connection(), window, rootWindow(), 0, 0), nullptr);
    const QPoint point = reply ? QPoint(reply->dst_x, reply->dst_y) : QPoint(-1, -1);
    free(reply);
    return point;
}

// The map state and parent of a window, for failure messages.
std::string describe(xcb_window_t window) {
    std::string text;
    if (auto* attributes = xcb_get_window_attributes_reply(connection(), xcb_get_window_attributes(connection(), window),
                                                           nullptr)) {
        text += "map state " + std::to_string(attributes->map_state);
        free(attributes);
    }
    if (auto* tree = xcb_query_tree_reply(connection(), xcb_query_tree(connection(), window), nullptr)) {
        text += ", parent " + std::to_string(tree->parent) + (tree->parent == tree->root ? " (root)" : "");
        free(tree);
    }
    return text;
}

// A window manager of this test's own, for as long as the test runs.
class WindowManager {
public:
    WindowManager()
        : process_(test::ChildProcess::spawn("/usr/bin/openbox", {"openbox", "--sm-disable"},
                                             test::SpawnOptions::notWaiting())) {}
    ~WindowManager() { process_.kill(); }
    bool waitUntilRunning() {
        return runUntil([] { return cardinal(rootWindow(), "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).has_value(); },
                        20000);
    }

private:
    test::ChildProcess process_;
};

QString screenshotPath(const QString& name) {
    QDir().mkpath(QB_SCREENSHOT_DIR);
    return QString(QB_SCREENSHOT_DIR) + "/" + name + ".png";
}

void pressItem(QMenu* menu, int index) {
    int seen = 0;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator()) continue;
        if (seen++ == index) {
            a->trigger();
            return;
        }
    }
    FAIL() << "no menu item " << index;
}

TEST(AlertPanelDisplayTest, AFrozenReaderRaisesThePanelWithoutFocusAndItsVerdictsReachTheChild) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    WindowManager wm;
    ASSERT_TRUE(wm.waitUntilRunning()) << "openbox did not start";

    testing::GuardedApplication app;
    const std::string key = app.home.writeFile(".ssh/id_ed25519", "KEY\n");
    AppDelegate delegate(app.delegateOptions());
    delegate.applicationDidFinishLaunching();
    auto coordinator = delegate.coordinator();
    ASSERT_NE(coordinator, nullptr);
    ASSERT_EQ(coordinator->globalMode.get(), VaultProtectionMode::armedHold);
    int sounds = 0;
    std::vector<Uuid> opened;
    FloatingAlertPanelController controller(
        coordinator, [&](const AccessEvent& e) { opened.push_back(e.id); }, [&] { ++sounds; }, app.localization);
    coordinator->onCriticalAlert = [&](const AccessEvent& e) { controller.presentAlert(e, true); };

    // The window the user is typing in.
    QWidget editor;
    editor.setWindowTitle("Editor");
    auto* field = new QLineEdit(&editor);
    (new QVBoxLayout(&editor))->addWidget(field);
    editor.resize(420, 160);
    editor.move(60, 300);
    editor.show();
    field->setFocus();
    // As a click would: asked of the window manager, and given by X if the manager is slow to.
    QElapsedTimer asked;
    QElapsedTimer shown;
    shown.start();
    ASSERT_TRUE(runUntil(
        [&] {
            if (QApplication::activeWindow() == &editor && field->hasFocus()) return true;
            // A map request that a window manager still starting up lost: map it again.
            if (!(editor.windowHandle() && editor.windowHandle()->isExposed()) && shown.elapsed() > 8000) {
                editor.hide();
                editor.show();
                shown.start();
            }
            if (editor.windowHandle() && editor.windowHandle()->isExposed() && (!asked.isValid() || asked.elapsed() > 1000)) {
                editor.activateWindow();
                if (asked.isValid())
                    xcb_set_input_focus(connection(), XCB_INPUT_FOCUS_PARENT, xcb_window_t(editor.winId()),
                                        XCB_CURRENT_TIME);
                xcb_flush(connection());
                asked.start();
            }
            return false;
        },
        30000))
        << "the editor never got the focus: X focus " << inputFocus() << ", editor " << editor.winId() << ", exposed "
        << (editor.windowHandle() && editor.windowHandle()->isExposed()) << ", active "
        << (QApplication::activeWindow() ? QApplication::activeWindow()->windowTitle().toStdString() : "none")
        << ", " << describe(xcb_window_t(editor.winId()));
    const xcb_window_t focusBefore = inputFocus();

    delegate.services().monitor->waitForQueue();  // its queue has run the start
    auto first = app.startCat(key);
    ASSERT_TRUE(runUntil([&] { return controller.isPanelVisible(); })) << "no panel for the frozen reader";
    ASSERT_TRUE(test::waitForState(first.pid(), 'T'));
    EXPECT_EQ(controller.currentDisplayedEvent()->actor.pid, first.pid());
    EXPECT_EQ(sounds, 1);

    QWidget* panel = controller.panel();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint expected(available.x() + available.width() - 440 - 18, available.y() + 14);
    const auto panelWindow = static_cast<xcb_window_t>(panel->winId());
    EXPECT_TRUE(runUntil([&] { return onScreen(panelWindow) == expected; }, 10000))
        << "the panel is at " << onScreen(panelWindow).x() << "," << onScreen(panelWindow).y();
    EXPECT_EQ(panel->width(), 440);
    EXPECT_GE(panel->height(), 265);
    EXPECT_EQ(cardinal(panelWindow, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL), std::optional<uint32_t>(0xFFFFFFFF));

    // The focus stays where the user had it.
    settle(500);
    EXPECT_EQ(QApplication::activeWindow(), &editor);
    EXPECT_TRUE(field->hasFocus());
    EXPECT_FALSE(panel->isActiveWindow());
    EXPECT_EQ(inputFocus(), focusBefore);
    EXPECT_NE(inputFocus(), panelWindow);

    // A second reader: its card replaces the first at once, with a sound.
    auto second = app.startCat(key);
    ASSERT_TRUE(runUntil([&] {
        return controller.currentDisplayedEvent() && controller.currentDisplayedEvent()->actor.pid == second.pid();
    })) << "the second reader was not shown";
    ASSERT_TRUE(test::waitForState(second.pid(), 'T'));
    EXPECT_EQ(sounds, 2);
    settle(300);
    QGuiApplication::primaryScreen()->grabWindow(0).save(screenshotPath("alert-panel-on-screen"));
    EXPECT_EQ(inputFocus(), focusBefore);

    // Allow Once: the second reader runs to its end; the first one's card follows.
    pressItem(controller.card()->allowMenu(), 0);
    const auto finished = second.finish(10000);
    ASSERT_TRUE(finished) << "the allowed reader did not end";
    EXPECT_TRUE(WIFEXITED(finished->first));
    EXPECT_EQ(finished->second, "KEY\n");
    ASSERT_TRUE(controller.currentDisplayedEvent());
    EXPECT_EQ(controller.currentDisplayedEvent()->actor.pid, first.pid());
    EXPECT_TRUE(controller.isPanelVisible());
    EXPECT_EQ(sounds, 2);
    EXPECT_EQ(test::processState(first.pid()), 'T');

    // Deny: the first reader is killed and nothing is left to show.
    pressItem(controller.card()->denyMenu(), 0);
    const auto status = first.process.wait(10000);
    ASSERT_TRUE(status) << "the denied reader is still there";
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    EXPECT_FALSE(controller.isPanelVisible());
    EXPECT_TRUE(app.sender.refused().empty());

    coordinator->onCriticalAlert = nullptr;
    EXPECT_TRUE(testing::GuardedApplication::stopMonitoringAndWait(*coordinator));
}

// Each card on the desktop's dark background, as the panel shows it.
// `shownBefore`: the card showed that event first, on screen, as the panel's card does.
QImage shootCard(const AccessEvent& event, const std::shared_ptr<LocalizationManager>& l10n, const QString& name,
                 const std::optional<AccessEvent>& shownBefore = std::nullopt) {
    QWidget window;
    window.setWindowTitle(name);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(0x2b, 0x2f, 0x38));
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    auto* card = new CriticalAlertCardView(shownBefore.value_or(event), {}, {}, {}, {}, l10n, &window);
    auto place = [&] {
        const int height = card->heightForWidth(440);
        card->setGeometry(20, 20, 440, height);
        window.resize(480, height + 40);
    };
    place();
    window.show();
    runUntil([&] { return window.isVisible(); }, 10000);
    settle(300);
    if (shownBefore) {
        card->setEvent(event, {}, {}, {}, {});
        place();
        settle(300);
    }
    const QImage image = window.screen()->grabWindow(window.winId()).toImage();
    image.save(screenshotPath(name));
    return image;
}

AccessEvent cardEvent(AccessVerdict verdict) {
    ProcessInfoRecord actor;
    actor.pid = 48211;
    actor.ppid = 48100;
    actor.uid = 1000;
    actor.executablePath = "/usr/bin/python3.11";
    actor.processName = "python3";
    actor.arguments = {"python3", "/tmp/.cache/collect.py"};
    actor.ancestry = {{.pid = 1, .name = "systemd", .executablePath = "/usr/lib/systemd/systemd"},
                      {.pid = 48100, .name = "bash", .executablePath = "/usr/bin/bash"}};
    const std::string path = "/home/ada/.ssh/id_ed25519";
    return AccessEvent{
        .id = Uuid::random(),
        .timestamp = Date::fromUnix(1779926400 + 9 * 3600 + 41 * 60 + 5),
        .actor = actor,
        .vaultID = "shell.ssh",
        .vaultName = "SSH Keys (.ssh)",
        .vaultCategory = VaultCategory::shellCredential,
        .touchedPath = path,
        .targetSummary = AccessEvent::summarizeTarget("SSH Keys (.ssh)", path),
        .operation = "reads",
        .verdict = verdict,
        .threatKind = ThreatKind::shellOrScriptSecretAccess,
        .reason = "script reads a private key",
        .detectionLayer = "EVFILT_PROC/Exec",
        .isProcessCurrentlyHeld = verdict == AccessVerdict::held,
        .resolutionNote = std::nullopt,
    };
}

TEST(AlertPanelDisplayTest, CardsInBothLanguagesHeldAndStopped) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    auto queue = std::make_shared<ManualMainQueue>();
    auto l10n = LocalizationManager::make(AppLanguage::english, {"en"}, queue);
    queue->drain();
    for (const auto& [lang, suffix] : {std::pair{AppLanguage::english, "en"}, std::pair{AppLanguage::polish, "pl"}}) {
        l10n->setPreference(lang, {"en"});
        queue->drain();
        for (const auto& [verdict, kind] :
             {std::pair{AccessVerdict::held, "held"}, std::pair{AccessVerdict::stopped, "stopped"}}) {
            // The stopped card is the held one showing its next event, as in a stream of alerts.
            const bool held = verdict == AccessVerdict::held;
            const QImage image =
                shootCard(cardEvent(verdict), l10n, QStringLiteral("alert-card-%1-%2").arg(suffix, kind),
                          held ? std::nullopt : std::optional(cardEvent(AccessVerdict::held)));
            ASSERT_FALSE(image.isNull());
            // The verdict's tone is on the card: dot, badge and icon tile; the stopped card keeps
            // nothing of the held tone it showed before (the deny button is critical on both).
            const QColor tone = held ? QBTheme::warning() : QBTheme::critical();
            EXPECT_GT(pixelsNear(image, tone, 30), 40);
            if (!held) {
                EXPECT_LT(pixelsNear(image, QBTheme::warning(), 30), 5);
            }
        }
    }
}

}  // namespace
}  // namespace qb
