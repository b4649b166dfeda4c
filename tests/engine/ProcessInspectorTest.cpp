/*
 * Checks what the inspector reports about a process, first through its static helpers with tables
 * of plain values, then by inspecting real child processes. A child is started with chosen
 * arguments and environment, its pid or audit token goes to inspectProcess, and the returned
 * record is compared with what was planted. The fixture's inspector reads the system process table
 * and hands agent sockets it finds to a registry owned by the test. Tests that need another user
 * or an unreadable path build a second inspector around a different registry or table. The token
 * tests add the rule that a record is given only while the token still names the same living
 * process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/ProcessInspector.h"
#include "platform/ProcessExecutable.h"
#include "support/ChildProcess.h"
#include "support/ProcessTableOverlay.h"
#include "support/TempHome.h"

namespace qb {
namespace {

using Strings = std::vector<std::string>;
using test::ChildProcess;
using test::SpawnOptions;
using test::TempHome;

// Resolves symbolic links, since a running process is reported under its resolved path: where /bin
// links to /usr/bin, /bin/sleep shows up as /usr/bin/sleep. Throws if the file is missing.
std::string realPath(const std::string& path) { return std::filesystem::canonical(path).string(); }

// A copy of the helper program under another name or inside a bundle.
std::string copyHelper(const TempHome& home, const std::string& relative) {
    // A real copy is needed, because a symbolic link would be resolved to the original helper when
    // the process is looked up and the new name or bundle would be lost.
    const std::string path = home.at(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(test::testChildPath(), path);
    ::chmod(path.c_str(), 0755);
    return realPath(path);
}

// The home folder does not exist, so sockets in the real user's home cannot slip into the registry
// and disturb the checks for an empty one.
SSHAgentSocketRegistry::Environment environmentFor(uid_t uid) {
    SSHAgentSocketRegistry::Environment env;
    env.uid = uid;
    env.homeDirectory = "/nonexistent-home";
    return env;
}

// The flags come back in the order of the environment, each name once however often it is set, and
// a variable with an empty value raises none.
TEST(SuspiciousFlagsTest, EnvironmentTable) {
    struct Case {
        Strings env;
        bool electron;
        Strings flags;
    };
    // Letter case counts differently by part: "--REQUIRE" is recognised like "--require", but
    // "/TMP/x.js" is not taken for /tmp and "TRUE" does not switch on ELECTRON_RUN_AS_NODE. Names
    // must match whole, so neither "XLD_PRELOAD" nor "LD_PRELOADX" counts. For variables such as
    // GIT_ASKPASS the value decides: a path in a temporary or download folder is flagged, one in
    // /usr/local/bin is not.
    const Case cases[] = {
        {{"DYLD_INSERT_LIBRARIES="}, false, {}},
        {{"DYLD_INSERT_LIBRARIES=/tmp/x.dylib", "DYLD_INSERT_LIBRARIES=/y"}, false, {"DYLD_INSERT_LIBRARIES"}},
        {{"SSLKEYLOGFILE=/h/keys", "DYLD_LIBRARY_PATH=/l"}, false, {"SSLKEYLOGFILE", "DYLD_LIBRARY_PATH"}},
        {{"ELECTRON_RUN_AS_NODE=1"}, false, {}},
        {{"ELECTRON_RUN_AS_NODE=1"}, true, {"ELECTRON_RUN_AS_NODE"}},
        {{"ELECTRON_RUN_AS_NODE=true"}, true, {"ELECTRON_RUN_AS_NODE"}},
        {{"ELECTRON_RUN_AS_NODE=TRUE"}, true, {}},
        {{"NODE_OPTIONS=--require /Users/a/Downloads/x.js"}, false, {"NODE_OPTIONS"}},
        {{"NODE_OPTIONS=--REQUIRE /Users/a/Downloads/x.js"}, false, {"NODE_OPTIONS"}},
        {{"NODE_OPTIONS=-r /tmp/hook.js"}, false, {"NODE_OPTIONS"}},
        {{"NODE_OPTIONS=--import /var/tmp/h.mjs"}, false, {"NODE_OPTIONS"}},
        {{"NODE_OPTIONS=--require /TMP/x.js"}, false, {}},
        {{"NODE_OPTIONS=--max-old-space-size=4096"}, false, {}},
        {{"NODE_OPTIONS=--require /opt/app/hook.js"}, false, {}},
        {{"GIT_ASKPASS=/private/tmp/askpass.sh"}, false, {"GIT_ASKPASS"}},
        {{"GIT_ASKPASS=/usr/local/bin/askpass"}, false, {}},
        {{"PYTHONPATH=/home/a/Downloads/lib", "GIT_SSH_COMMAND=ssh -i /tmp/k"}, false, {"PYTHONPATH", "GIT_SSH_COMMAND"}},
        {{"XPYTHONPATH=/tmp/x", "PATH=/tmp/bin"}, false, {}},
        // The Linux loader's variables follow the DYLD ones; /dev/shm is a staging folder.
        {{"LD_PRELOAD="}, false, {}},
        {{"LD_AUDIT=/tmp/a.so", "LD_PRELOAD=evil.so", "DYLD_INSERT_LIBRARIES=/x"}, false,
         {"LD_AUDIT", "LD_PRELOAD", "DYLD_INSERT_LIBRARIES"}},
        {{"LD_LIBRARY_PATH=/home/a/.cache/lib"}, false, {"LD_LIBRARY_PATH"}},
        {{"XLD_PRELOAD=/x", "LD_PRELOADX=/x"}, false, {}},
        {{"PYTHONSTARTUP=/dev/shm/.s.py", "NODE_OPTIONS=--require /dev/shm/h.js"}, false, {"PYTHONSTARTUP", "NODE_OPTIONS"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProcessInspector::detectSuspiciousEnvironmentFlags(c.env, c.electron), c.flags)
            << (c.env.empty() ? "" : c.env.front());
}

// Only the folders are created and the executables exist as path strings, so the answer rests on
// the shape of the path and the framework folder on disk.
TEST(ElectronBundleTest, OuterBundleCarriesTheFramework) {
    TempHome home;
    home.makeFolder("Slack.app/Contents/Frameworks/Electron Framework.framework");
    home.makeFolder("Plain.app/Contents/MacOS");
    const std::string root = home.path();
    EXPECT_TRUE(ProcessInspector::isElectronBundleExecutable(root + "/Slack.app/Contents/MacOS/Slack"));
    // The helper sits in a bundle nested in the first one. Its own bundle has no framework, so the
    // lookup has to go out to the enclosing bundle.
    EXPECT_TRUE(ProcessInspector::isElectronBundleExecutable(
        root + "/Slack.app/Contents/Frameworks/Slack Helper.app/Contents/MacOS/Slack Helper"));
    // Being inside the bundle is not enough: this program is under Resources, not in a MacOS
    // folder. The path without Contents/MacOS further down fails likewise.
    EXPECT_FALSE(ProcessInspector::isElectronBundleExecutable(root + "/Slack.app/Contents/Resources/app/bin/node"));
    EXPECT_FALSE(ProcessInspector::isElectronBundleExecutable(root + "/Plain.app/Contents/MacOS/Plain"));
    EXPECT_FALSE(ProcessInspector::isElectronBundleExecutable(root + "/Slack.app/slack"));
    EXPECT_FALSE(ProcessInspector::isElectronBundleExecutable(""));
}

TEST(SupplyChainTest, ManagerOrPackageScript) {
    const std::vector<AncestorProcess> ancestry = {{10, "zsh", "/bin/zsh"}, {11, "Yarn", "/x/yarn"}, {12, "node", "/x/node"}};
    // The process's own name is compared without regard to case but returned as spelled, and it
    // wins over the "Yarn" in the ancestry. The next check gives a name that is no manager, so the
    // ancestor is reported.
    EXPECT_EQ(ProcessInspector::detectSupplyChain("NPM", {}, ancestry), "NPM");
    EXPECT_EQ(ProcessInspector::detectSupplyChain("sh", {}, ancestry), "Yarn");
    // With no manager by name and no ancestors, a path in the arguments that runs through
    // node_modules or site-packages is enough.
    EXPECT_EQ(ProcessInspector::detectSupplyChain("sh", {"sh", "/p/node_modules/.bin/x"}, {}), "package-script");
    EXPECT_EQ(ProcessInspector::detectSupplyChain("python3", {"python3", "/v/site-packages/setup.py"}, {}),
              "package-script");
    EXPECT_EQ(ProcessInspector::detectSupplyChain("sh", {"sh", "-c", "make"}, {}), std::nullopt);
}

TEST(ProcessInspectorTest, LastPathComponent) {
    EXPECT_EQ(ProcessInspector::fastLastPathComponent("/usr/bin/ssh"), "ssh");
    // A trailing slash is dropped before the last part is taken. A path of slashes alone gives
    // "/", and an empty one stays empty.
    EXPECT_EQ(ProcessInspector::fastLastPathComponent("/usr/bin/"), "bin");
    EXPECT_EQ(ProcessInspector::fastLastPathComponent("ssh"), "ssh");
    EXPECT_EQ(ProcessInspector::fastLastPathComponent("///"), "/");
    EXPECT_EQ(ProcessInspector::fastLastPathComponent(""), "");
}

// Each test gets a fresh home and registry, so a socket registered by one cannot be seen by
// another. The order of the members matters: the inspector is built with the registry, which
// therefore has to be declared before it.
class InspectChildTest : public ::testing::Test {
protected:
    TempHome home;
    SSHAgentSocketRegistry agents{ProcessTable::system(), [] { return environmentFor(::geteuid()); }};
    ProcessInspector inspector{CodeSignatureInspector::shared(), ProcessTable::system(), agents};
};

TEST_F(InspectChildTest, RecordOfAChildWithACraftedEnvironment) {
    // A real listening socket, since a path to anything else would not be registered.
    test::LocalListener agent(home.at("agent.sock"));
    // The repeated entries are deliberate. Of the three SSH_AUTH_SOCK values the first is only
    // blanks and is passed over, the second is the socket with blanks and a slash around it that
    // must be trimmed, and the third comes too late to count.
    auto child = ChildProcess::spawn(
        test::testChildPath(), {"qb_test_child", "--remote-debugging-port=9222", "--remote-debugging-port=1", "x"},
        SpawnOptions::withEnvironment({"DYLD_INSERT_LIBRARIES=/tmp/x.dylib", "DYLD_LIBRARY_PATH=",
                                       "NODE_OPTIONS=--require /home/a/Downloads/x.js",
                                       "GIT_ASKPASS=/usr/local/bin/askpass", "SSH_AUTH_SOCK= \t",
                                       "SSH_AUTH_SOCK= " + agent.path() + "/ \n", "SSH_AUTH_SOCK=/later"}));
    const auto record = inspector.inspectProcess(child.pid());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, child.pid());
    EXPECT_EQ(record->ppid, ::getpid());
    EXPECT_EQ(record->uid, ::geteuid());
    EXPECT_EQ(record->executablePath, realPath(test::testChildPath()));
    EXPECT_EQ(record->processName, "qb_test_child");
    EXPECT_EQ(record->arguments,
              (Strings{"qb_test_child", "--remote-debugging-port=9222", "--remote-debugging-port=1", "x"}));
    // Environment flags come before argument flags. The port option was given twice and is
    // reported once, without its value. The empty DYLD_LIBRARY_PATH and the GIT_ASKPASS outside a
    // temporary folder are absent.
    EXPECT_EQ(record->suspiciousFlags, (Strings{"DYLD_INSERT_LIBRARIES", "NODE_OPTIONS", "--remote-debugging-port"}));
    EXPECT_EQ(record->sshAuthSockPath, agent.path());
    // Inspecting by pid also registers the socket; nothing else in this test tells the registry
    // about it.
    EXPECT_TRUE(agents.isAgentSocketPath(agent.path(), ""));
    EXPECT_EQ(record->codeSignature, CodeSignatureInspector::shared().inspect(record->executablePath));
    ASSERT_FALSE(record->ancestry.empty());
    EXPECT_EQ(record->ancestry.back().pid, ::getpid());
}

// A parent seen before is known again without its whole stat, but by what it runs now: the
// program it started since is its name in the next child's ancestry.
TEST_F(InspectChildTest, AnAncestorIsNamedByTheProgramItRunsNow) {
    int input[2];
    // Close-on-exec keeps the programs started here from inheriting stray pipe ends; the shell
    // gets the read end only as its standard input.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    SpawnOptions options;
    options.standardInput = input[0];
    // The shell starts the helper in the background and blocks in read. The later exec swaps the
    // shell for sleep under the same pid, so the helper's parent changes program without changing
    // pid.
    auto parent = ChildProcess::spawn(
        "/bin/sh", {"sh", "-c", "\"$0\" & read line; exec /bin/sleep 30", test::testChildPath()}, options);
    ::close(input[0]);
    const pid_t child = parent.reportedPid();
    ASSERT_NE(child, parent.pid());
    // A missing record or an empty ancestry gives a default ancestor, so the comparisons below
    // fail with a message instead of dereferencing nothing.
    auto parentOf = [&] {
        const auto record = inspector.inspectProcess(child);
        return record && !record->ancestry.empty() ? record->ancestry.back() : AncestorProcess{};
    };
    const AncestorProcess shell = parentOf();
    EXPECT_EQ(shell.pid, parent.pid());
    EXPECT_EQ(shell.name, "sh");
    EXPECT_EQ(parentOf(), shell);  // the second look, through what it holds of the parent

    ASSERT_EQ(::write(input[1], "go\n", 3), 3);
    ::close(input[1]);
    const std::string sleep = realPath("/bin/sleep");
    // The write returns before the shell has called exec, so the table is polled, for at most 300
    // waits of 10 ms or about three seconds.
    for (int i = 0; i < 300 && ProcessTable::system().executablePath(parent.pid()) != sleep; ++i) ::usleep(10000);
    EXPECT_EQ(parentOf(), (AncestorProcess{parent.pid(), "sleep", sleep}));
}

TEST_F(InspectChildTest, BrowserRemoteControlArgumentsAreFlaggedOnce) {
    // A value after "=" is cut off, so "--headless=new" gives "--headless".
    // "--start-debugger-server" is reported with a single dash, yet "--headless" and "-headless"
    // count as two flags. The ordinary "-P" gives none.
    const struct {
        Strings args;
        Strings flags;
    } cases[] = {
        {{"chromium", "--remote-debugging-pipe", "--headless=new"}, {"--remote-debugging-pipe", "--headless"}},
        {{"firefox-esr", "-marionette", "-headless", "--start-debugger-server", "6000"},
         {"-marionette", "-headless", "-start-debugger-server"}},
        {{"firefox-esr", "--headless", "-headless"}, {"--headless", "-headless"}},
        {{"firefox-esr", "-P", "default-esr"}, {}},
    };
    for (const auto& c : cases) {
        // The helper runs in place of a browser; the browser's name is only its argument zero.
        auto child = ChildProcess::spawn(test::testChildPath(), c.args);
        const auto record = inspector.inspectProcess(child.pid());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->suspiciousFlags, c.flags) << ::testing::PrintToString(c.args);
    }
}

TEST_F(InspectChildTest, OnlyTheCurrentUsersSocketIsRegistered) {
    test::LocalListener agent(home.at("agent.sock"));
    const std::string plainFile = home.writeFile("not-a-socket");
    // Built for a uid one above the current one, so the child's socket belongs to a different user
    // from this registry's point of view.
    SSHAgentSocketRegistry otherUser(ProcessTable::system(), [] { return environmentFor(::geteuid() + 1); });
    ProcessInspector strict(CodeSignatureInspector::shared(), ProcessTable::system(), otherUser);

    auto child = ChildProcess::helper({}, SpawnOptions::withEnvironment({"SSH_AUTH_SOCK=" + agent.path()}));
    const auto record = strict.inspectProcess(child.pid());
    ASSERT_TRUE(record);
    // The record still tells the path; only the registration is withheld.
    EXPECT_EQ(record->sshAuthSockPath, agent.path());
    EXPECT_TRUE(otherUser.activePaths().empty());

    // Here the user is right but the path is a regular file, so this road leaves the registry
    // empty as well.
    auto fileChild = ChildProcess::helper({}, SpawnOptions::withEnvironment({"SSH_AUTH_SOCK=" + plainFile}));
    ASSERT_TRUE(inspector.inspectProcess(fileChild.pid()));
    EXPECT_TRUE(agents.activePaths().empty());

    // The audit-token road only reports the path.
    auto tokenChild = ChildProcess::helper({}, SpawnOptions::withEnvironment({"SSH_AUTH_SOCK=" + agent.path()}));
    // The token carries the pid and start time but no pidfd. The socket and the user would both
    // qualify here, so the registry staying empty comes from the token overload itself.
    const auto token = AuditToken{tokenChild.pid(), ProcessTable::system().bsdInfo(tokenChild.pid())->startTime, {}};
    const auto byToken = inspector.inspectProcess(token);
    ASSERT_TRUE(byToken);
    EXPECT_EQ(byToken->sshAuthSockPath, agent.path());
    EXPECT_TRUE(agents.activePaths().empty());
}

TEST_F(InspectChildTest, ElectronRunAsNodeNeedsAnElectronBundle) {
    home.makeFolder("Chat.app/Contents/Frameworks/Electron Framework.framework");
    // Both programs are copies of one helper, so the framework folder beside the first is the only
    // difference between the bundles.
    const std::string electron = copyHelper(home, "Chat.app/Contents/MacOS/Chat");
    const std::string plain = copyHelper(home, "Notes.app/Contents/MacOS/Notes");
    const struct {
        std::string program;
        std::string value;
        Strings flags;
    } cases[] = {
        {electron, "1", {"ELECTRON_RUN_AS_NODE"}},
        {electron, "TRUE", {}},
        {plain, "1", {}},
    };
    for (const auto& c : cases) {
        auto child = ChildProcess::spawn(c.program, {c.program},
                                         SpawnOptions::withEnvironment({"ELECTRON_RUN_AS_NODE=" + c.value}));
        const auto record = inspector.inspectProcess(child.pid());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->suspiciousFlags, c.flags) << c.program << " " << c.value;
    }
}

TEST_F(InspectChildTest, AncestryOldestFirst) {
    // The helper starts a chain of processes and reports the pid of the last, which leaves one
    // process between it and the child spawned here.
    auto chain = ChildProcess::helper({"chain:2"});
    const pid_t deepest = chain.reportedPid();
    const auto record = inspector.inspectProcess(deepest);
    ASSERT_TRUE(record);
    const auto& ancestry = record->ancestry;
    // Must stop the test when it fails, since size() - 3 would wrap around on a shorter list. The
    // upper bound of six holds however deep the test runner itself is nested.
    ASSERT_GE(ancestry.size(), 3u);
    EXPECT_LE(ancestry.size(), 6u);
    EXPECT_EQ(ancestry.back().pid, record->ppid);
    EXPECT_EQ(ancestry[ancestry.size() - 2].pid, chain.pid());
    EXPECT_EQ(ancestry[ancestry.size() - 3].pid, ::getpid());
    EXPECT_EQ(ancestry.back().name, "qb_test_child");
    EXPECT_EQ(ancestry.back().executablePath, realPath(test::testChildPath()));
    // Pids 0 and 1 are left out, so the walk upwards ends below init.
    for (const auto& a : ancestry) EXPECT_GE(a.pid, 2);
}

TEST_F(InspectChildTest, ManagerNamesAndPackageScripts) {
    // The file name is in capitals, and the manager is reported in that spelling.
    const std::string npm = copyHelper(home, "bin/NPM");
    auto manager = ChildProcess::spawn(npm, {"NPM", "install"});
    const auto record = inspector.inspectProcess(manager.pid());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->processName, "NPM");
    EXPECT_EQ(record->supplyChainManager, "NPM");

    auto script = ChildProcess::spawn(test::testChildPath(), {"node", "/p/node_modules/.bin/esbuild"});
    EXPECT_EQ(inspector.inspectProcess(script.pid())->supplyChainManager, "package-script");
}

TEST_F(InspectChildTest, MissingProcessesGiveNoRecord) {
    auto gone = ChildProcess::helper({"exit:0"}, SpawnOptions::notWaiting());
    // The child has to be waited for, because until then it remains in the process table as a
    // zombie with its pid still taken.
    ASSERT_TRUE(gone.wait());
    for (pid_t pid : {0, -1, gone.pid()}) EXPECT_FALSE(inspector.inspectProcess(pid)) << pid;
    EXPECT_FALSE(inspector.inspectProcess(AuditToken{0, 0, {}}));
}

TEST_F(InspectChildTest, UnreadablePathFallsBackToTheShortName) {
    auto child = ChildProcess::helper({});
    test::ProcessTableOverlay table;
    // Makes only the executable path of this pid unreadable, as it can be for a process of another
    // user. The 13 characters of "qb_test_child" fit the kernel's limit of 15 for a short name, so
    // it comes back whole.
    table.setExecutablePath(child.pid(), std::nullopt);
    ProcessInspector blind(CodeSignatureInspector::shared(), table, agents);
    const auto record = blind.inspectProcess(child.pid());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->executablePath, "qb_test_child");
    EXPECT_EQ(record->processName, "qb_test_child");
}

TEST_F(InspectChildTest, AuditTokenMustStillNameTheProcess) {
    auto child = ChildProcess::helper({});
    // A pid with its start time names one process, where the pid alone may pass to another after
    // the first has ended.
    const uint64_t start = ProcessTable::system().bsdInfo(child.pid())->startTime;
    const auto record = inspector.inspectProcess(AuditToken{child.pid(), start, {}});
    ASSERT_TRUE(record);
    EXPECT_EQ(record->executablePath, realPath(test::testChildPath()));
    EXPECT_EQ(record->arguments, Strings{test::testChildPath()});

    // Another start time: the pid was reused since the token was taken.
    EXPECT_FALSE(inspector.inspectProcess(AuditToken{child.pid(), start + 1, {}}));

    // The token's pidfd says its process is gone, whatever holds the pid now.
    auto gone = ChildProcess::helper({});
    // The pidfd has to be opened while the process lives. The token then joins the live child's
    // pid and correct start time with this dead process's handle, so only the handle can cause the
    // refusal.
    auto pidfd = adoptProcessHandle(pidfdOpen(gone.pid()));
    ASSERT_TRUE(pidfd);
    gone.kill();
    EXPECT_FALSE(inspector.inspectProcess(AuditToken{child.pid(), start, pidfd}));
}

TEST_F(InspectChildTest, WhatIdentificationReadIsTakenButTheProcessIsCheckedAgain) {
    auto child = ChildProcess::helper({});
    const pid_t pid = child.pid();
    const auto stat = ProcessTable::system().statInfo(pid);
    const auto exe = executableStatus(pid);
    ASSERT_TRUE(stat && exe);
    const AuditToken token{pid, stat->startTime, adoptProcessHandle(pidfdOpen(pid))};
    // Put together from separate reads of the path, stat and inode, then compared with a record
    // the inspector gathered by itself. Equal records show that handing in known values changes
    // nothing in the result.
    const IdentifiedProcess identified{.executablePath = realPath(test::testChildPath()),
                                       .ppid = stat->ppid,
                                       .uid = ::geteuid(),
                                       .comm = stat->comm,
                                       .executable = InodeStamp::of(*exe)};
    const auto read = inspector.inspectProcess(token);
    const auto given = inspector.inspectProcess(token, identified);
    ASSERT_TRUE(read && given);
    EXPECT_EQ(*given, *read);

    // Identified as running another program, or another inode, than it runs now: no record.
    IdentifiedProcess otherPath = identified;
    otherPath.executablePath = "/usr/bin/true";
    IdentifiedProcess otherInode = identified;
    // Only the inode differs and the path is still right, as when a file has been replaced under
    // the same name. The token remains valid throughout, so each refusal comes from the stale
    // identification.
    ++otherInode.executable.ino;
    for (const auto& stale : {otherPath, otherInode}) EXPECT_FALSE(inspector.inspectProcess(token, stale));

    // Its pidfd says it has ended.
    child.kill();
    EXPECT_FALSE(inspector.inspectProcess(token, identified));
}

}  // namespace
}  // namespace qb
