// Needs root: children that run as another user, files owned by another user.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "engine/ProcessInspector.h"
#include "support/ChildProcess.h"
#include "support/TempHome.h"

namespace qb {
namespace {

using test::ChildProcess;
using test::TempHome;

// Handed to setpriv and chown as a bare number, so no account with this uid has to exist.
constexpr uid_t kOtherUid = 4242;

class RootProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so the setpriv and chown calls
        // are reached only with an effective uid of 0.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    }
    // The helper run as another user through setpriv, which execs it in place (same pid).
    ChildProcess startAsOtherUser(const std::vector<std::string>& actions = {}) {
        // setpriv wants the supplementary groups settled whenever --regid is given; --clear-groups
        // drops root's groups so the child does not keep them. Whatever follows the helper's path
        // is the helper's own argument list, which is why the actions go last.
        std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(kOtherUid),
                                         "--regid=" + std::to_string(kOtherUid), "--clear-groups",
                                         test::testChildPath()};
        argv.insert(argv.end(), actions.begin(), actions.end());
        return ChildProcess::spawn("/usr/bin/setpriv", argv);
    }
};

TEST_F(RootProcessTest, AnotherUsersProcessBelongsToThatUser) {
    auto child = startAsOtherUser();
    const auto mine = ProcessInspector::listUserPIDs(::getuid());
    const auto theirs = ProcessInspector::listUserPIDs(kOtherUid);
    EXPECT_EQ(std::find(mine.begin(), mine.end(), child.pid()), mine.end());
    EXPECT_NE(std::find(theirs.begin(), theirs.end(), child.pid()), theirs.end());
    EXPECT_EQ(ProcessInspector::queryActivityStamp(child.pid())->uid, kOtherUid);
    const auto record = ProcessInspector::shared().inspectProcess(child.pid());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->uid, kOtherUid);
}

TEST_F(RootProcessTest, AnotherUsersAgentSocketIsNeitherRegisteredNorFound) {
    TempHome home;
    home.makeFolder(".gnupg");
    test::LocalListener candidate(home.at(".gnupg/S.gpg-agent.ssh"));
    // Only the file's owner changes: this process, still root, goes on listening on the socket.
    ASSERT_EQ(::chown(candidate.path().c_str(), kOtherUid, kOtherUid), 0);

    SSHAgentSocketRegistry registry(ProcessTable::system(), [&] {
        auto env = SSHAgentSocketRegistry::currentEnvironment();
        env.homeDirectory = home.path();
        // Without this reset, the SSH_AUTH_SOCK of whoever runs the tests could add a path of its
        // own to the registry.
        env.authSock.reset();
        return env;
    });
    ProcessInspector inspector(CodeSignatureInspector::shared(), ProcessTable::system(), registry);
    auto child = ChildProcess::helper({}, test::SpawnOptions::withEnvironment({"SSH_AUTH_SOCK=" + candidate.path()}));
    // The inspector still reports the path it read from the child's environment; ownership decides
    // only whether the registry takes it.
    ASSERT_EQ(inspector.inspectProcess(child.pid())->sshAuthSockPath, candidate.path());
    EXPECT_TRUE(registry.activePaths().empty());
    const auto found = registry.discover(home.path());
    EXPECT_EQ(std::find(found.begin(), found.end(), candidate.path()), found.end());

    // Path, listener and child stay the same, so the new owner alone explains why the second
    // inspection registers the socket.
    ASSERT_EQ(::chown(candidate.path().c_str(), 0, 0), 0);
    ASSERT_TRUE(inspector.inspectProcess(child.pid()));
    EXPECT_EQ(registry.activePaths(), std::vector<std::string>{candidate.path()});
}

}  // namespace
}  // namespace qb
