/*
 * Checks how process facts are read from Linux, first with the text parsers on fixed input and
 * then with the system process table on real children. The parser tests need no process and cover
 * odd names, cut lines and the argument block's layout. The table tests start a child in a known
 * state, ask the table about it and compare the answer with what the test set up. Many also ask
 * about a child that was already waited for, since a pid without a process must give no answer
 * instead of a stale one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/LinuxProcessTable.h"
#include "platform/ProcessTable.h"
#include "support/ChildProcess.h"
#include "support/ProcessTableOverlay.h"
#include "support/TempHome.h"
#include "support/Unprivileged.h"

namespace qb {
namespace {

using test::ChildProcess;
using test::TempHome;

// The table's paths come with links resolved, while the temporary folder or the build folder may
// itself be reached through a link.
std::string realPath(const std::string& path) { return std::filesystem::canonical(path).string(); }

// A process chooses its own name, so the name may hold text that looks like the fields after it.
// Stopping at the first parenthesis would give the name "evil" and parent 1 instead of 77.
TEST(ProcStatTest, NameIsTakenToTheLastParenthesis) {
    std::string fields;
    // Fields 5 to 21 fill the gap between the parent pid, field 4, and the start time, field 22.
    for (int field = 5; field <= 21; ++field) fields += " " + std::to_string(field);
    const auto info = parseProcStat("4242 (evil) T 1 (x)) T 77" + fields + " 987654 23 24\n");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, 4242);
    EXPECT_EQ(info->comm, "evil) T 1 (x)");
    EXPECT_EQ(info->state, 'T');
    EXPECT_TRUE(info->isStopped());
    EXPECT_EQ(info->ppid, 77);
    EXPECT_EQ(info->startTime, 987654u);
}

// The cases lack the parentheses, the fields after the state or a numeric pid, or have a state of
// two letters. The last one ends at field 21, one short of the start time.
TEST(ProcStatTest, MalformedTextIsRefused) {
    for (const char* text : {"", "12 noparens S 1", "12 (x) S", "12 (x) SS 1 2", "x (y) S 1 2 3",
                             "12 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18"})
        EXPECT_FALSE(parseProcStat(text)) << text;
}

TEST(ArgumentBlockBuildTest, KernelLayout) {
    using namespace std::string_literals;
    // Three arguments, "x", an empty one and "-v", followed by two environment strings.
    const std::string block = buildArgumentBlock("/usr/bin/x", "x\0\0-v\0"s, "A=1\0B=2\0"s);
    // argc counts the empty string too, as the kernel's argc would.
    EXPECT_EQ(block.substr(0, 4), "\x03\0\0\0"s);
    EXPECT_EQ(block.substr(4, 10), "/usr/bin/x");
    // The path takes offsets 4 to 13 and ends in an x itself, so the search for the first argument
    // starts at 14. NUL bytes pad the gap up to a pointer boundary.
    const size_t argsStart = block.find('x', 14);
    EXPECT_EQ(argsStart % sizeof(void*), 0u);
    EXPECT_EQ(block.substr(argsStart), "x\0\0-v\0A=1\0B=2\0"s);

    // No arguments at all: the environment stays environment.
    const std::string bare = buildArgumentBlock("/usr/bin/x", "\0"s, "A=1\0"s);
    // A command line of a single NUL counts as no argument, not as one empty argument; otherwise
    // A=1 would be taken to follow an argument that was never given.
    EXPECT_EQ(bare.substr(0, 4), "\0\0\0\0"s);
    EXPECT_EQ(bare.substr(bare.size() - 4), "A=1\0"s);

    // A rewritten command line without its final NUL still ends its string.
    const std::string rewritten = buildArgumentBlock("", "title", "");
    EXPECT_EQ(rewritten.substr(0, 4), "\x01\0\0\0"s);
    EXPECT_EQ(rewritten.back(), '\0');
    EXPECT_NE(rewritten.find("title\0"s), std::string::npos);
}

// Two of the lines survive: those with the listening flag 00010000 and a path in the file system.
// The abstract name (@), the connected socket without the flag, the socket without a path, the
// heading and the garbage are left out. A space inside a path must not end it, and the inode
// column may be padded.
TEST(ProcNetUnixTest, ListeningSocketsWithPaths) {
    const std::string text =
        "Num       RefCount Protocol Flags    Type St Inode Path\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 31001 /run/user/1000/gnupg/S.gpg-agent.ssh\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 31002 @/tmp/.X11-unix/X0\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03 31003 /run/dbus/system_bus_socket\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01  9004 /tmp/with space/agent.1\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 31005\n"
        "garbage line\n";
    const auto sockets = parseProcNetUnix(text);
    ASSERT_EQ(sockets.size(), 2u);
    EXPECT_EQ(sockets[0].inode, 31001u);
    EXPECT_EQ(sockets[0].path, "/run/user/1000/gnupg/S.gpg-agent.ssh");
    EXPECT_EQ(sockets[1].inode, 9004u);
    EXPECT_EQ(sockets[1].path, "/tmp/with space/agent.1");
}

class LinuxProcessTableTest : public ::testing::Test {
protected:
    const ProcessTable& table = ProcessTable::system();
    TempHome home;
};

TEST_F(LinuxProcessTableTest, ChildFacts) {
    auto child = ChildProcess::helper({"chdir:" + home.path()});
    const auto info = table.bsdInfo(child.pid());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, child.pid());
    EXPECT_EQ(info->ppid, ::getpid());
    EXPECT_EQ(info->uid, ::geteuid());
    // The kernel keeps at most 15 bytes of a process name, so a longer file name is cut before
    // comparing.
    EXPECT_EQ(info->comm, std::filesystem::path(test::testChildPath()).filename().string().substr(0, 15));
    // Greater or equal: start times come in clock ticks, and parent and child may share one.
    EXPECT_GE(info->startTime, table.bsdInfo(::getpid())->startTime);
    EXPECT_EQ(table.executablePath(child.pid()), realPath(test::testChildPath()));
    EXPECT_EQ(table.currentWorkingDirectory(child.pid()), realPath(home.path()));

    const auto pids = table.listAllPIDs();
    EXPECT_NE(std::find(pids.begin(), pids.end(), child.pid()), pids.end());
    // Pid 0 names no process that could be looked up.
    EXPECT_EQ(std::find(pids.begin(), pids.end(), 0), pids.end());
}

TEST_F(LinuxProcessTableTest, GoneProcessHasNoFacts) {
    auto child = ChildProcess::helper({"exit:0"}, test::SpawnOptions::notWaiting());
    // Waiting also reaps the child. Before that it would be a zombie, which still has its entry
    // under /proc.
    ASSERT_TRUE(child.wait());
    EXPECT_FALSE(table.bsdInfo(child.pid()));
    EXPECT_FALSE(table.executablePath(child.pid()));
    EXPECT_FALSE(table.argumentBlock(child.pid(), 4096));
    EXPECT_FALSE(table.descriptors(child.pid(), 16));
}

// Whose a process is, without its status file: ours, another user's (also to a caller without
// privileges, who is told by the refused signal), none once it has gone.
TEST_F(LinuxProcessTableTest, EffectiveOwnerOfAProcess) {
    auto child = ChildProcess::helper({});
    EXPECT_EQ(table.folderOwner(child.pid()), ::geteuid());
    auto gone = ChildProcess::helper({"exit:0"}, test::SpawnOptions::notWaiting());
    ASSERT_TRUE(gone.wait());
    EXPECT_FALSE(table.folderOwner(gone.pid()));
    // Pid 0 must give no owner, like a process that has gone.
    EXPECT_FALSE(table.folderOwner(0));
    EXPECT_EQ(table.isOwnedBy(child.pid(), ::geteuid()), true);
    // No answer differs from false: a gone process is neither ours nor another user's.
    EXPECT_EQ(table.isOwnedBy(gone.pid(), ::geteuid()), std::nullopt);
    // As an ordinary user another's process is told by the refused signal, without its folder.
    EXPECT_EQ(testing::runUnprivileged([gone = gone.pid()]() -> std::string {
        // The body runs without privileges and hands back the first failed check as text, which
        // then shows up in the comparison outside.
        const ProcessTable& own = ProcessTable::system();
        if (own.folderOwner(1) != 0u) return "pid 1 is not root's";
        if (own.isOwnedBy(1, ::geteuid()) != false) return "pid 1 counted as ours";
        if (own.isOwnedBy(::getpid(), ::geteuid()) != true) return "our own process not ours";
        if (own.isOwnedBy(gone, ::geteuid())) return "a gone process answered";
        return "";
    }), "");
    // Starting a process as another user takes root, so the rest is left out otherwise.
    if (::geteuid() != 0) return;
    auto nobody = ChildProcess::spawn("/usr/bin/setpriv", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                                           "/usr/bin/sleep", "60"}, test::SpawnOptions::notWaiting());
    // setpriv changes the ids before it executes sleep. Once the path reads sleep, the new uid is
    // in force; asking earlier could still find root. The loop gives up after 500 steps of 10 ms,
    // about 5 s.
    for (int i = 0; i < 500 && table.executablePath(nobody.pid()) != "/usr/bin/sleep"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(table.folderOwner(nobody.pid()), 65534u);
    EXPECT_EQ(table.isOwnedBy(nobody.pid(), ::geteuid()), false);
}

TEST_F(LinuxProcessTableTest, ProcessExistsUntilReaped) {
    auto child = ChildProcess::helper({});
    EXPECT_TRUE(table.processExists(child.pid()));
    auto gone = ChildProcess::helper({"exit:0"}, test::SpawnOptions::notWaiting());
    ASSERT_TRUE(gone.wait());
    EXPECT_FALSE(table.processExists(gone.pid()));
    // Signal 0 to these would ask about a process group or every process.
    EXPECT_FALSE(table.processExists(0));
    EXPECT_FALSE(table.processExists(-1));

    // Root's pid 1 exists for a user who may not signal it.
    EXPECT_EQ(testing::runUnprivileged([]() -> std::string {
        // The kernel refuses the signal with EPERM here, which still proves that the process
        // exists.
        return ProcessTable::system().processExists(1) ? "" : "pid 1 was not found";
    }), "");

    // A table that overrides only statInfo answers from it.
    test::ProcessTableOverlay overlay(table);
    // The child is alive all the while. Only the overlay hides it, so a processExists() that asked
    // the kernel directly would still say true.
    overlay.hide(child.pid());
    EXPECT_FALSE(overlay.processExists(child.pid()));
    overlay.show(child.pid());
    EXPECT_TRUE(overlay.processExists(child.pid()));
}

TEST_F(LinuxProcessTableTest, DeletedExecutableKeepsItsPath) {
    const std::string copy = home.at("copied-child");
    // Runs a copy, because its file is removed while the process lives and the real helper is
    // needed by other tests.
    std::filesystem::copy_file(test::testChildPath(), copy);
    ::chmod(copy.c_str(), 0755);
    auto child = ChildProcess::spawn(copy, {copy});
    ::unlink(copy.c_str());
    // For an unlinked program the kernel adds " (deleted)" to the link under /proc; the table must
    // return the path without it.
    EXPECT_EQ(table.executablePath(child.pid()), realPath(home.path()) + "/copied-child");
}

TEST_F(LinuxProcessTableTest, ArgumentBlockCarriesArgumentsAndEnvironment) {
    using namespace std::string_literals;
    auto child = ChildProcess::spawn(test::testChildPath(), {"child", "", "two"},
                                     test::SpawnOptions::withEnvironment({"ALPHA=1", "BETA=two words"}));
    const auto block = table.argumentBlock(child.pid(), 4096);
    ASSERT_TRUE(block);
    // The count is 3 because the empty second argument is an argument too. The environment must
    // follow directly on the last one.
    EXPECT_EQ(block->substr(0, 4), "\x03\0\0\0"s);
    EXPECT_NE(block->find("child\0\0two\0ALPHA=1\0BETA=two words\0"s), std::string::npos);

    // Longer than the reader takes: cut one byte past the limit.
    const auto small = table.argumentBlock(child.pid(), 16);
    // The extra byte tells a cut block from one that just fits: with a limit of 16, a size of 17
    // means there was more.
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), 17u);

    // A caller that read the executable's path already gives it.
    EXPECT_EQ(table.argumentBlock(child.pid(), 4096, "/given/path"),
              buildArgumentBlock("/given/path", "child\0\0two\0"s, "ALPHA=1\0BETA=two words\0"s));
}

TEST_F(LinuxProcessTableTest, ArgumentsAndEnvironmentLongerThanOneReadComeWhole) {
    // Each is read in parts: none may end at the first part.
    const std::string argument(100000, 'a');
    // The two come to about 190 KB, far below the limit of 524288 given to the reader. The
    // argument stays under the 128 KB that Linux allows for a single string.
    const std::string variable = "LONG=" + std::string(90000, 'e');
    auto child = ChildProcess::spawn(test::testChildPath(), {"child", argument},
                                     test::SpawnOptions::withEnvironment({variable, "LAST=1"}));
    const auto block = table.argumentBlock(child.pid(), 524288);
    ASSERT_TRUE(block);
    using namespace std::string_literals;
    // The searched text spans both areas from the NUL before the argument to the one after LAST=1,
    // so a part missing from either or a gap between them fails.
    EXPECT_NE(block->find("\0"s + argument + "\0"s + variable + "\0LAST=1\0"s), std::string::npos);
}

TEST_F(LinuxProcessTableTest, DescriptorsNameFilesAndSockets) {
    // The child opens each file once and connects to the listener. "gone" is unlinked only
    // afterwards, so its descriptor outlives its name.
    const std::string secret = home.writeFile(".ssh/id_ed25519");
    const std::string odd = home.writeFile("named (deleted)");
    const std::string gone = home.writeFile("gone");
    test::LocalListener listener(home.at("agent.sock"));
    auto child = ChildProcess::helper({"open:" + secret + ":1", "open:" + odd + ":1", "open:" + gone + ":1",
                                       "connect:" + listener.path()});
    ASSERT_TRUE(listener.acceptOne());
    ::unlink(gone.c_str());

    const auto entries = table.descriptors(child.pid(), 64);
    ASSERT_TRUE(entries);
    std::vector<std::string> files;
    // Points into entries, which stays unchanged to the end of the test.
    const DescriptorEntry* socket = nullptr;
    for (const auto& e : *entries) {
        if (e.kind == DescriptorKind::file) files.push_back(e.path);
        if (e.kind == DescriptorKind::socket) socket = &e;
    }
    const std::string base = realPath(home.path());
    EXPECT_NE(std::find(files.begin(), files.end(), base + "/.ssh/id_ed25519"), files.end());
    // A live file whose name really ends in " (deleted)" keeps it; an unlinked file loses it.
    EXPECT_NE(std::find(files.begin(), files.end(), base + "/named (deleted)"), files.end());
    EXPECT_NE(std::find(files.begin(), files.end(), base + "/gone"), files.end());
    ASSERT_NE(socket, nullptr);

    // The connecting end was never bound, so it has no path of its own. What it is connected to
    // shows only through its peer.
    const auto client = table.unixSocket(socket->socketInode);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->path.empty());
    ASSERT_NE(client->peerInode, 0u);
    const auto peer = table.unixSocket(client->peerInode);
    ASSERT_TRUE(peer);
    // The accepted socket carries the address of the listener it came from.
    EXPECT_EQ(peer->path, listener.path());

    struct stat st {};
    // For a socket, the inode number from fstat is the one the socket tables list, so the test can
    // look up its own listener.
    ASSERT_EQ(::fstat(listener.fd(), &st), 0);
    const auto own = table.unixSocket(st.st_ino);
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->listening);
    // A listener isn't connected to anyone; its connections are sockets of their own.
    EXPECT_EQ(own->peerInode, 0u);

    const auto listening = table.listeningUnixSockets();
    EXPECT_TRUE(std::any_of(listening.begin(), listening.end(),
                            [&](const ListeningUnixSocket& s) { return s.path == listener.path() && s.inode == st.st_ino; }));

    // Asking for a single descriptor must agree with the list: the same path for a file and
    // nothing for a socket.
    for (const auto& e : *entries) {
        if (e.kind == DescriptorKind::file) {
            EXPECT_EQ(table.descriptorPath(child.pid(), e.fd), e.path);
        } else if (e.kind == DescriptorKind::socket) {
            EXPECT_FALSE(table.descriptorPath(child.pid(), e.fd));
        }
    }
    EXPECT_FALSE(table.unixSocket(0));
}

TEST_F(LinuxProcessTableTest, DescriptorListStopsAtItsLimit) {
    const std::string file = home.writeFile("many");
    auto child = ChildProcess::helper({"open:" + file + ":40"});
    const auto entries = table.descriptors(child.pid(), 10);
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 10u);
    // The limited list must still be in descriptor order.
    EXPECT_TRUE(std::is_sorted(entries->begin(), entries->end(),
                               [](const DescriptorEntry& a, const DescriptorEntry& b) { return a.fd < b.fd; }));
    const auto count = table.openDescriptorCount(child.pid());
    ASSERT_TRUE(count);
    // At least 40, as the child holds other descriptors besides the file. The count isn't held to
    // the list's limit of 10.
    EXPECT_GE(*count, 40u);
}

TEST_F(LinuxProcessTableTest, ChildrenOfAProcess) {
    auto chain = ChildProcess::helper({"chain:1"});
    const auto children = table.childPIDs(chain.pid(), 64);
    // The helper starts one child and reports its pid. Only direct children count, and that child
    // has none.
    EXPECT_EQ(children, std::vector<pid_t>{chain.reportedPid()});
    EXPECT_TRUE(table.childPIDs(chain.reportedPid(), 64).empty());
}

TEST_F(LinuxProcessTableTest, ActivityCounterIsReadable) {
    auto child = ChildProcess::helper({});
    EXPECT_TRUE(table.activityCounter(child.pid()));
}

// Both kinds of probe read a count that stands still while the process sleeps, and stop reading
// once their process is gone, whatever is at the pid by then; the system-call one reads the
// table's own count.
TEST_F(LinuxProcessTableTest, ActivityProbeIsBoundToItsProcess) {
    for (const auto counted : {ProbedActivity::systemCalls, ProbedActivity::mainThreadRunTime}) {
        SCOPED_TRACE(static_cast<int>(counted));
        // Pid 0 gets no probe of either kind.
        EXPECT_EQ(table.openActivityProbe(0, counted), nullptr);
        auto child = ChildProcess::helper({});
        const auto probe = table.openActivityProbe(child.pid(), counted);
        ASSERT_NE(probe, nullptr);
        const auto counter = probe->read();
        ASSERT_TRUE(counter);
        // Only this kind has a counterpart in the table. The run time is another quantity and
        // can't be compared with it.
        if (counted == ProbedActivity::systemCalls) {
            EXPECT_EQ(counter, table.activityCounter(child.pid()));
        }
        EXPECT_EQ(probe->read(), counter);  // paused: nothing moves
        // The probe stays open over the end of its process and must then give nothing, not the
        // last value it read.
        child.kill();
        EXPECT_FALSE(probe->read());
    }
}

// The processes started since a reading of the last pid handed out, as a listing would add
// them: a living child, neither one that has ended nor a thread (whose pid no listing shows).
TEST_F(LinuxProcessTableTest, TheProcessesHandedOutSinceAReadingLeaveOutEndedOnesAndThreads) {
    // Read before the children start, so that their pids come after it.
    const auto before = table.lastCreatedPID();
    if (!before) GTEST_SKIP() << "/proc is not of this process's PID namespace";
    auto living = ChildProcess::helper({});
    // Killed before the second reading: its pid lies in the range but no longer names a process.
    auto ended = ChildProcess::helper({});
    const pid_t endedPID = ended.pid();
    ended.kill();
    std::atomic<pid_t> threadID{0};
    // Keeps the thread alive until the query is over. A thread that had already ended would be
    // missing from the result for the wrong reason.
    std::atomic<bool> done{false};
    std::thread thread([&] {
        threadID = ::gettid();
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (threadID == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto after = table.lastCreatedPID();
    // The machine's other processes take pids meanwhile: no limit here.
    const auto found = table.processesHandedOutBetween(*before, after.value_or(0), 1 << 20);
    done = true;
    thread.join();
    // Checked only after the join: a fatal failure returns from the test, and destroying a thread
    // that is still joinable would end the whole program.
    ASSERT_TRUE(found);
    auto has = [&](pid_t pid) { return std::find(found->begin(), found->end(), pid) != found->end(); };
    EXPECT_TRUE(has(living.pid()));
    EXPECT_FALSE(has(endedPID));
    EXPECT_FALSE(has(threadID));
    // More pids between than asked for, or a count that wrapped: the caller lists.
    EXPECT_FALSE(table.processesHandedOutBetween(*before, *before + 65, 64));
    EXPECT_FALSE(table.processesHandedOutBetween(*after, *before, 1 << 20));
}

// With 100 ticks a second the input is 750 ticks, which splits into 7 s and 500000 microseconds.
TEST(StartTimeTest, SplitsTicks) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    EXPECT_EQ(splitStartTime(static_cast<uint64_t>(hz) * 7 + static_cast<uint64_t>(hz) / 2),
              (ProcessStartTime{7, 500000}));
}

}  // namespace
}  // namespace qb
