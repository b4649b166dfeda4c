/*
 * Checks how the registry decides that a path is an SSH agent socket: by explicit registration, by
 * the shape of the path, or by discovery among real listening sockets. The discovery tests build
 * throwaway home and temp folders, open listeners in them and hand the registry an environment
 * that points there, so the outcome does not hang on the tester's own agents. Discovery also
 * registers what it finds in the user's own home, so the order of calls within a test matters. The
 * last test goes through the inspector's static functions, whose registry outlives the test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "engine/ProcessInspector.h"
#include "engine/SSHAgentSocketRegistry.h"
#include "support/ChildProcess.h"
#include "support/TempHome.h"

namespace qb {
namespace {

using Strings = std::vector<std::string>;
using test::ChildProcess;
using test::LocalListener;
using test::TempHome;

bool has(const Strings& list, const std::string& item) { return std::find(list.begin(), list.end(), item) != list.end(); }

TEST(SSHAgentSocketRegistryTest, RegistrationAndItsBound) {
    SSHAgentSocketRegistry registry;
    // An empty path and a relative one are dropped silently, even though a home folder is given.
    registry.registerPath("", "/home/a");
    registry.registerPath("relative/agent.sock", "/home/a");
    EXPECT_TRUE(registry.activePaths().empty());

    // The tilde is expanded with the home given and the trailing slash is cut, so "~/.agent/sock/"
    // is kept as "/home/a/.agent/sock".
    registry.registerPath("~/.agent/sock/", "/home/a");
    EXPECT_EQ(registry.activePaths(), Strings{"/home/a/.agent/sock"});
    // A registered path stays an agent socket after its file is gone.
    EXPECT_TRUE(registry.isAgentSocketPath("/home/a/.agent/sock", ""));
    // Spelled without the trailing slash this time: removal normalizes its argument as
    // registration does, so both spellings name one entry.
    registry.unregisterPath("~/.agent/sock", "/home/a");
    EXPECT_FALSE(registry.isAgentSocketPath("/home/a/.agent/sock", ""));

    // The registry is empty again here, so these are 65 distinct entries. The next new path does
    // not push out the oldest one: it clears the whole set and is then the sole entry.
    for (int i = 0; i < 65; ++i) registry.registerPath("/s/" + std::to_string(i), "");
    EXPECT_EQ(registry.activePaths().size(), 65u);
    registry.registerPath("/s/new", "");
    EXPECT_EQ(registry.activePaths(), Strings{"/s/new"});
}

// Nothing is registered here, so the answer rests on the shape of the path alone. A matching
// folder is not enough: "/tmp/ssh-XYZ/other" fails on its last part, and "S.gpg-agent" fails
// without the ".ssh" ending.
TEST(SSHAgentSocketRegistryTest, WellKnownShapes) {
    const std::pair<const char*, bool> cases[] = {
        {"/private/tmp/com.apple.launchd.AbC123/Listeners", true},
        {"/var/folders/xy/abc/T/ssh-XYZ/agent.4242", true},
        {"/tmp/ssh-XYZ/agent.4242", true},
        {"/tmp/ssh-XYZ/other", false},
        {"/run/user/1000/gnupg/S.gpg-agent.ssh", true},
        {"/run/user/1000/gnupg/S.gpg-agent", false},
        {"/home/a/.1password/agent.sock", true},
        {"/home/a/Library/Group Containers/2BUA8C4S2C.com.1password/t/agent.sock", true},
        {"/home/a/Library/Containers/com.kestrovane.Secretive.SecretAgent/Data/socket.ssh", true},
        {"/run/user/1000/bus", false},
        {"", false},
    };
    SSHAgentSocketRegistry registry;
    for (const auto& [path, expected] : cases) EXPECT_EQ(registry.isAgentSocketPath(path, "/home/a"), expected) << path;
}

class DiscoveryTest : public ::testing::Test {
protected:
    TempHome home;
    TempHome temp;  // stands in for /tmp
    // Built afresh on each call, so a test may change uid or authSock after the registry exists
    // and the next discovery sees the new value.
    SSHAgentSocketRegistry::Environment env() const {
        SSHAgentSocketRegistry::Environment e;
        e.uid = uid;
        e.homeDirectory = home.path();
        e.authSock = authSock;
        e.tempFolder = temp.path();
        return e;
    }
    uid_t uid = ::geteuid();
    std::optional<std::string> authSock;
    // Declared last because its callback reads the members above: they are constructed before the
    // registry and destroyed after it.
    SSHAgentSocketRegistry registry{ProcessTable::system(), [this] { return env(); }};
};

TEST_F(DiscoveryTest, OwnHomeFindsEverySource) {
    home.makeFolder(".gnupg");
    LocalListener gpg(home.at(".gnupg/S.gpg-agent.ssh"));
    temp.makeFolder("ssh-abc123");
    LocalListener openssh(temp.at("ssh-abc123/agent.77"));
    // Shares the folder with a real match, so only its file name can rule it out.
    LocalListener notAgent(temp.at("ssh-abc123/other"));
    home.makeFolder("run/ssh-q1w2e3");
    LocalListener elsewhere(home.at("run/ssh-q1w2e3/agent.5"));  // found only among the listening sockets
    LocalListener bus(home.at("run/bus"));
    home.makeFolder("keys");
    // "keys/agent" has none of the known shapes; it is expected solely because authSock names it.
    LocalListener own(home.at("keys/agent"));
    authSock = own.path();
    // No socket exists at this path. Discovery returns it because it was registered before.
    registry.registerPath("/registered/earlier", "");

    // The trailing slash must not make the user's own home look like somebody else's, which would
    // narrow the search to that home's candidates.
    const auto found = registry.discover(home.path() + "/");
    for (const auto& expected : {gpg.path(), openssh.path(), elsewhere.path(), own.path(), std::string("/registered/earlier")})
        EXPECT_TRUE(has(found, expected)) << expected;
    EXPECT_FALSE(has(found, notAgent.path()));
    EXPECT_FALSE(has(found, bus.path()));
    // What discovery finds here is registered too, not just returned.
    EXPECT_TRUE(has(registry.activePaths(), gpg.path()));
}

TEST_F(DiscoveryTest, OtherUsersSocketsAreNotFound) {
    home.makeFolder(".gnupg");
    LocalListener gpg(home.at(".gnupg/S.gpg-agent.ssh"));
    temp.makeFolder("ssh-abc123");
    LocalListener openssh(temp.at("ssh-abc123/agent.77"));
    // The listeners belong to the effective user, so moving the expected uid one up makes both of
    // them foreign without needing root.
    uid = ::geteuid() + 1;
    EXPECT_TRUE(registry.discover(home.path()).empty());
    EXPECT_TRUE(registry.activePaths().empty());
}

TEST_F(DiscoveryTest, AnotherHomeGivesItsCandidatesOnly) {
    TempHome other;
    other.makeFolder(".1password");
    LocalListener onePassword(other.at(".1password/agent.sock"));
    temp.makeFolder("ssh-abc123");
    LocalListener openssh(temp.at("ssh-abc123/agent.77"));
    registry.registerPath("/registered/earlier", "");

    // Exact equality: neither the temp folder's socket nor the registered path may slip into the
    // result for another home.
    EXPECT_EQ(registry.discover(other.path()), Strings{onePassword.path()});
    // Unlike a search of the user's own home, this one leaves the registry as it was.
    EXPECT_EQ(registry.activePaths(), Strings{"/registered/earlier"});
}

TEST_F(DiscoveryTest, AgentProcessesListeningSockets) {
    // Copies the helper under a new name, so that the running executable's path really carries
    // that name and not just its argv[0].
    const auto copy = [&](const std::string& name) {
        const std::string path = home.at("bin/" + name);
        std::filesystem::create_directories(home.at("bin"));
        std::filesystem::copy_file(test::testChildPath(), path);
        ::chmod(path.c_str(), 0755);
        return path;
    };
    home.makeFolder("sockets");
    const std::string sshAgent = copy("ssh-agent");
    const std::string gpgAgent = copy("gpg-agent");
    const std::string impostor = copy("other-agent");
    auto ssh = ChildProcess::spawn(sshAgent, {"ssh-agent", "listen:" + home.at("sockets/custom")});
    auto gpg = ChildProcess::spawn(gpgAgent, {"gpg-agent", "listen:" + home.at("sockets/S.gpg-agent"),
                                              "listen:" + home.at("sockets/S.gpg-agent.browser.ssh")});
    auto other = ChildProcess::spawn(impostor, {"other-agent", "listen:" + home.at("sockets/other")});

    // Must run before the full search: that one registers the socket, after which this call would
    // return it as well.
    EXPECT_FALSE(has(registry.discover(home.path(), false), home.at("sockets/custom"))) << "processes not read";
    const auto found = registry.discover(home.path());
    EXPECT_TRUE(has(found, home.at("sockets/custom")));
    EXPECT_TRUE(has(registry.discover(home.path(), false), home.at("sockets/custom"))) << "once found, kept";
    // For gpg-agent, listening is not enough: of its two sockets only the one ending in ".ssh"
    // counts.
    EXPECT_FALSE(has(found, home.at("sockets/S.gpg-agent")));
    // This child listens just as ssh-agent does; the name of its executable is what keeps it out.
    EXPECT_FALSE(has(found, home.at("sockets/other")));
    // gpg-agent's own socket ends in ".ssh" but is not the fixed "S.gpg-agent.ssh": found by its process.
    EXPECT_TRUE(has(found, home.at("sockets/S.gpg-agent.browser.ssh")));
}

TEST(SSHAgentSharedRegistryTest, InspectorStaticsUseTheSharedRegistry) {
    // This registry is shared by the whole process, so the test takes its entry out again at the
    // end. Registering under /tmp and asking under /private/tmp shows that the two spellings count
    // as one path.
    ProcessInspector::registerSSHAgentSocketPath("/tmp/qb-shared-registry-test.sock", "");
    EXPECT_TRUE(ProcessInspector::isSSHAgentSocketPath("/private/tmp/qb-shared-registry-test.sock", ""));
    EXPECT_TRUE(has(ProcessInspector::activeSSHAgentSocketPaths(), "/tmp/qb-shared-registry-test.sock"));
    ProcessInspector::unregisterSSHAgentSocketPath("/tmp/qb-shared-registry-test.sock", "");
    EXPECT_FALSE(ProcessInspector::isSSHAgentSocketPath("/tmp/qb-shared-registry-test.sock", ""));
}

}  // namespace
}  // namespace qb
