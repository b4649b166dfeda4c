// Under a real X server: every window in both languages over a log and a keyring vault as an
// earlier version stored them, in macOS words. What the user reads (painted text, labels,
// tooltips, accessible names, window titles, menus) names Linux, never macOS or its mechanisms,
// save what is kept on purpose. Each window is saved as a PNG file to look at.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QTextEdit>
#include <QTextItem>

#include "coordinator/LiveProtectionHarness.h"
#include "views/AccessLogEvents.h"
#include "views/MacOSWords.h"
#include "views/QtWaiting.h"
#include "views/alert/FloatingAlertPanelController.h"
#include "views/controlcenter/vaults/CustomSecretSheet.h"
#include "views/widgets/PaintedButton.h"
#include "views/controlcenter/vaults/VaultsView.h"
#include "views/tray/MenuBarController.h"

namespace qb {
namespace {

using test::macOSWordsIn;
using test::settle;

// A paint device that keeps the text drawn on it: what a widget really paints.
class TextRecordingEngine final : public QPaintEngine {
public:
    // Claiming every feature keeps QPainter from emulating missing ones by other means, so text
    // reaches drawTextItem() as text.
    TextRecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    // QPainter refuses to start on a device whose engine returns false here, and then nothing
    // would be recorded.
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    // The empty bodies from here to drawPolygon() throw shapes and images away. Letters that a
    // widget draws as a path or as part of a pixmap are dropped with them and do not show up in
    // the texts.
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override {}
    void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
    void drawPath(const QPainterPath&) override {}
    void drawRects(const QRect*, int) override {}
    void drawRects(const QRectF*, int) override {}
    void drawLines(const QLine*, int) override {}
    void drawLines(const QLineF*, int) override {}
    void drawEllipse(const QRectF&) override {}
    void drawEllipse(const QRect&) override {}
    void drawPoints(const QPointF*, int) override {}
    void drawPoints(const QPoint*, int) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
    // Keeps the strings in painting order. Qt may split one line into several items, for instance
    // where the font changes, so an entry can be a fragment of what the user sees as one text.
    void drawTextItem(const QPointF&, const QTextItem& item) override { texts << item.text(); }
    Type type() const override { return QPaintEngine::User; }

    QStringList texts;
};

// Joins a window's size to the recording engine, so that QWidget::render() can paint into it as
// into any other device. After rendering, texts() gives a copy of the list the engine has
// gathered. The device holds no pixels.
class TextRecordingDevice final : public QPaintDevice {
public:
    explicit TextRecordingDevice(QSize size) : size_(size) {}
    QPaintEngine* paintEngine() const override { return &engine_; }
    QStringList texts() const { return engine_.texts; }

protected:
    // Qt asks here for the size and resolution of the device. The answers have to agree with each
    // other, since fonts given in points are scaled by the dpi: all four dpi values are 96 and the
    // millimetres are worked out from the same figure.
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
            case PdmWidth: return size_.width();
            case PdmHeight: return size_.height();
            // Pixels to millimetres at 96 dpi, that is size * 25.4 / 96 with both factors scaled
            // by ten to stay in integers. A width of 1240 gives 314960 / 960 = 328.
            case PdmWidthMM: return size_.width() * 254 / 960;
            case PdmHeightMM: return size_.height() * 254 / 960;
            case PdmNumColors: return INT_MAX;
            case PdmDepth: return 32;
            case PdmDpiX:
            case PdmDpiY:
            case PdmPhysicalDpiX:
            case PdmPhysicalDpiY: return 96;
            case PdmDevicePixelRatio: return 1;
            // Qt expects this ratio multiplied by its fixed scale factor, so a ratio of 1 is
            // reported as the factor itself.
            case PdmDevicePixelRatioScaled: return int(devicePixelRatioFScale());
        }
        // Reached for a metric that has no case above.
        return 0;
    }

private:
    QSize size_;
    // Mutable because QPaintDevice declares paintEngine() const, yet the painter writes through
    // the pointer it returns.
    mutable TextRecordingEngine engine_;
};

// A text together with the place it was read from. The place serves only the failure message,
// which would otherwise not tell which widget or menu entry to look at.
struct Seen {
    QString where;
    QString text;
};

// Collects an action and, by recursion, its submenus. A hidden action returns before its submenu
// is looked at, so the entries beneath it are left out too. The place grows with the depth: an
// entry in a submenu "Mode" of "menu" is reported as "menu › Mode action".
void addAction(QAction* action, const QString& where, std::vector<Seen>& out) {
    if (!action->isVisible()) return;
    out.push_back({where + " action", action->text()});
    out.push_back({where + " action tooltip", action->toolTip()});
    if (action->menu())
        for (QAction* inner : action->menu()->actions()) addAction(inner, where + " › " + action->text(), out);
}

// Everything one window shows: what it paints, and the texts of its visible widgets.
std::vector<Seen> textsOf(QWidget& window, const QString& name) {
    std::vector<Seen> out;
    // The device is as large as the window, so the rendering has room for the whole of it.
    TextRecordingDevice device(window.size());
    window.render(&device);
    // An empty recording would let the word search pass without having looked at anything. The
    // check does not stop the function, so the widget texts are still collected.
    EXPECT_FALSE(device.texts().isEmpty()) << name.toStdString() << " painted no text";
    for (const QString& text : device.texts()) out.push_back({name + " painted", text});
    QList<QWidget*> widgets = window.findChildren<QWidget*>();
    // findChildren() leaves out the window itself, whose title and tooltip must be read as well.
    widgets.prepend(&window);
    for (QWidget* w : widgets) {
        // isVisibleTo() asks whether the child would show once the window does, so pages and
        // widgets hidden inside the window are skipped. The window is exempt from the question.
        if (w != &window && !w->isVisibleTo(&window)) continue;
        const QString where = name + " " + w->metaObject()->className();
        for (const QString& text : {w->windowTitle(), w->toolTip(), w->accessibleName(), w->accessibleDescription(),
                                    w->statusTip(), w->whatsThis()})
            out.push_back({where, text});
        // The casts below pick out the widget kinds that hold text of their own, and a widget of
        // another kind yields null and adds nothing. Reading the property gives the whole string
        // where the painted record may hold only pieces of it.
        if (auto* label = qobject_cast<QLabel*>(w)) out.push_back({where, label->text()});
        if (auto* button = qobject_cast<QAbstractButton*>(w)) out.push_back({where, button->text()});
        // Content and placeholder go in together, because the placeholder is painted only while
        // the field is empty.
        if (auto* edit = qobject_cast<QLineEdit*>(w)) out.push_back({where, edit->text() + " " + edit->placeholderText()});
        if (auto* text = qobject_cast<QTextEdit*>(w)) out.push_back({where, text->toPlainText()});
        // Takes all the entries of the list, while painting shows just the current one.
        if (auto* combo = qobject_cast<QComboBox*>(w))
            for (int i = 0; i < combo->count(); ++i) out.push_back({where, combo->itemText(i)});
        for (QAction* action : w->actions()) addAction(action, where, out);
    }
    // Menus the window opens on demand (the mode menu, the inspector's copy menu) are hidden until then.
    for (QMenu* menu : window.findChildren<QMenu*>())
        for (QAction* action : menu->actions()) addAction(action, name + " menu", out);
    return out;
}

// Checks the collected texts one by one and reports all offenders in a single run, as the
// expectation does not end the loop. Blank strings are allowed, but at least one text must hold
// something.
void expectNoMacOSWords(const std::vector<Seen>& seen) {
    // Counts the texts with visible characters. Without this count, an empty list or a list of
    // blanks would pass as free of macOS words.
    size_t nonEmpty = 0;
    for (const Seen& s : seen) {
        if (!s.text.trimmed().isEmpty()) ++nonEmpty;
        const QStringList found = macOSWordsIn(s.text);
        EXPECT_TRUE(found.isEmpty()) << s.where.toStdString() << ": \"" << s.text.toStdString() << "\" names "
                                     << found.join(", ").toStdString();
    }
    EXPECT_GT(nonEmpty, 0u) << "nothing was read";
}

// Lets pending layout and painting finish before the picture is taken. The result of saving is not
// checked: the file is for a person to look at and does not decide whether the test passes.
void shoot(QWidget& window, const QString& name) {
    settle(200);
    QDir().mkpath(QB_SCREENSHOT_DIR);
    window.grab().toImage().save(QString(QB_SCREENSHOT_DIR) + "/" + name + ".png");
}

// Shows the window and handles events until it is visible, for at most 10 seconds in steps of up
// to 10 milliseconds, then lets it settle. Running out of time is not reported here; the caller
// goes on either way.
void showAndWait(QWidget& window) {
    window.show();
    QElapsedTimer clock;
    clock.start();
    while (!window.isVisible() && clock.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    settle(100);
}

// Events as an earlier version stored them: the keyring vault under its macOS name, the detection
// layers by their raw values, the notes of the kernel gate and the access-time sentinel.
AccessEventList storedLog(Date now) {
    using testing::loggedEvent;
    // The five events are stamped 5 to 25 seconds before the given time and returned newest first.
    // This one must stay in front, since the test focuses the first stored event to show it in the
    // inspector.
    AccessEvent keyring = loggedEvent(6101, "secret-tool", "pm.keychain", "macOS Keychain",
                                      VaultCategory::passwordManager, "/home/u/.local/share/keyrings/login.keyring",
                                      AccessVerdict::stopped, ThreatKind::keychainCLIDump, now.adding(-5));
    keyring.targetSummary = "macOS Keychain (login.keyring)";
    keyring.detectionLayer = "EndpointSecurity";
    keyring.resolutionNote = "Open denied at EndpointSecurity kernel gate";
    keyring.operation = "opens";
    keyring.reason = "Unverified binary 'secret-tool' opened GNOME Keyring & KWallet.";
    // A signed platform binary whose signer is "Debian", so the inspector has signature details to
    // describe as well.
    keyring.actor.codeSignature = {.isSigned = true, .isValid = true, .isApplePlatformBinary = true,
                                   .isAdHoc = false, .bundleID = "libsecret-tools", .teamID = std::nullopt,
                           .signingAuthority = "Debian", .sha256 = std::nullopt};
    AccessEvent atime = loggedEvent(6102, "cat", "shell.ssh", "SSH Keys (.ssh)", VaultCategory::shellCredential,
                                    "/home/u/.ssh/id_ed25519", AccessVerdict::watched,
                                    ThreatKind::shellOrScriptSecretAccess, now.adding(-10));
    // The layer and the note belong together: both carry macOS wording for the same kind of
    // detection and have to be translated separately.
    atime.detectionLayer = "APFS Atime Sentinel";
    atime.resolutionNote = "Detected via APFS atime sentinel (alert-only; no process signal sent)";
    AccessEvent exec = loggedEvent(6103, "python3", "shell.aws", "AWS & S3 Credentials (.aws / .s3cfg)",
                                   VaultCategory::shellCredential, "/home/u/.aws/credentials", AccessVerdict::stopped,
                                   ThreatKind::shellOrScriptSecretAccess, now.adding(-15));
    exec.detectionLayer = "EVFILT_PROC/Exec";
    // The socket and budget events below differ from the others in their layer strings, so that
    // five distinct stored layers pass through the log's display.
    AccessEvent socket = loggedEvent(6104, "nc", "shell.ssh", "SSH Keys (.ssh)", VaultCategory::shellCredential,
                                     "/tmp/ssh-XXXX/agent.1", AccessVerdict::stopped, ThreatKind::sshAgentAbuse,
                                     now.adding(-20));
    socket.detectionLayer = "UNIX Socket/libproc";
    AccessEvent budget = loggedEvent(6105, "cp", "browser.firefox", "Firefox", VaultCategory::browser,
                                     "/home/u/.mozilla/firefox/p/logins.json", AccessVerdict::stopped,
                                     ThreatKind::unauthorizedVaultAccess, now.adding(-25));
    budget.detectionLayer = "EndpointSecurity Budget";
    return {keyring, atime, exec, socket, budget};
}

// Sets up the stored log and one held read, then goes through the popover, context menu, alert
// panel, four control centre tabs and the vault sheet, first in English and then in Polish. The
// same tray object serves both passes, so the second also shows that texts already built follow a
// change of language.
TEST(LinuxWordsDisplayTest, EveryWindowInBothLanguagesSpeaksOfLinux) {
    // On another platform plugin, such as offscreen, the windows would not go through an X server,
    // so the test stops at once.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    testing::LiveProtectionHarness harness;
    // Runs the work queued at start before the log is replaced below.
    harness.queue->drain();
    auto& coordinator = *harness.coordinator;
    const AccessEventList stored = storedLog(harness.clock->now());
    coordinator.accessLog.set(stored);

    // Without a tray icon the popover is reached through fallbackWindow(). The empty alertSound
    // keeps the held event from making a noise.
    MenuBarController tray(harness.coordinator, harness.queue, harness.localization, [] {},
                           MenuBarController::Options{.useTray = false, .alertSound = [] {}});
    harness.queue->drain();

    // A real frozen reader, so the alert panel and the held texts show.
    const auto secret = harness.secretFile();
    auto cat = harness.startCat(secret);
    // Reports the running cat as the reader of the secret file, under a layer name in macOS words,
    // so that this string too ends up among the held event's data.
    harness.source->report(harness.inspect(cat.pid()), secret, "VNode/libproc");
    harness.queue->drain();
    settle(100);
    // The alert panel checked below depends on this event. Stopping here gives a clearer failure
    // than a missing panel later.
    ASSERT_EQ(coordinator.pendingHeldEvents.get().size(), 1u);

    for (const auto& [language, suffix] : {std::pair{AppLanguage::english, "en"}, std::pair{AppLanguage::polish, "pl"}}) {
        SCOPED_TRACE(suffix);
        // The new language takes effect through queued work and then through Qt events, so the
        // queue is drained and the windows settle before anything is read.
        coordinator.appLanguage.set(language);
        harness.queue->drain();
        settle(100);
        const QString lang = QString::fromLatin1(suffix);

        ASSERT_NE(tray.fallbackWindow(), nullptr);
        showAndWait(*tray.fallbackWindow());
        shoot(*tray.fallbackWindow(), "words-popover-" + lang);
        expectNoMacOSWords(textsOf(*tray.fallbackWindow(), "popover"));

        // The menu is built anew in the current language and belongs to the caller, hence the
        // unique_ptr. It is read action by action and is not opened.
        std::unique_ptr<QMenu> menu(tray.buildContextMenu());
        std::vector<Seen> menuTexts;
        for (QAction* action : menu->actions()) addAction(action, "menu", menuTexts);
        expectNoMacOSWords(menuTexts);

        ASSERT_NE(tray.alertPanelController()->panel(), nullptr);
        QWidget& panel = *tray.alertPanelController()->panel();
        showAndWait(panel);
        shoot(panel, "words-alert-" + lang);
        expectNoMacOSWords(textsOf(panel, "alert"));

        for (const auto& [tab, name] : {std::pair{ControlCenterTab::accessLog, "log"},
                                        std::pair{ControlCenterTab::vaults, "vaults"},
                                        std::pair{ControlCenterTab::hardening, "hardening"},
                                        std::pair{ControlCenterTab::settings, "settings"}}) {
            // The keyring read, in the access log's inspector.
            if (tab == ControlCenterTab::accessLog) coordinator.focusedEventID.set(stored.front().id);
            tray.openControlCenter(tab);
            harness.queue->drain();
            QWidget* window = tray.controlCenterWindow();
            ASSERT_NE(window, nullptr);
            // One fixed size for all tabs and both languages keeps the pictures comparable.
            window->resize(1240, 800);
            showAndWait(*window);
            shoot(*window, QString("words-") + name + "-" + lang);
            expectNoMacOSWords(textsOf(*window, name));
            EXPECT_EQ(window->windowTitle(), language == AppLanguage::english
                                                 ? "Quellbarrow — Linux Secrets & Vault Guard"
                                                 : "Quellbarrow — Ochrona sekretów i sejfów w Linuksie");
            if (tab == ControlCenterTab::vaults) {
                VaultsView* vaults = nullptr;  // no Q_OBJECT, so findChild cannot tell it apart
                for (QWidget* child : window->findChildren<QWidget*>())
                    if (!vaults) vaults = dynamic_cast<VaultsView*>(child);
                ASSERT_NE(vaults, nullptr);
                // The sheet exists only after this click, which is why sheet() is asserted on the
                // next line before it is used.
                vaults->protectButton()->click();
                ASSERT_NE(vaults->sheet(), nullptr);
                showAndWait(*vaults->sheet());
                shoot(*vaults->sheet(), "words-sheet-" + lang);
                expectNoMacOSWords(textsOf(*vaults->sheet(), "sheet"));
                // Closes the sheet before the loop moves on, so it does not lie over the next tab
                // or remain from the English pass into the Polish one.
                vaults->sheet()->cancelButton()->click();
                settle(100);
            }
        }
        // The next language opens the control centre again from a closed state.
        tray.controlCenterWindow()->close();
    }

    coordinator.stopMonitoring();  // lets the child go
    EXPECT_TRUE(cat.finish().has_value());
}

}  // namespace
}  // namespace qb
