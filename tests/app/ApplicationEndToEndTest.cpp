// The whole application on a temporary home, with a reader of a key that the real engine froze:
// no way out of the application leaves it frozen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <sstream>

#include "GuardedApplication.h"

namespace qb {
namespace {

bool runUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

TEST(ApplicationEndToEndTest, QuittingResumesTheFrozenReaderBeforeTheProcessEnds) {
    testing::GuardedApplication app;
    const std::string key = app.home.writeFile(".ssh/id_ed25519", "KEY\n");
    AppDelegate delegate(app.delegateOptions());
    delegate.applicationDidFinishLaunching();
    auto coordinator = delegate.coordinator();
    ASSERT_NE(coordinator, nullptr);
    ASSERT_EQ(coordinator->globalMode.get(), VaultProtectionMode::armedHold);
    coordinator->confirmBeforeQuit.set(false);

    delegate.services().monitor->refreshFullDiskAccessStatus();  // its queue has run the start
    auto cat = app.startCat(key);
    ASSERT_TRUE(runUntil([&] { return coordinator->pendingHeldEvents.get().size() == 1; }))
        << "the reader was never held";
    EXPECT_EQ(coordinator->pendingHeldEvents.get().front().actor.pid, cat.pid());
    ASSERT_TRUE(test::waitForState(cat.pid(), 'T'));

    QObject context;  // owns the timers below
    char stateAtQuit = '?';
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &context, [&] { stateAtQuit = test::processState(cat.pid()); });
    QTimer::singleShot(0, &context, [&] { delegate.requestQuit(); });
    QTimer::singleShot(30000, &context, [] { QCoreApplication::exit(9); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_NE(stateAtQuit, 'T');
    EXPECT_NE(stateAtQuit, '?');

    const auto finished = cat.finish(10000);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->second, "KEY\n");
    EXPECT_TRUE(app.sender.refused().empty());
}

TEST(ApplicationEndToEndTest, SigtermToTheApplicationResumesTheFrozenReaderBeforeItExits) {
    testing::Pipe output;
    auto options = test::SpawnOptions::notWaiting();
    options.standardOutput = output.writeEnd;
    auto host = test::ChildProcess::spawn(QB_APP_TEST_HOST, {"app_test_host"}, options);
    output.closeWrite();

    // Reads lines of the host's output until one starts with `prefix`.
    std::string pending;
    auto lineStartingWith = [&](const std::string& prefix) -> std::optional<std::string> {
        for (;;) {
            const auto end = pending.find('\n');
            if (end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
                continue;
            }
            char buffer[256];
            const ssize_t n = ::read(output.readEnd, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            pending.append(buffer, size_t(n));
        }
    };

    const auto held = lineStartingWith("held ");
    ASSERT_TRUE(held) << "the host never held its child";
    const pid_t reader = std::stoi(*held);
    EXPECT_EQ(test::processState(reader), 'T');

    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    const auto afterQuit = lineStartingWith("after-quit ");
    ASSERT_TRUE(afterQuit);
    EXPECT_NE(*afterQuit, "T");
    EXPECT_EQ(lineStartingWith("child-read "), std::optional<std::string>("KEY"));
    EXPECT_EQ(lineStartingWith("refused "), std::optional<std::string>("0"));
    const auto status = host.wait(30000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << "the signal was not handled";
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace qb
