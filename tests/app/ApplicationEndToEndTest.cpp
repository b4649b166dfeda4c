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
#include <thread>

#include "GuardedApplication.h"
#include "views/QtWaiting.h"

namespace qb {
namespace {

using test::runUntil;

TEST(ApplicationEndToEndTest, QuittingResumesTheFrozenReaderBeforeTheProcessEnds) {
    testing::GuardedApplication app;
    const std::string key = app.home.writeFile(".ssh/id_ed25519", "KEY\n");
    AppDelegate delegate(app.delegateOptions());
    delegate.applicationDidFinishLaunching();
    auto coordinator = delegate.coordinator();
    ASSERT_NE(coordinator, nullptr);
    ASSERT_EQ(coordinator->globalMode.get(), VaultProtectionMode::armedHold);
    coordinator->confirmBeforeQuit.set(false);

    delegate.services().monitor->waitForQueue();  // its queue has run the start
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

// The application's host process, started by this test, and its output read line by line.
class HostProcess {
public:
    HostProcess() {
        auto options = test::SpawnOptions::notWaiting();
        options.standardOutput = output_.writeEnd;
        process_.emplace(test::ChildProcess::spawn(QB_APP_TEST_HOST, {"app_test_host"}, options));
        output_.closeWrite();
    }
    pid_t pid() const { return process_->pid(); }
    std::optional<int> wait(int timeoutMs) { return process_->wait(timeoutMs); }

    // The rest of the first line that starts with `prefix`; absent once the output ends.
    std::optional<std::string> lineStartingWith(const std::string& prefix) {
        for (;;) {
            const auto end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
                continue;
            }
            char buffer[256];
            const ssize_t n = ::read(output_.readEnd, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, size_t(n));
        }
    }

private:
    testing::Pipe output_;
    std::optional<test::ChildProcess> process_;
    std::string pending_;
};

TEST(ApplicationEndToEndTest, SigtermToTheApplicationResumesTheFrozenReaderBeforeItExits) {
    HostProcess host;
    const auto held = host.lineStartingWith("held ");
    ASSERT_TRUE(held) << "the host never held its child";
    const pid_t reader = std::stoi(*held);
    EXPECT_EQ(test::processState(reader), 'T');

    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    const auto afterQuit = host.lineStartingWith("after-quit ");
    ASSERT_TRUE(afterQuit) << "the signal was not handled";
    EXPECT_NE(*afterQuit, "T");
    EXPECT_EQ(host.lineStartingWith("child-read "), std::optional<std::string>("KEY"));
    EXPECT_EQ(host.lineStartingWith("refused "), std::optional<std::string>("0"));
    const auto status = host.wait(30000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(ApplicationEndToEndTest, WhenTheApplicationIsKilledItsKeeperResumesTheFrozenReader) {
    // The host's orphans (the reader, the keeper) come to this process, which reaps them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    HostProcess host;
    const auto held = host.lineStartingWith("held ");
    ASSERT_TRUE(held) << "the host never held its child";
    const pid_t reader = std::stoi(*held);
    EXPECT_EQ(test::processState(reader), 'T');

    ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
    const auto status = host.wait(30000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    // Continued by the keeper, the reader runs to its end and is reaped here.
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
        ended = ::waitpid(reader, nullptr, WNOHANG) == reader;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "the reader stayed in state " << test::processState(reader);
    if (!ended) ::kill(reader, SIGKILL), ::waitpid(reader, nullptr, 0);
    // The keeper ends too; reap whatever else the host left.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

}  // namespace
}  // namespace qb
