// The application under a signal guard, as its own process for the termination tests: the real
// composition on a temporary home with a real frozen child, the Qt event loop, the termination
// signals. It prints "held PID" once the child is frozen; after the event loop ends it prints
// the child's state, lets the child finish and prints what the child read.
#include <stdio.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "GuardedApplication.h"
#include "app/TerminationSignals.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication qtApp(argc, argv);
    qb::testing::GuardedApplication app;
    const std::string key = app.home.writeFile(".ssh/id_ed25519", "KEY\n");

    qb::AppDelegate delegate(app.delegateOptions());
    qb::TerminationSignals signals([&delegate](int number) { delegate.terminateFromSignal(number); });
    if (!signals.isInstalled()) return 2;
    delegate.applicationDidFinishLaunching();
    auto coordinator = delegate.coordinator();

    delegate.services().monitor->waitForQueue();  // its queue has run the start
    auto cat = app.startCat(key);
    QElapsedTimer clock;
    clock.start();
    while (coordinator->pendingHeldEvents.get().empty() || qb::test::processState(cat.pid()) != 'T') {
        if (clock.elapsed() > 30000) {
            fprintf(stderr, "host: pending %zu, child state %c, log %zu\n", coordinator->pendingHeldEvents.get().size(),
                    qb::test::processState(cat.pid()), coordinator->accessLog.get().size());
            return 3;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    printf("held %d\n", cat.pid());
    fflush(stdout);

    const int code = QApplication::exec();
    printf("after-quit %c\n", qb::test::processState(cat.pid()));
    const auto finished = cat.finish(10000);
    if (finished) fprintf(stderr, "host: child status %d\n", finished->first);
    printf("child-read %s", finished ? finished->second.c_str() : "nothing\n");
    printf("refused %zu\n", app.sender.refused().size());
    fflush(stdout);
    return code;
}
