// The application's entry: the Qt application, the main queue and session events it provides
// to the coordinator, the termination signals, and the delegate that builds everything else.
#include <QApplication>
#include <QPixmapCache>
#include <QTimer>

#include <memory>

#include "app/AppComposition.h"
#include "app/AppDelegate.h"
#include "app/FileManagerReveal.h"
#include "app/QtMainQueue.h"
#include "app/QtSessionEvents.h"
#include "app/TerminationSignals.h"
#include "app/UpdateInstallAlert.h"
#include "platform/ProcessTable.h"
#include "platform/SignalSender.h"
#include "platform/UserDirectories.h"
#include "views/ApplicationStyle.h"
#include "views/tray/MenuBarController.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // No display name: Qt would append it to every window title, and ours already begin with it.
    QApplication::setApplicationName(QStringLiteral("Quellbarrow"));
    qb::ApplicationStyle::install();
    // Every alert card's styled buttons have palettes of their own, so the style caches their
    // pixmaps under new keys each time: a small cache keeps a stream of alerts from filling it.
    QPixmapCache::setCacheLimit(1024);

    auto mainQueue = std::make_shared<qb::QtMainQueue>();
    auto sessionEvents = std::make_shared<qb::QtSessionEvents>();
    auto localization = qb::LocalizationManager::shared().shared_from_this();
    localization->setMainQueue(mainQueue);

    const std::string home = qb::UserDirectories::homeDirectory();
    qb::AppEnvironment environment{
        .homeDirectory = home,
        .realHomeDirectory = home,
        .configHome = qb::UserDirectories::configHomeFromEnvironment(),
        .signalSender = qb::SignalSender::system(),
        .processTable = qb::ProcessTable::system(),
        .keeperExecutable = qb::KeeperProcess::besideOwnExecutable(),
        .mainQueue = mainQueue,
        .sessionEvents = sessionEvents,
        .localization = localization,
        .confirmInstallWhilePending = &qb::UpdateInstallAlert::ask,
        .revealInFileManager = &qb::revealInFileManager,
    };

    qb::AppDelegate delegate({
        .composeServices = [&environment] { return qb::composeProtection(environment); },
        .makeMenuBarController = [&](const auto& coordinator, auto requestQuit) {
            return std::make_unique<qb::MenuBarShellOf<qb::MenuBarShell>>(coordinator, mainQueue, localization,
                                                                          std::move(requestQuit),
                                                                          qb::MenuBarController::Options{});
        },
        .localization = localization,
    });
    // The coordinator is built when launching finishes, after this: an installed update quits
    // through the same path as the menu.
    environment.requestTermination = [&delegate] { delegate.requestQuit(); };
    qb::TerminationSignals signals([&delegate](int number) { delegate.terminateFromSignal(number); });
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return app.exec();
}
