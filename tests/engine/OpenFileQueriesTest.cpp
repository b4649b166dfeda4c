/*
 * Tests the process inspector's queries against live helper children that open files, connect
 * sockets, change folder or start a child on request. Each test arranges a known state in such a
 * child and compares what the inspector reads back about its descriptors, its relatives or its
 * activity. Files live in a temporary home, whose resolved path is used wherever the kernel
 * reports the name of an open file. The limits and refusals matter as much as the results:
 * descriptor caps, invalid pids and numbers, and activity that cannot be read.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "engine/ProcessInspector.h"
#include "support/ChildProcess.h"
#include "support/ProcessTableOverlay.h"
#include "support/TempHome.h"

namespace qb {
namespace {

using Strings = std::vector<std::string>;
using test::ChildProcess;
using test::SpawnOptions;
using test::TempHome;

bool has(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

class OpenFileQueriesTest : public ::testing::Test {
protected:
    // Must be declared before home, whose initialiser reads its path.
    TempHome scratch;
    // The vault folders live under the real path of the scratch folder, as /proc reports it.
    std::string home = std::filesystem::canonical(scratch.path()).string();
};

// The key is held on two descriptors and is listed twice, so results are per descriptor and not
// merged. The notes file lies outside both prefixes and is left out.
TEST_F(OpenFileQueriesTest, ChildHoldingAVaultFileIsFound) {
    const std::string key = scratch.writeFile(".ssh/id_ed25519");
    const std::string other = scratch.writeFile("notes.txt");
    auto child = ChildProcess::helper({"open:" + other + ":1", "open:" + key + ":2"});
    const auto prefixes = ProcessInspector::buildWatchedCPrefixes({home + "/.ssh", home + "/.aws"});
    const auto found = ProcessInspector::openCandidateVaultPaths(child.pid(), 0, prefixes);
    EXPECT_EQ(found, (Strings{home + "/.ssh/id_ed25519", home + "/.ssh/id_ed25519"}));

    // With no prefixes nothing is watched; an empty list does not mean that everything matches.
    EXPECT_TRUE(ProcessInspector::openCandidateVaultPaths(child.pid(), 0, {}).empty());
    auto quiet = ChildProcess::helper({"open:" + other + ":1"});
    EXPECT_TRUE(ProcessInspector::openCandidateVaultPaths(quiet.pid(), 0, prefixes).empty());
}

// A prefix matches the folder itself and names that go on with "/", "-", "." or "_". So
// .ssh-backup and .ssh_x are candidates, while .sshx and x.ssh are not. This is wider than
// PolicyEngine::pathMatchesVaultPrefix, which refuses .ssh-backup for .ssh.
TEST_F(OpenFileQueriesTest, PrefixEndsAtAPathBoundary) {
    const Strings files = {".ssh/id_ed25519", ".ssh-backup/key", ".ssh.old", ".ssh_x", ".sshx", "x.ssh"};
    Strings actions = {"open:" + home + "/.ssh:1"};
    for (const auto& f : files) actions.push_back("open:" + scratch.writeFile(f) + ":1");
    auto child = ChildProcess::helper(actions);
    const auto found = ProcessInspector::openCandidateVaultPaths(child.pid(), 0, {home + "/.ssh"});
    // The expected order is the order in which the child opened the files.
    EXPECT_EQ(found, (Strings{home + "/.ssh", home + "/.ssh/id_ed25519", home + "/.ssh-backup/key", home + "/.ssh.old",
                              home + "/.ssh_x"}));
}

TEST_F(OpenFileQueriesTest, AtMost512DescriptorsAreExamined) {
    const std::string key = scratch.writeFile(".aws/credentials");
    auto child = ChildProcess::helper({"open:" + key + ":600"});
    const auto found = ProcessInspector::openCandidateVaultPaths(child.pid(), 600, {home + "/.aws"});
    // The child also has descriptors that are not the key, such as its standard streams, and these
    // use up part of the 512. The lower bound of 500 leaves room for them.
    EXPECT_LE(found.size(), 512u);
    EXPECT_GE(found.size(), 500u);
    EXPECT_LE(ProcessInspector::openFilePaths(child.pid()).size(), 256u);
    // The stamp counts all the descriptors and is not subject to the caps that limit the path
    // listings.
    EXPECT_GE(ProcessInspector::queryActivityStamp(child.pid())->openFDCount, 600u);
}

// A connecting socket normally has no path of its own, so the inspector must find the peer's path
// to see that the process reaches an agent.
TEST_F(OpenFileQueriesTest, ConnectedSocketReportsTheListenersPath) {
    scratch.makeFolder(".ssh");
    test::LocalListener agent(scratch.at(".ssh/agent.sock"));
    auto client = ChildProcess::helper({"connect:" + agent.path()});
    ASSERT_TRUE(agent.acceptOne());
    // Uses the unresolved scratch path, because a Unix socket is known by the path string it was
    // bound with, not by a resolved one.
    const auto found = ProcessInspector::openCandidateVaultPaths(client.pid(), 0, {scratch.path() + "/.ssh"});
    EXPECT_EQ(found, Strings{agent.path()});

    // A process listening under the prefix reaches no one through that socket.
    auto server = ChildProcess::helper({"listen:" + scratch.at(".ssh/own.sock")});
    EXPECT_TRUE(ProcessInspector::openCandidateVaultPaths(server.pid(), 0, {scratch.path() + "/.ssh"}).empty());
}

// On macOS /tmp and /var are links into /private, so a file there can be reported under either
// name. Each twin follows its original, the empty entry is dropped, and /tmpfoo gets no twin
// because only whole path components count.
TEST_F(OpenFileQueriesTest, WatchedPrefixesGetPrivateTwins) {
    EXPECT_EQ(ProcessInspector::buildWatchedCPrefixes({"/tmp/x", "", "/Users/a/.ssh", "/tmpfoo", "/var", "/tmp"}),
              (Strings{"/tmp/x", "/private/tmp/x", "/Users/a/.ssh", "/tmpfoo", "/var", "/private/var", "/tmp",
                       "/private/tmp"}));
}

// The helper starts one child of its own and reports its pid, which gives a known parent and child
// to look for.
TEST_F(OpenFileQueriesTest, ProcessListings) {
    auto chain = ChildProcess::helper({"chain:1"});
    const auto user = ProcessInspector::listUserPIDs(::geteuid());
    EXPECT_TRUE(has(user, chain.pid()));
    EXPECT_TRUE(has(user, chain.reportedPid()));
    EXPECT_FALSE(has(user, 0));
    EXPECT_FALSE(has(user, 1));
    // The per-user list leaves out the calling process, whereas listAllPIDs includes it.
    EXPECT_FALSE(has(user, ::getpid()));
    EXPECT_FALSE(has(ProcessInspector::listUserPIDs(::geteuid() + 1), chain.pid()));
    EXPECT_TRUE(has(ProcessInspector::listAllPIDs(), ::getpid()));

    EXPECT_EQ(ProcessInspector::listChildPIDs(chain.pid()), std::vector<pid_t>{chain.reportedPid()});
    for (pid_t child : ProcessInspector::listChildPIDs(1)) EXPECT_GE(child, 2);
}

TEST_F(OpenFileQueriesTest, DescriptorAndFolderQueries) {
    const std::string key = scratch.writeFile(".gnupg/private-keys-v1.d/k.key");
    auto child = ChildProcess::helper({"chdir:" + home + "/.gnupg", "open:" + key + ":1"});
    EXPECT_EQ(ProcessInspector::currentWorkingDirectory(child.pid()), home + "/.gnupg");
    // Opening a file takes the lowest free number, so finding the key at 4 relies on the helper
    // already having 0 to 3 in use.
    EXPECT_EQ(ProcessInspector::fileDescriptorPath(child.pid(), 4), home + "/.gnupg/private-keys-v1.d/k.key");
    // The refusals cover a negative number, a process with pid 1 and a descriptor that is not
    // open. Each gives an empty result instead of an error.
    EXPECT_FALSE(ProcessInspector::fileDescriptorPath(child.pid(), -1));
    EXPECT_FALSE(ProcessInspector::fileDescriptorPath(1, 0));
    EXPECT_FALSE(ProcessInspector::fileDescriptorPath(child.pid(), 999));
}

TEST_F(OpenFileQueriesTest, ActivityStamp) {
    EXPECT_FALSE(ProcessInspector::queryActivityStamp(0));
    EXPECT_FALSE(ProcessInspector::queryActivityStamp(1));

    // The kernel takes a process's short name from the executed file, not from its arguments, so
    // the helper is copied under each name to be recognised. Writing an empty file first creates
    // the bin folder, which is why the first copy must be allowed to overwrite.
    const std::string gpg2 = scratch.writeFile("bin/gpg2", "");
    std::filesystem::copy_file(test::testChildPath(), gpg2, std::filesystem::copy_options::overwrite_existing);
    const std::string agent = scratch.at("bin/gpg-agent");
    std::filesystem::copy_file(test::testChildPath(), agent);
    ::chmod(gpg2.c_str(), 0755);
    ::chmod(agent.c_str(), 0755);

    auto suspicious = ChildProcess::spawn(gpg2, {"gpg2"});
    auto daemon = ChildProcess::spawn(agent, {"gpg-agent"});
    const auto stamp = ProcessInspector::queryActivityStamp(suspicious.pid());
    ASSERT_TRUE(stamp);
    EXPECT_TRUE(stamp->isSuspiciousCLIComm);
    EXPECT_EQ(stamp->uid, ::geteuid());
    EXPECT_GE(stamp->unixSyscalls, 0);
    // Reads the start time separately from the process table, so the stamp's seconds and
    // microseconds are compared with a second reading of the same process.
    const auto start = splitStartTime(ProcessTable::system().bsdInfo(suspicious.pid())->startTime);
    EXPECT_EQ(stamp->startSec, start.sec);
    EXPECT_EQ(stamp->startUsec, start.usec);
    EXPECT_FALSE(stamp->isAgentComm);
    EXPECT_FALSE(ProcessInspector::queryActivityStamp(daemon.pid())->isSuspiciousCLIComm);
    EXPECT_TRUE(ProcessInspector::queryActivityStamp(daemon.pid())->isAgentComm);

    test::ProcessTableOverlay table;
    table.hideActivity(suspicious.pid());
    // Unreadable activity gives -1, which keeps it distinct from a real count of zero.
    EXPECT_EQ(ProcessInspector::queryActivityStamp(suspicious.pid(), table)->unixSyscalls, -1);
}

}  // namespace
}  // namespace qb
