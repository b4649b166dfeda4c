#include "app/AppDelegate.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>

#include "app/QuitConfirmationAlert.h"

namespace qb {

AppDelegate::AppDelegate(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        app->setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
}

AppDelegate::~AppDelegate() {
    // The controller's views hold the coordinator: they go first.
    menuBarController_.reset();
}

void AppDelegate::applicationDidFinishLaunching() {
    // The accessory activation policy has no counterpart: there is no Dock to stay out of.
    if (launched_) return;
    launched_ = true;
    if (options_.runningUnderTests || !options_.composeServices) return;
    services_ = options_.composeServices();
    if (options_.makeMenuBarController)
        menuBarController_ = options_.makeMenuBarController(services_.coordinator, [this] { requestQuit(); });
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
    if (options_.runningUnderTests) return TerminateReply::now;
    auto coordinator = services_.coordinator;
    if (!coordinator) return TerminateReply::now;
    if (coordinator->isRestartingForVerifiedUpdate.get() || !coordinator->confirmBeforeQuit.get()) {
        stopMonitoring();
        return TerminateReply::now;
    }
    if (menuBarController_ && menuBarController_->isPopoverShown()) menuBarController_->closePopover();

    const ResolvedLanguage lang =
        options_.localization ? options_.localization->resolvedLanguage() : LocalizationManager::shared().resolvedLanguage();
    asking_ = true;
    const auto answer = QuitConfirmationAlert::ask(coordinator->quitConfirmationDetails(lang), lang);
    asking_ = false;
    // A termination signal during the alert has already stopped and quit.
    if (quitting_) return TerminateReply::now;
    if (!answer.quit) return TerminateReply::cancel;
    // The assignment saves the configuration before monitoring stops.
    if (answer.suppress) coordinator->confirmBeforeQuit.set(false);
    stopMonitoring();
    return TerminateReply::now;
}

void AppDelegate::applicationWillTerminate() { stopMonitoring(); }

void AppDelegate::requestQuit() {
    if (asking_ || quitting_) return;
    if (applicationShouldTerminate() == TerminateReply::cancel) return;
    quitOnceStopped();
}

void AppDelegate::terminateFromSignal(int) {
    // Processes frozen by SIGSTOP must not outlive the session: stop first, then leave. An open
    // quit alert is ended by the quit.
    if (quitting_) return;
    stopMonitoring();
    quitOnceStopped();
}

void AppDelegate::quitOnceStopped() {
    quitting_ = true;
    if (stopsAwaited_ == 0) {
        leaveEventLoop();
        return;
    }
    QTimer::singleShot(kQuitStopWaitMilliseconds, Qt::PreciseTimer, this, [this] {
        if (left_) return;
        // The monitor never reported its end: nothing we hold may stay frozen after us.
        if (services_.coordinator) services_.coordinator->releaseHeldProcessesNow();
        leaveEventLoop();
    });
}

void AppDelegate::leaveEventLoop() {
    if (left_) return;
    left_ = true;
    // Not quit(): in Qt 6 that first asks every window to close, and one that refuses would
    // cancel a quit whose monitoring has already stopped. exit() also ends an open alert's loop.
    QCoreApplication::exit(0);
}

void AppDelegate::stopMonitoring() {
    if (!services_.coordinator) return;
    ++stopsAwaited_;
    services_.coordinator->stopMonitoring([self = QPointer<AppDelegate>(this)] {
        if (!self) return;
        --self->stopsAwaited_;
        if (self->quitting_ && self->stopsAwaited_ == 0) self->leaveEventLoop();
    });
}

}  // namespace qb
