// Needs root: a real fanotify permission group, marks only inside a temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/EndpointSecurityBridge.h"
#include "platform/FileEventWatcher.h"
#include "platform/Pidfd.h"
#include "support/ChildProcess.h"
#include "support/Gate.h"
#include "support/TempHome.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::Gate;
using test::SpawnOptions;
using test::TempHome;
using Event = EndpointSecurityBridge::AuthOpenEvent;
using Status = EndpointSecurityStatus;

// The errno of a child's open of the path; 0 when it opened.
int childOpen(const std::string& path) {
    auto child = ChildProcess::helper({"probe:" + path}, SpawnOptions::notWaiting());
    const auto status = child.wait(5000);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

bool readsInThisProcess(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char c;
    const bool read = ::read(fd, &c, 1) == 1;
    ::close(fd);
    return read;
}

// What the handler was asked, with the start time /proc gave while the opener waited.
struct Asked {
    Event event;
    uint64_t liveStartTime = 0;
};

class KernelAuthorizationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    }

    EndpointSecurityBridge::AuthOpenHandler recorder() {
        return [this](const Event& event) {
            const auto info = ProcessTable::system().statInfo(event.pid);
            std::lock_guard guard(lock);
            asked.push_back({event, info ? info->startTime : 0});
            return answer.load();
        };
    }
    std::vector<std::string> askedPaths() {
        std::lock_guard guard(lock);
        std::vector<std::string> paths;
        for (const auto& a : asked) paths.push_back(a.event.path);
        return paths;
    }

    TempHome home;
    std::mutex lock;
    std::vector<Asked> asked;
    std::atomic<bool> answer{true};
    EndpointSecurityBridge bridge;  // last: stopped before what its handler uses goes
};

TEST_F(KernelAuthorizationTest, HandlerAnswerDecidesAChildsOpen) {
    const std::string key = home.writeFile("vault/id_ed25519");
    ASSERT_EQ(bridge.start({key}, recorder()), Status::activeKernelAuth());
    EXPECT_EQ(bridge.status(), Status::activeKernelAuth());

    answer = false;
    EXPECT_EQ(childOpen(key), EPERM);
    answer = true;
    EXPECT_EQ(childOpen(key), 0);

    std::lock_guard guard(lock);
    ASSERT_EQ(asked.size(), 2u);
    for (const auto& a : asked) {
        EXPECT_EQ(a.event.path, std::filesystem::canonical(key).string());
        EXPECT_NE(a.event.pid, ::getpid());
        ASSERT_TRUE(a.event.opener);
        EXPECT_EQ(a.event.opener->pid, a.event.pid);
        EXPECT_GE(a.event.opener->pidfdValue(), 0);
        EXPECT_NE(a.event.opener->startTime, 0u);
        EXPECT_EQ(a.event.opener->startTime, a.liveStartTime);
    }
    EXPECT_NE(asked[0].event.pid, asked[1].event.pid);
}

TEST_F(KernelAuthorizationTest, EveryOpenOfABurstGetsItsOwnAnswer) {
    const std::string key = home.writeFile("vault/key");
    // Odd pids are refused: an answer given to the wrong waiting open shows up as a wrong errno.
    ASSERT_EQ(bridge.start({key}, [](const Event& event) { return event.pid % 2 == 0; }), Status::activeKernelAuth());
    std::vector<ChildProcess> children;
    for (int i = 0; i < 24; ++i) children.push_back(ChildProcess::helper({"probe:" + key}, SpawnOptions::notWaiting()));
    for (auto& child : children) {
        const auto status = child.wait(5000);
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), child.pid() % 2 == 0 ? 0 : EPERM) << child.pid();
    }
}

TEST_F(KernelAuthorizationTest, OnlyOpensUnderTheMarksAreAsked) {
    const std::string top = home.writeFile("vault/top");
    const std::string deep = home.writeFile("vault/a/b/c/key");
    const std::string key = home.writeFile("keys/id_rsa");
    const std::string pub = home.writeFile("keys/id_rsa.pub");
    const std::string other = home.writeFile("other/file");
    const std::string sibling = home.writeFile("vaultx/file");
    const std::string link = home.at("elsewhere/copy");
    home.makeFolder("elsewhere");
    ASSERT_EQ(::link(key.c_str(), link.c_str()), 0);
    // A vault given through a link is marked where it lies; a link inside a tree is not followed.
    const std::string real = home.writeFile("real/key");
    ASSERT_EQ(::symlink(home.at("real").c_str(), home.at("linked").c_str()), 0);
    ASSERT_EQ(::symlink(home.at("other").c_str(), home.at("vault/out").c_str()), 0);
    ASSERT_EQ(bridge.start({home.at("vault"), key, home.at("linked"), home.at("missing")}, recorder()),
              Status::activeKernelAuth());

    struct Case {
        std::string opened;
        std::string asked;  // the path the handler sees; empty when not asked
    };
    // A hard link is the marked inode under another name: asked, with the name it was opened by.
    const Case cases[] = {
        {top, top},      {deep, deep},   {key, key},   {link, link},   {home.at("linked/key"), real},
        {other, ""},     {sibling, ""},  {pub, ""},    {home.at("vault/out/file"), ""},
    };
    for (const auto& c : cases) {
        const size_t before = askedPaths().size();
        EXPECT_EQ(childOpen(c.opened), 0) << c.opened;
        const auto paths = askedPaths();
        if (!c.asked.empty()) {
            ASSERT_EQ(paths.size(), before + 1) << c.opened;
            EXPECT_EQ(paths.back(), std::filesystem::canonical(c.asked).string());
        } else {
            EXPECT_EQ(paths.size(), before) << c.opened;
        }
    }
}

TEST_F(KernelAuthorizationTest, OurOwnOpensPassFromAnyThread) {
    const std::string key = home.writeFile("vault/key");
    answer = false;
    ASSERT_EQ(bridge.start({home.at("vault")}, recorder()), Status::activeKernelAuth());

    EXPECT_TRUE(readsInThisProcess(key));
    bool fromThread = false;
    std::thread([&] { fromThread = readsInThisProcess(key); }).join();
    EXPECT_TRUE(fromThread);
    EXPECT_TRUE(askedPaths().empty());
    EXPECT_EQ(childOpen(key), EPERM);  // the marks were there all along
}

// Nothing vouches for a process never judged: at the budget its open is refused, even though
// the judgement still under way would allow it.
TEST_F(KernelAuthorizationTest, OverrunningHandlerRefusesTheOpenAndTheNextOneIsAsked) {
    const std::string key = home.writeFile("vault/key");
    Gate gate;
    std::atomic<int> calls{0};
    EndpointSecurityBridge shortBudget(100ms);
    ASSERT_EQ(shortBudget.start({key},
                                [&](const Event&) {
                                    if (calls++ == 0) gate.waitOpen();
                                    return true;
                                }),
              Status::activeKernelAuth());

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(childOpen(key), EPERM);
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, 90ms);
    EXPECT_LT(waited, 900ms);

    gate.open();
    EXPECT_EQ(childOpen(key), 0);
    EXPECT_EQ(calls.load(), 2);
    const auto counters = shortBudget.counters();
    EXPECT_EQ(counters.refusedByBudget, 1u);
    EXPECT_EQ(counters.allowedByBudget, 0u);
}

// Idle workers take the group's events themselves; with every worker held in a judgement the
// reader reads them again: our own opens still pass at once, and another's open meets the budget.
TEST_F(KernelAuthorizationTest, WithEveryWorkerJudgingOpensAreStillReadAndAnswered) {
    const std::string key = home.writeFile("vault/key");
    Gate gate;
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false};
    EndpointSecurityBridge oneWorker(EndpointSecurityBridge::Options{.answerBudget = 200ms,
                                                                     .table = nullptr,
                                                                     .openGroup = {},
                                                                     .workers = 1,
                                                                     .allowReuse = EndpointSecurityBridge::kAllowReuse,
                                                                     .denyReuse = EndpointSecurityBridge::kDenyReuse,
                                                                     .execSpacing = EndpointSecurityBridge::kExecSpacing});
    ASSERT_EQ(oneWorker.start({key},
                              [&](const Event&) {
                                  if (calls++ == 0) {
                                      entered = true;
                                      gate.waitOpen();
                                  }
                                  return true;
                              }),
              Status::activeKernelAuth());

    auto held = ChildProcess::helper({"probe:" + key}, SpawnOptions::notWaiting());
    for (int i = 0; i < 200 && !entered; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(entered);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(readsInThisProcess(key));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 150ms);
    EXPECT_EQ(childOpen(key), EPERM);  // nothing vouches for it at the budget
    const auto heldStatus = held.wait(5000);
    ASSERT_TRUE(heldStatus && WIFEXITED(*heldStatus));
    EXPECT_EQ(WEXITSTATUS(*heldStatus), EPERM);  // nor for the open held in the judgement

    gate.open();
    EXPECT_EQ(childOpen(key), 0);
    EXPECT_EQ(oneWorker.counters().refusedByBudget, 2u);
}

TEST_F(KernelAuthorizationTest, StopAnswersWaitingOpensBeforeTheHandlerReturns) {
    const std::string key = home.writeFile("vault/key");
    Gate gate;
    std::atomic<bool> entered{false};
    EndpointSecurityBridge bridge;
    ASSERT_EQ(bridge.start({key},
                           [&](const Event&) {
                               entered = true;
                               gate.waitOpen();
                               return false;
                           }),
              Status::activeKernelAuth());

    auto child = ChildProcess::helper({"probe:" + key}, SpawnOptions::notWaiting());
    for (int i = 0; i < 200 && !entered; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(entered);

    std::thread stopper([&] { bridge.stop(); });
    const auto status = child.wait(500);  // well inside the 1 s budget
    gate.open();
    stopper.join();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(bridge.status(), Status::disabled());
}

TEST_F(KernelAuthorizationTest, StartTwiceKeepsOneClientAndStopRemovesTheMarks) {
    const std::string key = home.writeFile("vault/key");
    ASSERT_EQ(bridge.start({key}, recorder()), Status::activeKernelAuth());
    bool secondAsked = false;
    EXPECT_EQ(bridge.start({key}, [&](const Event&) { return secondAsked = true; }), Status::activeKernelAuth());
    answer = false;
    EXPECT_EQ(childOpen(key), EPERM);
    EXPECT_FALSE(secondAsked);

    bridge.stop();
    EXPECT_EQ(bridge.status(), Status::disabled());
    EXPECT_EQ(childOpen(key), 0);
    EXPECT_EQ(askedPaths().size(), 1u);

    ASSERT_EQ(bridge.start({key}, recorder()), Status::activeKernelAuth());
    EXPECT_EQ(childOpen(key), EPERM);
    EXPECT_EQ(askedPaths().size(), 2u);
}

TEST_F(KernelAuthorizationTest, MarksMoveWithTheVaultList) {
    const std::string first = home.writeFile("first/key");
    const std::string second = home.writeFile("second/key");
    const std::string nested = home.writeFile("second/sub/key");
    ASSERT_EQ(bridge.start({home.at("first")}, recorder()), Status::activeKernelAuth());
    answer = false;
    EXPECT_EQ(childOpen(first), EPERM);
    EXPECT_EQ(childOpen(second), 0);

    EXPECT_TRUE(bridge.updateMarkedPaths({home.at("second")}));
    EXPECT_EQ(childOpen(first), 0);
    EXPECT_EQ(childOpen(second), EPERM);
    EXPECT_EQ(childOpen(nested), EPERM);
    const auto real = [](const std::string& path) { return std::filesystem::canonical(path).string(); };
    EXPECT_EQ(askedPaths(), (std::vector<std::string>{real(first), real(second), real(nested)}));
}

TEST_F(KernelAuthorizationTest, AFileMadeInAVaultFolderAfterTheStartIsMarkedItself) {
    home.writeFile("vault/key");
    answer = false;
    ASSERT_EQ(bridge.start({home.at("vault")}, recorder()), Status::activeKernelAuth());
    const size_t marks = bridge.markCount();
    const std::string later = home.writeFile("vault/later");  // our own open: answered at once
    EXPECT_EQ(childOpen(later), EPERM);
    EXPECT_EQ(bridge.markCount(), marks + 1);
    // Marked itself: a hard link made elsewhere afterwards is still asked as the vault's file.
    const std::string link = home.at("elsewhere/link");
    home.makeFolder("elsewhere");
    ASSERT_EQ(::link(later.c_str(), link.c_str()), 0);
    EXPECT_EQ(childOpen(link), EPERM);
    // A folder made since has no mark until the marks are placed again over the same list.
    const std::string deep = home.writeFile("vault/new/deeper/key");
    EXPECT_EQ(childOpen(deep), 0);
    EXPECT_TRUE(bridge.updateMarkedPaths({home.at("vault")}));
    EXPECT_EQ(childOpen(deep), EPERM);
    std::lock_guard guard(lock);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[1].event.path, std::filesystem::canonical(link).string());
    EXPECT_EQ(asked[1].event.markedPath, home.at("vault/later"));
    EXPECT_EQ(asked[2].event.markedPath, deep);
}

// An allowed process that starts another program: the new program's first open, made at once,
// is judged on its own and not answered from the decision taken for the program before.
TEST_F(KernelAuthorizationTest, AProgramStartedByAnAllowedProcessIsJudgedOnItsOwn) {
    const std::string key = home.writeFile("vault/key");
    struct stat shell {};
    ASSERT_EQ(::stat("/usr/bin/bash", &shell), 0);
    ASSERT_EQ(bridge.start({home.at("vault")},
                           [&](const Event& event) {
                               std::lock_guard guard(lock);
                               asked.push_back({event, 0});
                               return event.process && event.process->executableInode == shell.st_ino &&
                                      event.process->executableDevice == shell.st_dev;
                           }),
              Status::activeKernelAuth());
    auto child = ChildProcess::spawn(
        "/usr/bin/bash", {"bash", "-c", "exec 3<\"$0\" && exec \"$1\" \"probe:$0\"", key, test::testChildPath()},
        SpawnOptions::notWaiting());
    const auto status = child.wait(10000);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), EPERM) << "1: bash could not open the key; 0: the new program read it";
    std::lock_guard guard(lock);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].event.pid, asked[0].event.pid);
    ASSERT_TRUE(asked[1].event.process);
    EXPECT_NE(asked[1].event.process->executableInode, shell.st_ino);
}

// How many opens a storm child got through (its exit code), -1 when it did not end.
int stormOpens(ChildProcess& child) {
    const auto status = child.wait(60000);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST_F(KernelAuthorizationTest, AnOwnerStormIsDecidedOncePerProcess) {
    const std::string key = home.writeFile("vault/key");
    ASSERT_EQ(bridge.start({home.at("vault")},
                           [](const Event&) {
                               std::this_thread::sleep_for(1ms);  // a judgement's cost
                               return true;
                           }),
              Status::activeKernelAuth());
    constexpr int kProcesses = 20, kOpens = 200;
    std::vector<ChildProcess> storm;
    for (int i = 0; i < kProcesses; ++i)
        storm.push_back(ChildProcess::helper({"storm:" + key + ":" + std::to_string(kOpens)}, SpawnOptions::notWaiting()));
    for (auto& child : storm) EXPECT_EQ(stormOpens(child), kOpens);
    const auto counters = bridge.counters();
    EXPECT_EQ(counters.events, uint64_t{kProcesses * kOpens});
    EXPECT_EQ(counters.answeredByBudget, 0u);
    EXPECT_EQ(counters.answeredByHandler + counters.answeredByReuse, counters.events);
    EXPECT_LT(counters.answeredByHandler, counters.events / 4) << "most opens reuse their process's decision";
}

TEST_F(KernelAuthorizationTest, ANonOwnerStormGetsNothingAndNeitherDoesAProbe) {
    const std::string key = home.writeFile("vault/key");
    ASSERT_EQ(bridge.start({home.at("vault")},
                           [](const Event&) {
                               std::this_thread::sleep_for(1ms);
                               return false;
                           }),
              Status::activeKernelAuth());
    constexpr int kProcesses = 80, kOpens = 20;
    std::vector<ChildProcess> storm;
    std::vector<ChildProcess> probes;
    for (int i = 0; i < kProcesses; ++i) {
        storm.push_back(ChildProcess::helper({"storm:" + key + ":" + std::to_string(kOpens)}, SpawnOptions::notWaiting()));
        if (i % 20 == 10) probes.push_back(ChildProcess::helper({"probe:" + key}, SpawnOptions::notWaiting()));
    }
    for (auto& child : storm) EXPECT_EQ(stormOpens(child), 0);
    for (auto& probe : probes) EXPECT_EQ(stormOpens(probe), EPERM) << "the probe read the key";
    const auto counters = bridge.counters();
    EXPECT_EQ(counters.events, uint64_t{kProcesses * kOpens + probes.size()});
    EXPECT_EQ(counters.allowedByBudget, 0u);
}

// A vault file saved by rename is a new inode: marked from the watcher's event, it is the
// vault's for a hard link made elsewhere at once, long before the next walk of the marks. (How
// soon the mark comes is the gate bench's figure; here the link waits for the event's marking.)
TEST_F(KernelAuthorizationTest, AFileSavedIntoAVaultFolderByRenameIsMarkedFromItsEvent) {
    home.writeFile("vault/login.keyring", "old");
    home.makeFolder("elsewhere");
    answer = false;
    EndpointSecurityBridge bridge;
    ASSERT_EQ(bridge.start({home.at("vault")}, recorder()), Status::activeKernelAuth());
    std::atomic<int> marked{0};
    FileEventWatcher watcher([] {}, [&](const std::string& path) {
        if (bridge.markAppearedPath(path)) ++marked;
    });
    ASSERT_TRUE(watcher.add(home.at("vault")));
    int leaked = 0;
    for (int round = 0; round < 10; ++round) {
        const std::string fresh = home.writeFile("staging/new" + std::to_string(round), "new secret");
        const std::string link = home.at("elsewhere/k" + std::to_string(round));
        ASSERT_EQ(::rename(fresh.c_str(), home.at("vault/login.keyring").c_str()), 0);
        for (int i = 0; i < 2000 && marked.load() <= round; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(::link(home.at("vault/login.keyring").c_str(), link.c_str()), 0);
        if (childOpen(link) == 0) ++leaked;
    }
    EXPECT_EQ(leaked, 0);
}

}  // namespace
}  // namespace qb
