/*
 * Tests the bridge that answers permission requests for file opens, along with its status values,
 * its error mapping and the scheduler beneath it. In the fixture tests, a test posts opens and
 * exec reports into the shared state of a fake group; the bridge's reader takes them from there,
 * workers call the test's handler, and the answers land back in the group, where the test waits
 * for them by total count and looks them up by tag. Gates hold a handler or observer still, so
 * that a deadline must decide or the reader must carry on alone. A test opens its gate before
 * stopping the bridge, and reads the collected reports after the stop.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "engine/EndpointSecurityBridge.h"
#include "engine/OpenScheduler.h"
#include "platform/DispatchQueue.h"
#include "platform/ProcessExecutable.h"
#include "support/ChildProcess.h"
#include "support/FakeOpenPermissionGroup.h"
#include "support/Gate.h"
#include "support/ProcessTableOverlay.h"
#include "support/TempHome.h"
#include "support/Unprivileged.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Status = EndpointSecurityStatus;
using Event = EndpointSecurityBridge::AuthOpenEvent;
using test::ChildProcess;
using test::FakeOpenPermissionGroup;
using test::Gate;
using Answer = EndpointSecurityBridge::BudgetAnswer;

// An error's message is carried into the title in either language, as the "ES code 9" row shows.
TEST(EndpointSecurityStatusTest, TitlesInBothLanguages) {
    struct Case {
        Status status;
        const char* english;
        const char* polish;
    };
    const Case cases[] = {
        {Status::activeKernelAuth(), "fanotify Kernel Open Authorization Active",
         "Autoryzacja otwarć w jądrze (fanotify) aktywna"},
        {Status::entitlementNotPresent(), "User-Space inotify + /proc Guard Active (Kernel Gate Needs Root)",
         "Ochrona inotify + /proc w przestrzeni użytkownika aktywna (bramka jądra wymaga roota)"},
        {Status::rootPrivilegesRequired(), "User-Space Guard Active (Run as Root for the Kernel Gate)",
         "Ochrona w przestrzeni użytkownika aktywna (bramka jądra wymaga roota)"},
        {Status::fullDiskAccessRequired(), "Root Needed for the Kernel Gate", "Bramka jądra wymaga uprawnień roota"},
        {Status::disabled(), "Paused", "Wstrzymano"},
        {Status::error("ES code 9"), "Fallback Guard Active (ES code 9)", "Aktywna ochrona zastępcza (ES code 9)"},
    };
    for (const auto& c : cases) {
        // Without a language argument the title is the English one.
        EXPECT_EQ(c.status.displayTitle(), c.english);
        EXPECT_EQ(c.status.localizedDisplayTitle(ResolvedLanguage::english), c.english);
        EXPECT_EQ(c.status.localizedDisplayTitle(ResolvedLanguage::polish), c.polish);
        // A status whose title says a guard is active still reports no kernel blocking unless its
        // kind is activeKernelAuth.
        EXPECT_EQ(c.status.isKernelBlockingActive(), c.status.kind == Status::Kind::activeKernelAuth) << c.english;
    }
}

// Equality takes in the message as well as the kind, so one failure replaced by another is seen as
// a different status.
TEST(EndpointSecurityStatusTest, ErrorsCompareByMessage) {
    EXPECT_EQ(Status::error("Subscribe failed"), Status::error("Subscribe failed"));
    EXPECT_NE(Status::error("Subscribe failed"), Status::error("Invalid argument"));
    EXPECT_NE(Status::error("Subscribe failed"), Status::disabled());
}

// A judged open waits for no deadline: the reader would otherwise wake at each one for nothing.
TEST(OpenSchedulerTest, AJudgedOpenNoLongerWaits) {
    // Declared before the scheduler, whose callback refers to it, so that it is destroyed after
    // the scheduler.
    std::atomic<int> judged{0};
    OpenScheduler scheduler(1, 0, [](OpenScheduler::Open&) {}, [&](OpenScheduler::Open&) { ++judged; });
    const auto now = OpenScheduler::SteadyClock::now();
    OpenScheduler::Open open;
    open.id = 1;
    open.pid = 42;
    open.receivedAt = now;
    // Ten seconds is beyond the roughly five that the loop below polls, so the open should leave
    // the waiting list because it was judged and not because its time ran out.
    open.deadline = now + 10s;
    scheduler.add(std::move(open));
    // Both conditions are polled. The callback raises the count while it is still running, so a
    // count of 1 alone doesn't show that the scheduler has finished with the open.
    for (int i = 0; i < 500 && (judged.load() == 0 || scheduler.waiting() > 0); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(judged.load(), 1);
    EXPECT_EQ(scheduler.waiting(), 0u);
    EXPECT_FALSE(scheduler.nextDeadline());
}

// EPERM is split by the effective user: user 1000 is told that root is required, while for root
// the same error must mean something else and maps to entitlementNotPresent. Numbers with no text
// of their own keep the number in the message, as ENOMEM and 9 do.
TEST(EndpointSecurityBridgeTest, GroupCreationErrorsMapToStatuses) {
    struct Case {
        int errorNumber;
        uid_t euid;
        Status expected;
    };
    const Case cases[] = {
        {EPERM, 1000, Status::rootPrivilegesRequired()},
        {EPERM, 0, Status::entitlementNotPresent()},
        {EINVAL, 1000, Status::error("Invalid argument")},
        {EMFILE, 0, Status::error("Too many ES clients")},
        {ENOMEM, 0, Status::error("ES code " + std::to_string(ENOMEM))},
        {9, 1000, Status::error("ES code 9")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EndpointSecurityBridge::statusForClientError(c.errorNumber, c.euid), c.expected) << c.errorNumber;
}

TEST(EndpointSecurityBridgeTest, OrdinaryUserIsRefusedAndCanRetry) {
    EXPECT_EQ(EndpointSecurityBridge().status(), Status::disabled());
    test::TempHome home;
    const std::string file = home.writeFile("vault/key");
    // The closure returns its first mismatch as text and the comparison outside prints it, so a
    // failure says which step went wrong.
    EXPECT_EQ(testing::runUnprivileged([&]() -> std::string {
                  EndpointSecurityBridge bridge;
                  bool asked = false;
                  // The assignment is also the return value: a handler that is called allows the
                  // open and leaves a trace for the last check.
                  const auto handler = [&](const EndpointSecurityBridge::AuthOpenEvent&) { return asked = true; };
                  // The second attempt shows that a refused start leaves nothing behind that would
                  // change the result of starting again.
                  for (int attempt = 0; attempt < 2; ++attempt) {
                      const auto status = bridge.start({file}, handler);
                      if (status != Status::rootPrivilegesRequired()) return "start gave " + status.displayTitle();
                      if (bridge.status() != status) return "status not stored";
                  }
                  if (bridge.updateMarkedPaths({file})) return "marks moved without a client";
                  bridge.stop();
                  if (bridge.status() != Status::disabled()) return "stop left " + bridge.status().displayTitle();
                  return asked ? "handler called" : "";
              }),
              "");
}

// The bridge's logic over a fed group: real files and real children, no root needed.
class BridgeOverFakeGroupTest : public ::testing::Test {
protected:
    // Takes as parameters the two timings the tests vary most; worker count and reuse periods keep
    // the bridge's own constants unless a test overwrites them in the result. Tests that use a
    // fresh group in each round replace it before calling this.
    EndpointSecurityBridge::Options options(std::chrono::milliseconds budget = 5000ms,
                                            std::chrono::milliseconds execSpacing = EndpointSecurityBridge::kExecSpacing) {
        return {.answerBudget = budget,
                .table = nullptr,
                .openGroup = FakeOpenPermissionGroup::opener(group),
                .workers = EndpointSecurityBridge::kWorkers,
                .allowReuse = EndpointSecurityBridge::kAllowReuse,
                .denyReuse = EndpointSecurityBridge::kDenyReuse,
                .execSpacing = execSpacing};
    }
    // Records each event; answers by the function.
    EndpointSecurityBridge::AuthOpenHandler recorder(std::function<bool(const Event&)> decide) {
        // The event is stored under the lock, but the decision runs outside it. A decision may
        // sleep or wait, and holding the lock meanwhile would block askedCount() and other
        // workers' recordings.
        return [this, decide = std::move(decide)](const Event& event) {
            {
                std::lock_guard guard(lock);
                asked.push_back(event);
            }
            return decide(event);
        };
    }
    size_t askedCount() {
        std::lock_guard guard(lock);
        return asked.size();
    }

    test::TempHome home;
    // Shared between the test and the bridge's fake group: the test posts events and reads answers
    // and marks through the same state that the bridge works on.
    std::shared_ptr<FakeOpenPermissionGroup::State> group = std::make_shared<FakeOpenPermissionGroup::State>();
    // Real processes, because the bridge looks up an opener's start time and executable by its
    // pid, and a made-up pid would have neither.
    ChildProcess a = ChildProcess::helper({});
    ChildProcess b = ChildProcess::helper({});
    // Guards asked, which workers append to while the test body may be reading it.
    std::mutex lock;
    std::vector<Event> asked;
};

TEST_F(BridgeOverFakeGroupTest, ARepeatedOpenIsAnsweredFromTheDecisionUntilThePolicyChanges) {
    const std::string key = home.writeFile("vault/key");
    EndpointSecurityBridge bridge(options());
    // The handler refuses a and allows b, so the two sets of answers also show that a's decision
    // isn't applied to another process.
    ASSERT_EQ(bridge.start({home.at("vault")}, recorder([&](const Event& e) { return e.pid != a.pid(); })),
              Status::activeKernelAuth());
    for (int tag = 1; tag <= 3; ++tag) {
        group->postOpen(key, a.pid(), tag);
        // Each open is answered before the next is posted. Posted together, the later ones could
        // reach a worker before there was a decision to reuse.
        ASSERT_TRUE(group->waitForAnswers(tag));
    }
    group->postOpen(key, b.pid(), 4);
    ASSERT_TRUE(group->waitForAnswers(4));
    EXPECT_EQ(askedCount(), 2u) << "a's second and third opens reuse its decision";
    for (int tag = 1; tag <= 3; ++tag) EXPECT_EQ(group->answerFor(tag), false) << tag;
    EXPECT_EQ(group->answerFor(4), true);

    bridge.invalidateDecisions();
    // Set before the open is posted, so that the reply to tag 5 is the one that fails. The fake
    // still records the answer, which is why the wait below succeeds.
    group->replyError = EIO;
    group->postOpen(key, a.pid(), 5);
    ASSERT_TRUE(group->waitForAnswers(5));
    EXPECT_EQ(askedCount(), 3u) << "a new rule ends the old decision";
    // The answer can be seen in the group before the bridge has counted the failed reply, so the
    // counter is polled instead of read once.
    for (int i = 0; i < 500 && bridge.counters().replyErrors == 0; ++i) std::this_thread::sleep_for(10ms);
    // The ways of answering add up to the events: the handler answered tags 1, 4 and 5, reuse
    // answered tags 2 and 3, and the budget answered none, giving 3 + 2 + 0 = 5. The failed reply
    // still counts as answered by the handler.
    EXPECT_EQ(bridge.counters(), (EndpointSecurityBridge::Counters{.events = 5,
                                                                   .answeredByHandler = 3,
                                                                   .answeredByReuse = 2,
                                                                   .answeredByBudget = 0,
                                                                   .allowedByBudget = 0,
                                                                   .refusedByBudget = 0,
                                                                   .replyErrors = 1,
                                                                   .readErrors = 0}));
    std::lock_guard guard(lock);
    ASSERT_TRUE(asked.front().opener && asked.front().process);
    EXPECT_EQ(asked.front().opener->pid, a.pid());
    EXPECT_NE(asked.front().opener->startTime, 0u);
    EXPECT_EQ(asked.front().markedPath, key);
    EXPECT_EQ(asked.front().markedRoot, home.at("vault"));
    // The first two recorded events are a's and b's. They run the same helper program, yet their
    // process keys must differ.
    EXPECT_NE(asked[0].process, asked[1].process);
}

// The first open gets a decision from the handler; the second is held at the gate past its 150 ms,
// so the reader has to answer from what it remembers. Running with both decisions shows that the
// remembered answer is carried over, not a fixed default.
TEST_F(BridgeOverFakeGroupTest, AtTheBudgetTheProcesssLastDecisionAnswers) {
    const std::string key = home.writeFile("vault/key");
    for (const bool last : {false, true}) {
        SCOPED_TRACE(last);
        group = std::make_shared<FakeOpenPermissionGroup::State>();
        auto opts = options(150ms);
        opts.allowReuse = opts.denyReuse = 0ms;  // every open goes to the handler
        EndpointSecurityBridge bridge(opts);
        Gate gate;
        std::atomic<int> calls{0};
        std::mutex reportLock;
        std::vector<Answer> reports;
        ASSERT_EQ(bridge.start({key},
                               [&](const Event&) {
                                   // The old value is tested: the first call sees 0 and returns at
                                   // once, the second sees 1 and waits.
                                   if (calls++ > 0) gate.waitOpen();
                                   return last;
                               },
                               [&](const Event&, Answer answer) {
                                   std::lock_guard guard(reportLock);
                                   reports.push_back(answer);
                               }),
                  Status::activeKernelAuth());
        group->postOpen(key, a.pid(), 1);
        ASSERT_TRUE(group->waitForAnswers(1));
        group->postOpen(key, a.pid(), 2);  // its handler overruns the budget
        ASSERT_TRUE(group->waitForAnswers(2));
        // Opened after the second answer has arrived, to let the held worker finish. Its late
        // judgement must not be counted as a further answer by budget.
        gate.open();
        EXPECT_EQ(group->answerFor(2), last) << "answered as its last open was";
        const auto counters = bridge.counters();
        EXPECT_EQ(counters.answeredByBudget, 1u);
        EXPECT_EQ(counters.allowedByBudget, last ? 1u : 0u);
        EXPECT_EQ(counters.refusedByBudget, last ? 0u : 1u);
        // Stopping first lets the report be delivered before the list is read.
        bridge.stop();
        std::lock_guard guard(reportLock);
        EXPECT_EQ(reports, std::vector<Answer>{last ? Answer::allowedByLastDecision : Answer::refused});
    }
}

// At the budget nothing vouches for a process never judged: refused, and reported once per
// process and vault; a process whose executable was judged the vault's owner is let through.
TEST_F(BridgeOverFakeGroupTest, AtTheBudgetOnlyAKnownOwnersExecutablePassesUnjudged) {
    const std::string key = home.writeFile("vault/key");
    const std::string other = home.writeFile("other/key");
    ChildProcess c = ChildProcess::helper({});  // a's executable, another process
    auto d = ChildProcess::spawn("/usr/bin/sleep", {"sleep", "60"}, test::SpawnOptions::notWaiting());  // another executable
    auto opts = options(500ms);  // room to identify each opener first on a loaded machine
    opts.allowReuse = 0ms;
    EndpointSecurityBridge bridge(opts);
    Gate gate;
    std::mutex reportLock;
    std::vector<std::pair<Event, Answer>> reports;
    ASSERT_EQ(bridge.start({home.at("vault"), other},
                           [&](const Event& e) -> EndpointSecurityBridge::Judgement {
                               // The second value marks a as the vault's owner, which is what
                               // later lets c through. The other opens wait at the gate, so their
                               // answers have to come from the budget.
                               if (e.pid == a.pid() && e.markedRoot == home.at("vault")) return {true, true};
                               gate.waitOpen();
                               return {false};
                           },
                           [&](const Event& event, Answer answer) {
                               std::lock_guard guard(reportLock);
                               reports.emplace_back(event, answer);
                           }),
              Status::activeKernelAuth());
    group->postOpen(key, a.pid(), 1);  // judged: the vault's owner
    // The owner's judgement must be in place before c's open runs into its deadline; otherwise
    // nothing would be known about their common executable.
    ASSERT_TRUE(group->waitForAnswers(1));
    group->postOpen(key, d.pid(), 2);
    group->postOpen(key, d.pid(), 3);
    group->postOpen(other, d.pid(), 4);
    group->postOpen(key, c.pid(), 5);    // another process of the owner's executable
    group->postOpen(other, c.pid(), 6);  // ...but not of that vault
    ASSERT_TRUE(group->waitForAnswers(6));
    gate.open();
    EXPECT_EQ(group->answerFor(1), true);
    for (int tag : {2, 3, 4, 6}) EXPECT_EQ(group->answerFor(tag), false) << tag;
    EXPECT_EQ(group->answerFor(5), true);
    bridge.stop();  // the report queue has run by now
    const auto counters = bridge.counters();
    // Tags 2, 3, 4 and 6 are refused and tag 5 is allowed, five answers in all. Tags 2 and 3 share
    // a process and a vault and so make one report, which leaves four reports.
    EXPECT_EQ(counters.refusedByBudget, 4u);
    EXPECT_EQ(counters.allowedByBudget, 1u);
    std::lock_guard guard(reportLock);
    ASSERT_EQ(reports.size(), 4u) << "d's two opens of the vault are one report";
    // Keyed by process and vault, since reports may be compared regardless of order. Duplicate
    // keys would overwrite one another here, hence the check on the list's size first.
    std::map<std::pair<pid_t, std::string>, Answer> byOpener;
    for (const auto& [event, answer] : reports) {
        byOpener[{event.pid, event.markedRoot}] = answer;
        ASSERT_TRUE(event.opener) << "identified before its deadline";
        EXPECT_NE(event.opener->startTime, 0u);
        ASSERT_TRUE(event.identified);
        EXPECT_FALSE(event.identified->executablePath.empty());
        EXPECT_EQ(event.path, event.markedPath);
    }
    EXPECT_EQ(byOpener, (std::map<std::pair<pid_t, std::string>, Answer>{
                            {{d.pid(), home.at("vault")}, Answer::refused},
                            {{d.pid(), other}, Answer::refused},
                            {{c.pid(), home.at("vault")}, Answer::allowedAsOwner},
                            {{c.pid(), other}, Answer::refused}}));
}

// A worker still reading an open's descriptor when the reader answers it at the deadline keeps
// that descriptor: its number is not the next event's, and the worker marks the right file.
TEST_F(BridgeOverFakeGroupTest, AnOpenAnsweredAtTheDeadlineKeepsItsDescriptorForTheWorkerReadingIt) {
    // The folder exists before the start and is marked then. The file inside is made afterwards,
    // so it has no mark of its own until a worker sets one through the descriptor of its open.
    home.makeFolder("vault");
    const std::string outside = home.writeFile("other/file");
    test::ProcessTableOverlay table;
    Gate identified;
    // Holds the worker in the middle of identifying a, while it still needs the descriptor of a's
    // open.
    table.onStatRead([&](pid_t pid) {
        if (pid == a.pid()) identified.waitOpen();
    });
    auto opts = options(100ms);
    // The bridge keeps using the table through this pointer, so the table is declared before the
    // bridge and outlives it.
    opts.table = &table;
    // With the single worker held on a's open, b's open below has to be answered without it.
    opts.workers = 1;
    EndpointSecurityBridge bridge(opts);
    ASSERT_EQ(bridge.start({home.at("vault")}, recorder([](const Event&) { return false; })), Status::activeKernelAuth());
    const std::string later = home.writeFile("vault/later");  // marked by its folder's events
    group->postOpen(later, a.pid(), 1);  // its worker waits while identifying a
    ASSERT_TRUE(group->waitForAnswers(1));
    EXPECT_EQ(group->answerFor(1), false) << "refused at the deadline";
    // Had the first open's descriptor been closed with its answer, this file could have been
    // opened under the same number, and the held worker would then go on to mark it in place of
    // the right one.
    group->postOpen(outside, b.pid(), 2);
    ASSERT_TRUE(group->waitForAnswers(2));
    identified.open();
    // The stop comes before the checks so that the released worker is done with its marking.
    bridge.stop();
    EXPECT_TRUE(group->isMarked(later));
    EXPECT_FALSE(group->isMarked(outside)) << "the worker read the next event's descriptor";
    std::lock_guard guard(lock);
    for (const auto& event : asked) EXPECT_NE(event.pid, a.pid()) << "a's open was answered before it was judged";
}

// A failing read is counted and the reader waits longer after each, answering what comes
// once reads work again.
TEST_F(BridgeOverFakeGroupTest, FailedReadsAreCountedAndTheReaderBacksOff) {
    const std::string key = home.writeFile("vault/key");
    EndpointSecurityBridge bridge(options());
    ASSERT_EQ(bridge.start({home.at("vault")}, [](const Event&) { return true; }), Status::activeKernelAuth());
    const auto began = std::chrono::steady_clock::now();
    size_t waitsBefore = 0;
    {
        // The wait count is read and the errors are put in under one hold of the group's lock, so
        // no wait of the reader falls between the two.
        std::unique_lock guard(group->lock);
        waitsBefore = group->waits;
        group->readErrors.assign(6, EMFILE);
        group->changed.notify_all();
        // The wait releases the lock while it sleeps, which lets the reader take the errors one by
        // one.
        ASSERT_TRUE(group->changed.wait_for(guard, 10s, [&] { return group->readErrors.empty(); }));
    }
    group->postOpen(key, a.pid(), 1);
    ASSERT_TRUE(group->waitForAnswers(1));
    const auto waited = std::chrono::steady_clock::now() - began;
    // The bound adds up the first five waits, 155 ms, and leaves out the one after the sixth
    // failure. The clock was started before the errors were put in, so the measured time can't
    // come out too short.
    EXPECT_GE(waited, 5ms + 10ms + 20ms + 40ms + 80ms) << "one wait longer than the last after each failure";
    EXPECT_EQ(group->answerFor(1), true);
    EXPECT_EQ(bridge.counters().readErrors, 6u);
    std::lock_guard guard(group->lock);
    // Six failures and one open leave room for little more than a wait each; a reader that retried
    // without pausing would go far beyond eight.
    EXPECT_LE(group->waits - waitsBefore, 8u) << "no spinning";
}


// An opener gone before its report runs is still reported, by what was read of it early.
TEST_F(BridgeOverFakeGroupTest, AnOpenerThatExitedIsStillReportedAtTheDeadline) {
    const std::string key = home.writeFile("vault/key");
    auto gone = ChildProcess::helper({});
    const pid_t pid = gone.pid();
    // Read while the child is alive, because the link under /proc can't be resolved once the
    // process is gone.
    const std::string program = executableLinkOf(pid).value_or("");
    EndpointSecurityBridge bridge(options(100ms));
    Gate gate;
    std::atomic<bool> judging{false};
    std::mutex reportLock;
    std::vector<Event> reports;
    ASSERT_EQ(bridge.start({home.at("vault")},
                           [&](const Event&) {
                               // Tells the test that the open has reached the handler, and so that
                               // the opener was identified already. Killing the child any earlier
                               // could leave nothing to report about it.
                               judging = true;
                               gate.waitOpen();
                               return true;
                           },
                           [&](const Event& event, Answer answer) {
                               EXPECT_EQ(answer, Answer::refused);
                               std::lock_guard guard(reportLock);
                               reports.push_back(event);
                           }),
              Status::activeKernelAuth());
    group->postOpen(key, pid, 1);
    for (int i = 0; i < 500 && !judging; ++i) std::this_thread::sleep_for(10ms);
    gone.kill();  // identified, and gone before its deadline
    // The handler is still at the gate, so this answer comes from the deadline. The process was
    // never judged before, hence a refusal, although the handler would have allowed it.
    ASSERT_TRUE(group->waitForAnswers(1));
    gate.open();
    bridge.stop();
    EXPECT_EQ(group->answerFor(1), false);
    std::lock_guard guard(reportLock);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].pid, pid);
    ASSERT_TRUE(reports[0].identified);
    EXPECT_EQ(reports[0].identified->executablePath, program);
    // The child was started by this test and runs under the same user.
    EXPECT_EQ(reports[0].identified->uid, ::geteuid());
    EXPECT_EQ(reports[0].markedPath, key);
}

TEST_F(BridgeOverFakeGroupTest, AFloodingProcessDoesNotHoldUpAnothersOpen) {
    // One worker and a slow judgement of each of a's opens, each of another vault so that none is
    // reused: a's flood would take 6 s in order, b's open waits for one of a's at most.
    std::vector<std::string> files;
    for (int i = 0; i < 30; ++i) files.push_back(home.writeFile("v" + std::to_string(i) + "/key"));
    std::vector<std::string> roots;
    for (int i = 0; i < 30; ++i) roots.push_back(home.at("v" + std::to_string(i)));
    auto opts = options(5000ms);
    // A single worker makes the order of service visible: with more of them, b could be served
    // early just because one was free.
    opts.workers = 1;
    EndpointSecurityBridge bridge(opts);
    ASSERT_EQ(bridge.start(roots, recorder([&](const Event& e) {
                               if (e.pid != a.pid()) return false;
                               std::this_thread::sleep_for(200ms);
                               return true;
                           })),
              Status::activeKernelAuth());
    for (int i = 0; i < 30; ++i) group->postOpen(files[i], a.pid(), i);
    group->postOpen(files[0], b.pid(), 100);
    // Three answers are enough to judge the order. Waiting for the rest would add several seconds.
    ASSERT_TRUE(group->waitForAnswers(3, 20s));
    // Copied before the stop, so that whatever stopping does with a's remaining opens can't alter
    // the list. The answers are in the order they were given.
    const auto answers = group->answersCopy();
    bridge.stop();
    size_t position = 0;
    while (position < answers.size() && answers[position].tag != 100) ++position;
    // If b's answer is missing, the loop ends at the list's size, which is at least 3 after the
    // wait above, so that case fails here too.
    ASSERT_LT(position, 3u) << "b was answered after a's flood";
    EXPECT_FALSE(answers[position].allow) << "by the handler, not the budget";
}

// Waits until the process runs the program; false on timeout.
bool waitForProgram(pid_t pid, const std::string& program) {
    for (int i = 0; i < 1000; ++i) {
        if (executableLinkOf(pid) == program) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Waits until the process's command line holds `text`; false on timeout.
bool waitForCommandLine(pid_t pid, const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
        // Opened anew on each try, because the content changes with an exec. The arguments are
        // separated by null bytes, so the text searched for has to lie within one argument. A
        // process that is gone reads as empty and the loop runs to its timeout.
        std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (line.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A process decided while it ran bash, then running a new program, another or bash again: its
// next open is judged again when the group reports the exec (also while the reader gathers a
// stream of reports) and when it reports that reports were lost. Without exec reports a decision
// is reused by the process's whole key only: another file is judged again.
TEST_F(BridgeOverFakeGroupTest, AProcessThatStartsANewProgramIsJudgedAgain) {
    const std::string key = home.writeFile("vault/key");
    struct stat shell {};
    ASSERT_EQ(::stat("/usr/bin/bash", &shell), 0);
    enum class Told { exec, execInStream, lost, noSource };
    // Running bash again keeps the same executable file, so the inode in the process key can't
    // reveal the exec and a report has to. With sleep the inode changes as well.
    for (const bool sameFile : {false, true})
        for (const Told told : {Told::exec, Told::execInStream, Told::lost, Told::noSource}) {
            if (sameFile && told == Told::noSource) continue;  // nothing could tell that exec
            SCOPED_TRACE(std::to_string(static_cast<int>(told)) + (sameFile ? " bash again" : " sleep"));
            group = std::make_shared<FakeOpenPermissionGroup::State>();
            // Removed before the bridge starts, so that the bridge finds no source of exec reports
            // from the outset.
            if (told == Told::noSource) group->removeExecSource();
            {
                std::lock_guard guard(lock);
                // The fixture's list outlives a round, and the counts below are for one round.
                asked.clear();
            }
            int input[2];
            // The child's shell blocks in read on this pipe, so the test chooses the moment of the
            // exec by writing a newline. Close-on-exec keeps the pipe's own descriptors out of the
            // programs started.
            ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
            auto waiting = test::SpawnOptions::notWaiting();
            waiting.standardInput = input[0];
            const std::string next = sameFile ? "exec /usr/bin/bash -c 'sleep 60; :'" : "exec /usr/bin/sleep 60";
            auto child = ChildProcess::spawn("/usr/bin/bash", {"bash", "-c", "read -r _; " + next}, waiting);
            ::close(input[0]);
            ASSERT_TRUE(waitForProgram(child.pid(), "/usr/bin/bash"));

            std::atomic<bool> execed{false};
            // A spacing of 60 s outlasts the round. In the stream case the child's report
            // therefore can't be picked up because the spacing ran out: the next open has to make
            // the reader look.
            EndpointSecurityBridge bridge(options(5000ms, 60s));
            // Allows until the flag is set and refuses afterwards, so the third answer tells a new
            // judgement from a reused one.
            ASSERT_EQ(bridge.start({home.at("vault")}, recorder([&](const Event&) { return !execed.load(); })),
                      Status::activeKernelAuth());
            if (told == Told::execInStream) {
                // Another process's report: the reader takes it, then watches reports no more.
                const size_t waits = group->waitCount();
                group->postExec(b.pid());
                ASSERT_TRUE(group->waitForReaderWaits(waits + 1));
            }
            group->postOpen(key, child.pid(), 1);
            ASSERT_TRUE(group->waitForAnswers(1));
            group->postOpen(key, child.pid(), 2);
            ASSERT_TRUE(group->waitForAnswers(2));
            EXPECT_EQ(askedCount(), 1u) << "the second open reuses the decision";

            ASSERT_EQ(::write(input[1], "\n", 1), 1);
            ::close(input[1]);
            ASSERT_TRUE(sameFile ? waitForCommandLine(child.pid(), "sleep 60; :")
                                 : waitForProgram(child.pid(), "/usr/bin/sleep"));
            execed.store(true);
            // Posted ahead of the open, as the old decision must be dropped before that open is
            // looked up.
            if (told == Told::exec || told == Told::execInStream) group->postExec(child.pid());
            if (told == Told::lost) group->postExecsMissed();
            group->postOpen(key, child.pid(), 3);
            ASSERT_TRUE(group->waitForAnswers(3));
            bridge.stop();
            EXPECT_EQ(group->answerFor(1), true);
            EXPECT_EQ(group->answerFor(2), true);
            EXPECT_EQ(group->answerFor(3), false) << "answered from the decision for the first bash";
            std::lock_guard guard(lock);
            // The first open and the third were judged; the second was answered by reuse.
            ASSERT_EQ(asked.size(), 2u);
            const Event& first = asked.front();
            const Event& afterExec = asked.back();
            ASSERT_TRUE(first.process && afterExec.process);
            EXPECT_EQ(afterExec.process->executableInode == shell.st_ino, sameFile);
            // An exec changes neither the pid nor the start time, so a decision kept by those two
            // alone would pass to the new program.
            EXPECT_EQ(afterExec.process->startTime, first.process->startTime) << "one process lifetime";
            if (told != Told::noSource) {
                EXPECT_FALSE(afterExec.mayReuse) << "a record made of the first bash is not its own";
            }
        }
}

// The exec reports reach the observer in order, after the reader forgot those pids, on the
// bridge's queue or on the observer's own, and an observer that does not return holds up no
// answer.
TEST_F(BridgeOverFakeGroupTest, ExecReportsReachTheObserverWithoutHoldingUpTheReader) {
    const std::string key = home.writeFile("vault/key");
    for (const bool observersQueue : {false, true}) {
        SCOPED_TRACE(observersQueue ? "on the observer's queue" : "on the bridge's queue");
        group = std::make_shared<FakeOpenPermissionGroup::State>();
        // Declared before the bridge, so that it is still there for deliveries made while the
        // bridge is stopping.
        DispatchQueue observerQueue("test.exec-observer");
        EndpointSecurityBridge bridge(options());
        Gate gate;
        std::mutex reportLock;
        std::vector<EndpointSecurityBridge::ExecReport> reports;
        bool onObserversQueue = true;
        EndpointSecurityBridge::ExecDeliveryQueue deliverOn;
        if (observersQueue)
            deliverOn = [&](std::function<void()> delivery) { observerQueue.async(std::move(delivery)); };
        ASSERT_EQ(bridge.start({home.at("vault")},
                               EndpointSecurityBridge::Handlers{
                                   .authOpen = [](const Event&) { return true; },
                                   .unjudgedOpen = {},
                                   .execs =
                                       [&](const EndpointSecurityBridge::ExecReport& report) {
                                           // Holds the observer in its first call while the test
                                           // goes on posting, so the answers below must come
                                           // without it.
                                           gate.waitOpen();
                                           std::lock_guard guard(reportLock);
                                           reports.push_back(report);
                                           // Gathers over the calls whether each ran where it
                                           // should: on the observer's queue if one was given, off
                                           // it otherwise.
                                           onObserversQueue = onObserversQueue && observerQueue.isCurrent() == observersQueue;
                                       },
                                   .execsOn = deliverOn}),
                  Status::activeKernelAuth());
        group->postExec(a.pid());
        group->postOpen(key, a.pid(), 1);
        ASSERT_TRUE(group->waitForAnswers(1));
        group->postExec(b.pid());
        group->postOpen(key, b.pid(), 2);
        group->postExec(a.pid());
        ASSERT_TRUE(group->waitForAnswers(2)) << "answered while the observer waits";
        group->postExecsMissed();
        group->postOpen(key, b.pid(), 3);
        ASSERT_TRUE(group->waitForAnswers(3));
        gate.open();
        bridge.stop();  // delivers what was posted, on its own queue
        // Stopping the bridge hands over the last deliveries, and this waits until the observer's
        // own queue has run them. Without it the list could be read too early in that round.
        observerQueue.sync([] {});
        std::lock_guard guard(reportLock);
        std::vector<pid_t> named;
        bool missed = false;
        for (const auto& report : reports) {
            named.insert(named.end(), report.processes.begin(), report.processes.end());
            missed = missed || report.missed;
        }
        // Names are joined across reports, because how many calls they are spread over depends on
        // timing. The order and a's second exec must both survive the gathering.
        EXPECT_EQ(named, (std::vector<pid_t>{a.pid(), b.pid(), a.pid()}));
        EXPECT_TRUE(missed);
        EXPECT_LE(reports.size(), 3u) << "what came while the observer waited comes in one call";
        EXPECT_TRUE(onObserversQueue);
    }
}

// Exec and fork reports that come on their own wake the reader once per spacing, not once each:
// the first after a calm reaches the observer at once, the next ones together after the spacing,
// a loss among them kept.
TEST_F(BridgeOverFakeGroupTest, ExecReportsInAStreamAreGatheredAndALossAmongThemIsKept) {
    // The stream below takes about 100 ms, 20 posts at 5 ms each, and so fits well inside one
    // spacing even on a slow machine.
    constexpr auto spacing = 1000ms;
    EndpointSecurityBridge bridge(options(5000ms, spacing));
    std::mutex reportLock;
    std::condition_variable reported;
    std::vector<std::pair<EndpointSecurityBridge::ExecReport, std::chrono::steady_clock::time_point>> reports;
    ASSERT_EQ(bridge.start({home.at("vault")},
                           EndpointSecurityBridge::Handlers{.authOpen = [](const Event&) { return true; },
                                                            .unjudgedOpen = {},
                                                            .execs =
                                                                [&](const EndpointSecurityBridge::ExecReport& report) {
                                                                    std::lock_guard guard(reportLock);
                                                                    reports.emplace_back(report, std::chrono::steady_clock::now());
                                                                    reported.notify_all();
                                                                }}),
              Status::activeKernelAuth());
    const auto waitForReports = [&](size_t count) {
        std::unique_lock guard(reportLock);
        return reported.wait_for(guard, 10s, [&] { return reports.size() >= count; });
    };
    const auto posted = std::chrono::steady_clock::now();
    group->postExec(a.pid());
    ASSERT_TRUE(waitForReports(1));
    // Counted from after the first report, so that the wakes measured belong to the stream.
    const size_t waits = group->waitCount();
    std::vector<pid_t> stream, forks;
    for (int i = 0; i < 20; ++i) {
        // Alternates b and a, starting with b, so repeated pids must be kept and not merged. Forks
        // are posted at 0, 5, 10 and 15, which gives b, a, b, a.
        stream.push_back(i % 2 ? a.pid() : b.pid());
        group->postExec(stream.back());
        if (i % 5 == 0) {
            forks.push_back(stream.back());
            group->postFork(forks.back());
        }
        // The loss falls in the middle, with names before and after it, and must cost none of
        // them.
        if (i == 10) group->postExecsMissed();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(waitForReports(2));
    const size_t waited = group->waitCount() - waits;
    bridge.stop();
    std::lock_guard guard(reportLock);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].first, (EndpointSecurityBridge::ExecReport{.processes = {a.pid()}, .forked = {}, .missed = false}));
    EXPECT_LT(reports[0].second - posted, spacing) << "the first after a calm is not held";
    EXPECT_EQ(reports[1].first, (EndpointSecurityBridge::ExecReport{.processes = stream, .forked = forks, .missed = true}));
    // The times are taken in the observer, not in the reader. If the first call ran late the gap
    // looks shorter than the spacing, hence the 200 ms of tolerance.
    EXPECT_GE(reports[1].second - reports[0].second, spacing - 200ms) << "gathered for the spacing";
    EXPECT_LE(waited, 4u) << "no wake for each report";
}

// Raised, the reader would preempt on a shared CPU the very opener it answers: it runs raised
// only while a burst of opens presses on it, and comes back once they have been calm.
TEST_F(BridgeOverFakeGroupTest, TheReaderRunsRaisedOnlyWhileOpenersPressOnIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "raising a thread needs CAP_SYS_NICE";
    const std::string key = home.writeFile("vault/key");
    const int started = currentThreadNice();  // the reader's threads start at ours
    EndpointSecurityBridge bridge(options());
    ASSERT_EQ(bridge.start({home.at("vault")}, [](const Event&) { return true; }), Status::activeKernelAuth());
    group->postOpen(key, a.pid(), 1);
    ASSERT_TRUE(group->waitForAnswers(1));
    EXPECT_TRUE(group->waitForReaderNice(started)) << "one opener at a time is no burst";

    // Twenty opens are posted together, with tags from 2. With the one before, that makes 21
    // answers to wait for.
    group->postOpens(key, a.pid(), 2, 20);
    ASSERT_TRUE(group->waitForAnswers(21));
    EXPECT_TRUE(group->waitForReaderNice(-15)) << "a burst raises the reader";

    // After this pause one more open, the 22nd answer, gives the reader something to handle before
    // its nice value is checked again.
    std::this_thread::sleep_for(2500ms);
    group->postOpen(key, a.pid(), 30);
    ASSERT_TRUE(group->waitForAnswers(22));
    EXPECT_TRUE(group->waitForReaderNice(started)) << "calm brings it back";
}

TEST_F(BridgeOverFakeGroupTest, EachOpenIsTiedToItsVaultByTheMarkedFile) {
    const std::string key = home.writeFile("vault/sub/key");
    const std::string link = home.at("elsewhere/link");
    home.makeFolder("elsewhere");
    // A hard link is a second name for the same file, so a mark on the file also covers opens
    // through a path outside the vault.
    ASSERT_EQ(::link(key.c_str(), link.c_str()), 0);
    EndpointSecurityBridge bridge(options());
    ASSERT_EQ(bridge.start({home.at("vault")}, recorder([](const Event&) { return false; })), Status::activeKernelAuth());
    EXPECT_TRUE(group->isMarked(home.at("vault")));
    EXPECT_TRUE(group->isMarked(home.at("vault/sub")));
    EXPECT_TRUE(group->isMarked(key));

    // A file made after the marks: tied to its folder, and marked itself on its first open.
    const std::string later = home.writeFile("vault/sub/later");
    EXPECT_FALSE(group->isMarked(later));
    // Renamed after the marking. The marks belong to the files and folders themselves and stay in
    // force, while the paths the bridge noted are now out of date.
    std::filesystem::rename(home.at("vault"), home.at("renamed"));
    group->postOpen(link, a.pid(), 1);
    group->postOpen(home.at("renamed/sub/later"), b.pid(), 2);
    ASSERT_TRUE(group->waitForAnswers(2));
    EXPECT_TRUE(group->isMarked(home.at("renamed/sub/later")));
    EXPECT_EQ(group->answerFor(1), false);
    EXPECT_EQ(group->answerFor(2), false);
    bridge.stop();
    std::lock_guard guard(lock);
    ASSERT_EQ(asked.size(), 2u);
    for (const auto& event : asked) {
        // The events are told apart by their opener and not by position, so it doesn't matter
        // which open reached the handler first.
        const bool linked = event.pid == a.pid();
        EXPECT_EQ(event.path, linked ? link : home.at("renamed/sub/later"));
        // The event's path is the name used now, while the marked path keeps the name known from
        // the marking. For the later file, renamed/sub/later is opened but vault/sub/later is
        // reported: its folder's noted path with the file's name added.
        EXPECT_EQ(event.markedPath, linked ? key : home.at("vault/sub/later"));
        EXPECT_EQ(event.markedRoot, home.at("vault"));
    }
}

}  // namespace
}  // namespace qb
