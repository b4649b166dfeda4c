// Every way out of the application: the quit alert's answers, the paths that skip it, and
// closing windows, on a real coordinator in a temporary home.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <fstream>
#include <sstream>

#include "app/AppDelegate.h"
#include "app/QuitConfirmationAlert.h"
#include "coordinator/LiveProtectionHarness.h"

namespace qb {
namespace {

// A file that cannot be opened gives an empty string rather than an error, so a caller that needs
// real content has to check for empty first.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The scripted source that also keeps the configuration file as it was when monitoring stopped.
class StopRecordingMonitor final : public FileAccessMonitoring {
public:
    // The path is passed in because the fixture builds the monitor before the coordinator that
    // will use it, so there is no coordinator yet to ask.
    explicit StopRecordingMonitor(std::string configPath) : configPath_(std::move(configPath)) {}
    // The arguments are dropped and the handler is not kept: this source reports no detections, it
    // only remembers that it was started.
    void start(const std::vector<ProtectedVault>&, const std::string&, FreezePredicate, UnidentifiedOpenRule,
               DetectionHandler) override {
        running = true;
    }
    void updateVaults(const std::vector<ProtectedVault>&, const std::string&, DetectionHandler) override {}
    void stop(StopReport stopped) override {
        // Read before anything else changes, and only when a running monitor is stopped. A quit
        // stops twice, and the second stop finds running false, so it cannot overwrite what the
        // first one saw.
        if (running) configAtStop = readFile(configPath_);
        running = false;
        ++stops;
        // A kept report leaves the stop unfinished in the caller's eyes until the test delivers
        // it. Otherwise the report runs inline, before stop() returns.
        if (keepReports)
            kept.push_back(std::move(stopped));
        else if (stopped)
            stopped();
    }
    EndpointSecurityStatus endpointSecurityStatus() const override { return EndpointSecurityStatus::disabled(); }
    bool hasFullDiskAccess() const override { return true; }
    bool refreshFullDiskAccessStatus() override { return true; }
    void recordAllowedPathAccess(const std::string&) override {}

    bool running = false;
    // Counts each call, also one on a monitor that is already stopped.
    int stops = 0;
    // Empty optional: no running monitor was stopped yet. An empty string inside it means that the
    // file could not be read or had no content.
    std::optional<std::string> configAtStop;
    // Reports kept for the test to deliver, as a monitor whose queue is still joining its threads.
    bool keepReports = false;
    std::vector<StopReport> kept;

private:
    std::string configPath_;
};

// Menu bar whose popover starts open, so that a quit request has something to close. It notes
// whether a modal window was already up at that moment, which is how a test tells the order of
// popover and alert.
class FakeMenuBar final : public MenuBarShell {
public:
    bool isPopoverShown() const override { return shown; }
    void closePopover() override {
        closedWhileAlertShown = QApplication::activeModalWidget() != nullptr;
        shown = false;
        ++closes;
    }
    bool shown = true;
    int closes = 0;
    bool closedWhileAlertShown = false;
};

// What the quit alert showed and how it was answered.
struct AlertSeen {
    bool shown = false;
    QString title, message, checkBoxText;
    // Starts true, the opposite of what the test expects, so the expectation holds only if an
    // alert was really looked at.
    bool checkBoxStartedOn = true;
    QStringList buttons;
    QString defaultButton;
};

// Fixture that puts the recording monitor under the harness's coordinator and drives an
// AppDelegate through the real Qt loop. A test arms its answer first, then makes the quit request;
// the timers write what they see into the fields below, and the test checks them once exec() has
// returned.
struct QuitPathTest : ::testing::Test {
    QuitPathTest() {
        auto options = harness.options();
        options.monitor = monitor;
        // The harness gives up its own coordinator before the replacement is made from the same
        // options, so that the two do not work on one home together.
        harness.coordinator.reset();
        harness.coordinator = ProtectionCoordinator::make(options);
        // Runs what making the coordinator has queued, so that each test begins from a settled
        // state.
        harness.queue->drain();
    }

    std::string configPath() const { return harness.coordinator->storageDirectory() + "/config.json"; }

    AppDelegate::Options options(bool withMenuBar = false) {
        return AppDelegate::Options{
            .runningUnderTests = false,
            .composeServices =
                [this] {
                    // Each delegate gets the fixture's coordinator, so a test can change settings
                    // on it and watch the delegate obey. The other services keep their defaults.
                    AppServices services;
                    services.coordinator = harness.coordinator;
                    return services;
                },
            .makeMenuBarController = withMenuBar ? AppDelegate::MenuBarFactory([this](auto&, auto) {
                auto bar = std::make_unique<FakeMenuBar>();
                // The delegate takes ownership of the bar; this plain pointer is for looking only
                // and must not be used once the delegate is gone.
                menuBar = bar.get();
                return bar;
            })
                                                 : AppDelegate::MenuBarFactory{},
            .localization = harness.localization,
        };
    }

    // A control's words as drawn and as a screen reader reads them: a single "&" is a mnemonic.
    static QString shown(QWidget* control) {
        // The text() of a button would still hold its mnemonic marks, so a literal "&" would read
        // "&&". Without an accessible interface the result is empty and matches no expected text.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
        return accessible ? accessible->text(QAccessible::Name) : QString();
    }
    // Answers the quit alert once it is shown: ticks the box when asked, then picks a button.
    void answerAlert(bool quit, bool tickBox) {
        // The alert blocks inside requestQuit() while it waits for an answer, so the answer has to
        // come from a timer that its event loop runs. Call this before the request. If no alert
        // appears, the timer goes with context and alert.shown stays false.
        auto* poll = new QTimer(&context);
        QObject::connect(poll, &QTimer::timeout, [this, poll, quit, tickBox] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            // Stopped before the click so that no later tick answers a second time. Deletion is
            // deferred because this code runs inside the timer's own signal.
            poll->stop();
            poll->deleteLater();
            alert.shown = true;
            alert.title = box->text();
            alert.message = box->informativeText();
            alert.checkBoxText = box->checkBox() ? shown(box->checkBox()) : QString();
            // Must be read before the box is ticked below, or it would tell the test's choice
            // instead of the initial state.
            alert.checkBoxStartedOn = box->checkBox() && box->checkBox()->isChecked();
            for (auto* button : box->buttons()) alert.buttons << shown(button);
            alert.defaultButton = box->defaultButton() ? shown(box->defaultButton()) : QString();
            if (tickBox && box->checkBox()) box->checkBox()->setChecked(true);
            const auto texts = QuitConfirmationAlert::texts(harness.localization->resolvedLanguage());
            // The button is found by its words in the current language, not by position. If none
            // matches, the alert stays open until the deadline of the test ends the loop with 9.
            for (auto* button : box->buttons())
                if (shown(button) == (quit ? texts.quitAndStop : texts.keepProtecting)) button->click();
        });
        poll->start(20);
    }

    // Runs the event loop around one quit request. True when the request ended the loop.
    bool quitRequestEndsLoop(AppDelegate& delegate) {
        // Posted rather than called, because an exit() made before exec() is running has no
        // effect.
        QTimer::singleShot(0, &context, [this, &delegate] {
            delegate.requestQuit();
            // Ending the loop by hand runs the stop of aboutToQuit: look before it.
            monitorRunningAfterRequest = monitor->running;
            stopsAfterRequest = monitor->stops;
            // The exit code tells who ended the loop: 0 is the application's own quit, 5 a request
            // that was declined, 9 the deadline. Only 0 makes the function return true.
            if (!delegate.isQuitting()) QCoreApplication::exit(5);
        });
        QTimer::singleShot(20000, &context, [] { QCoreApplication::exit(9); });  // never hangs the suite
        const int code = QApplication::exec();
        EXPECT_NE(code, 9) << "the quit request never returned";
        return code == 0;
    }

    void deliverKeptReports() {
        // Moved out first: a report that leads to another stop would add to kept while it is being
        // walked. A second call delivers just what has come in since.
        auto reports = std::move(monitor->kept);
        for (auto& report : reports) report();
    }

    // Declared before monitor, whose initializer needs the harness's home.
    testing::LiveProtectionHarness harness;
    // Owns every timer a test arms: none outlives its test.
    QObject context;
    std::shared_ptr<StopRecordingMonitor> monitor =
        std::make_shared<StopRecordingMonitor>(harness.home.at(".local/share/Quellbarrow/config.json"));
    FakeMenuBar* menuBar = nullptr;
    AlertSeen alert;
    bool monitorRunningAfterRequest = false;
    int stopsAfterRequest = 0;
};

// The monitor has been running since the fixture made its coordinator, so it must still run after
// a delegate that composes nothing has quit.
TEST_F(QuitPathTest, UnderTestsNothingIsBuiltAndQuittingIsImmediate) {
    auto o = options();
    o.runningUnderTests = true;
    AppDelegate delegate(o);
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(delegate.coordinator(), nullptr);
    EXPECT_EQ(delegate.menuBarController(), nullptr);
    EXPECT_EQ(delegate.applicationShouldTerminate(), AppDelegate::TerminateReply::now);
    EXPECT_TRUE(quitRequestEndsLoop(delegate));
    EXPECT_FALSE(alert.shown);
    EXPECT_TRUE(monitor->running);  // nothing of the coordinator was touched
}

TEST_F(QuitPathTest, RestartForAnUpdateQuitsWithoutTheAlertEvenWhenConfirming) {
    AppDelegate delegate(options());
    delegate.applicationDidFinishLaunching();
    ASSERT_EQ(delegate.coordinator(), harness.coordinator);
    // Confirmation has to be on here, or a missing alert would prove nothing about the restart
    // flag.
    ASSERT_TRUE(harness.coordinator->confirmBeforeQuit.get());
    harness.coordinator->isRestartingForVerifiedUpdate.set(true);
    answerAlert(false, false);  // would keep protecting, were it shown
    EXPECT_TRUE(quitRequestEndsLoop(delegate));
    EXPECT_FALSE(alert.shown);
    EXPECT_FALSE(monitor->running);
    EXPECT_GE(monitor->stops, 2);  // the quit's stop, then the one of aboutToQuit
}

TEST_F(QuitPathTest, WithoutConfirmationQuittingStopsAndExits) {
    AppDelegate delegate(options());
    delegate.applicationDidFinishLaunching();
    harness.coordinator->confirmBeforeQuit.set(false);
    // Armed although no alert is expected: if one came up, it would be declined at once and the
    // test would fail without waiting for the deadline.
    answerAlert(false, false);
    EXPECT_TRUE(quitRequestEndsLoop(delegate));
    EXPECT_FALSE(alert.shown);
    EXPECT_FALSE(monitor->running);
}

TEST_F(QuitPathTest, KeepProtectingWithTheBoxTickedChangesNothing) {
    AppDelegate delegate(options(true));
    delegate.applicationDidFinishLaunching();
    // Written now so that there is a file to compare with; a missing one would read as empty both
    // before and after.
    harness.coordinator->persistConfiguration();
    const std::string before = readFile(configPath());
    ASSERT_FALSE(before.empty());

    answerAlert(false, true);
    EXPECT_FALSE(quitRequestEndsLoop(delegate));
    EXPECT_TRUE(alert.shown);
    EXPECT_TRUE(harness.coordinator->confirmBeforeQuit.get());
    EXPECT_EQ(readFile(configPath()), before);
    EXPECT_TRUE(monitorRunningAfterRequest);
    EXPECT_EQ(stopsAfterRequest, 0);
    // The popover closed before the alert came up.
    ASSERT_NE(menuBar, nullptr);
    EXPECT_EQ(menuBar->closes, 1);
    EXPECT_FALSE(menuBar->closedWhileAlertShown);

    // The alert: the coordinator's title and message, the two buttons, the box starting off.
    const auto details = harness.coordinator->quitConfirmationDetails(ResolvedLanguage::english);
    EXPECT_EQ(alert.title.toStdString(), details.title);
    EXPECT_EQ(alert.message.toStdString(), details.message);
    EXPECT_EQ(alert.buttons, (QStringList{"Keep Protecting", "Quit & Stop Protection"}));
    EXPECT_EQ(alert.defaultButton, "Keep Protecting");
    EXPECT_EQ(alert.checkBoxText, "Don't ask again when quitting");
    EXPECT_FALSE(alert.checkBoxStartedOn);

    // Asked again, the answer is asked again.
    alert = {};
    answerAlert(false, false);
    EXPECT_FALSE(quitRequestEndsLoop(delegate));
    EXPECT_TRUE(alert.shown);
}

TEST_F(QuitPathTest, QuitAndStopWithTheBoxTickedSavesTheChoiceBeforeTheStop) {
    AppDelegate delegate(options());
    delegate.applicationDidFinishLaunching();
    answerAlert(true, true);
    EXPECT_TRUE(quitRequestEndsLoop(delegate));
    EXPECT_TRUE(alert.shown);
    EXPECT_FALSE(harness.coordinator->confirmBeforeQuit.get());
    ASSERT_TRUE(monitor->configAtStop.has_value());
    // The snapshot dates from the quit's own stop, so a choice saved after that stop would not be
    // in it. The match is on plain text and expects no space after the colon.
    EXPECT_NE(monitor->configAtStop->find("\"confirmBeforeQuit\":false"), std::string::npos) << *monitor->configAtStop;
    EXPECT_FALSE(monitor->running);

    // The next launch reads it and quits without asking.
    auto next = ProtectionCoordinator::make(harness.options());
    EXPECT_FALSE(next->confirmBeforeQuit.get());
    // Made from the harness's unchanged options, this coordinator does not use the recording
    // monitor, so its stop leaves the counts above alone.
    next->stopMonitoring();
}

TEST_F(QuitPathTest, QuitAndStopWithTheBoxOffKeepsAsking) {
    AppDelegate delegate(options());
    delegate.applicationDidFinishLaunching();
    answerAlert(true, false);
    EXPECT_TRUE(quitRequestEndsLoop(delegate));
    EXPECT_TRUE(harness.coordinator->confirmBeforeQuit.get());
    EXPECT_FALSE(monitor->running);
}

TEST_F(QuitPathTest, PolishAlertTexts) {
    harness.coordinator->appLanguage.set(AppLanguage::polish);
    // The new language has to reach the localization before the alert is built, and answerAlert
    // looks for its button in that language too.
    harness.queue->drain();
    ASSERT_EQ(harness.localization->resolvedLanguage(), ResolvedLanguage::polish);
    AppDelegate delegate(options());
    delegate.applicationDidFinishLaunching();
    answerAlert(false, false);
    EXPECT_FALSE(quitRequestEndsLoop(delegate));
    const auto details = harness.coordinator->quitConfirmationDetails(ResolvedLanguage::polish);
    EXPECT_EQ(alert.title.toStdString(), details.title);
    EXPECT_EQ(alert.message.toStdString(), details.message);
    EXPECT_EQ(alert.buttons, (QStringList{"Kontynuuj ochronę", "Zakończ i wyłącz ochronę"}));
    EXPECT_EQ(alert.checkBoxText, "Nie pytaj ponownie przy zamykaniu");
}

TEST_F(QuitPathTest, ClosingEveryWindowKeepsTheApplicationRunning) {
    AppDelegate delegate(options());
    delegate.applicationDidFinishLaunching();
    EXPECT_FALSE(AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
    auto* window = new QWidget;
    // The window frees itself when it closes, so the test must not touch it after the timer below
    // has fired.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    QTimer::singleShot(50, window, &QWidget::close);
    QTimer::singleShot(400, &context, [this] {
        // Taken before exit(), because leaving the loop runs the stop of aboutToQuit. Code 3 can
        // come only from here; a quit caused by the closed window would give 0.
        monitorRunningAfterRequest = monitor->running;
        QCoreApplication::exit(3);
    });
    EXPECT_EQ(QApplication::exec(), 3);  // the close did not end the loop
    EXPECT_TRUE(monitorRunningAfterRequest);
}

// A window that will not close (an editor with unsaved input, say).
class StubbornWindow final : public QWidget {
protected:
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

// Qt may ask the open windows to close when the application quits, and a refusal can call that
// quit off; the delegate's quit must get through all the same.
TEST_F(QuitPathTest, AnAcceptedQuitEndsTheLoopEvenWhenAWindowRefusesToClose) {
    AppDelegate delegate(options());
    delegate.applicationDidFinishLaunching();
    harness.coordinator->confirmBeforeQuit.set(false);
    StubbornWindow window;
    window.show();
    EXPECT_TRUE(quitRequestEndsLoop(delegate));  // monitoring stopped: the application must go
    EXPECT_FALSE(monitor->running);
}

TEST_F(QuitPathTest, ATerminationSignalStopsAndQuitsWithoutAsking) {
    AppDelegate delegate(options());
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(harness.coordinator->confirmBeforeQuit.get());
    QTimer::singleShot(0, &context, [&] { delegate.terminateFromSignal(SIGTERM); });
    QTimer::singleShot(20000, &context, [] { QCoreApplication::exit(9); });
    // No answer is armed, so an alert would hold the loop until the deadline and give 9. The 0
    // itself shows that none was waiting.
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(alert.shown);
    EXPECT_FALSE(monitor->running);
}

TEST_F(QuitPathTest, ATerminationSignalWhileTheAlertIsOpenEndsIt) {
    AppDelegate delegate(options());
    delegate.applicationDidFinishLaunching();
    // The alert comes up and stays; the signal arrives while it waits.
    auto* poll = new QTimer(&context);
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
        if (!QApplication::activeModalWidget()) return;
        poll->stop();
        poll->deleteLater();
        alert.shown = true;
        // Called from within the alert's own event loop, while requestQuit() is still on the
        // stack, so both loops have to end for exec() to return 0.
        delegate.terminateFromSignal(SIGTERM);
    });
    poll->start(20);
    QTimer::singleShot(0, &context, [&] { delegate.requestQuit(); });
    QTimer::singleShot(20000, &context, [] { QCoreApplication::exit(9); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(alert.shown);
    EXPECT_FALSE(monitor->running);
    // An alert closed by the signal does not count as an answer: the setting stays as it was.
    EXPECT_TRUE(harness.coordinator->confirmBeforeQuit.get());
}

TEST_F(QuitPathTest, AQuitLeavesTheLoopOnlyOnceTheStopHasReportedBack) {
    AppDelegate delegate(options());
    delegate.applicationDidFinishLaunching();
    harness.coordinator->confirmBeforeQuit.set(false);
    monitor->keepReports = true;
    bool loopTurnedWhileStopping = false;
    QTimer::singleShot(0, &context, [&] { delegate.requestQuit(); });
    QTimer::singleShot(100, &context, [&] {
        // Still in the loop 100 ms after the request, with one stop awaited: the delegate is
        // waiting without blocking. Delivering the report is what lets it leave.
        loopTurnedWhileStopping = delegate.isQuitting() && delegate.stopsAwaited() == 1;
        deliverKeptReports();
    });
    int stopsAwaitedAtEnd = -1;
    // Connected after the delegate has launched, so its slot runs after the delegate's, whose stop
    // is then already counted. The -1 would remain if the signal never came.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &context,
                     [&] { stopsAwaitedAtEnd = delegate.stopsAwaited(); });
    QTimer::singleShot(20000, &context, [] { QCoreApplication::exit(9); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(loopTurnedWhileStopping);
    EXPECT_EQ(stopsAwaitedAtEnd, 1) << "only the stop of aboutToQuit, which runs first, is left";
    deliverKeptReports();
}

TEST_F(QuitPathTest, AStopThatNeverReportsBackEndsTheQuitAfterTheBoundedWait) {
    AppDelegate delegate(options());
    delegate.applicationDidFinishLaunching();
    monitor->keepReports = true;
    QElapsedTimer clock;
    QTimer::singleShot(0, &context, [&] {
        // Started right before the signal, so that the time measured covers the whole wait.
        clock.start();
        delegate.terminateFromSignal(SIGTERM);
    });
    QTimer::singleShot(20000, &context, [] { QCoreApplication::exit(9); });
    EXPECT_EQ(QApplication::exec(), 0);
    // Only the lower bound is checked here; the upper one is the deadline, which would have given
    // 9 instead of 0.
    EXPECT_GE(clock.elapsed(), AppDelegate::kQuitStopWaitMilliseconds);
    EXPECT_EQ(delegate.stopsAwaited(), 2) << "the quit's stop and the one of aboutToQuit, neither reported";
    // The late reports come after the loop has ended but while the delegate still exists.
    deliverKeptReports();
}

}  // namespace
}  // namespace qb
