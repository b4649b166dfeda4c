// The gate's decision memory lets go of the decisions of processes that have ended, so a stream
// of short-lived openers keeps a few hundred, while those of living processes stay.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "engine/DecisionMemory.h"
#include "platform/LinuxProcessTable.h"
#include "support/ChildProcess.h"

namespace qb {
namespace {

using test::ChildProcess;
using Answer = DecisionMemory::BudgetAnswer;

// Above any pid_max: kill(2) finds no such process.
constexpr pid_t kNoSuchPid = 1 << 23;

struct MemoryFixture {
    LinuxProcessTable table;
    std::atomic<uint64_t> epoch{1};
    DecisionMemory memory{std::chrono::seconds(1), std::chrono::seconds(1), epoch, table};

    ProcessIdentity identityOf(pid_t pid) {
        const auto info = table.statInfo(pid);
        ProcessIdentity process;
        process.key = ProcessKey{.pid = pid, .startTime = info ? info->startTime : 1};
        return process;
    }
    void remember(const ProcessIdentity& process, uint32_t vault) {
        memory.remember(process, vault, true, false, 1, std::chrono::steady_clock::now());
    }
    // Decisions of `count` processes that no longer exist.
    void rememberEnded(int count, int from = 0) {
        for (int i = 0; i < count; ++i) remember(identityOf(kNoSuchPid + from + i), 0);
    }
};

TEST(DecisionMemoryTest, TheDecisionsOfEndedAndRecycledProcessesGoWhileThoseOfLivingOnesStay) {
    MemoryFixture f;
    auto living = ChildProcess::helper({});
    auto ended = ChildProcess::helper({});
    const ProcessIdentity livingProcess = f.identityOf(living.pid());
    const ProcessIdentity endedProcess = f.identityOf(ended.pid());
    ended.kill();
    // The living child's pid, but started at another time: another process.
    ProcessIdentity recycled = livingProcess;
    recycled.key.startTime += 1;
    for (uint32_t vault : {0u, 3u}) f.remember(livingProcess, vault);
    f.remember(endedProcess, 0);
    f.remember(recycled, 0);
    ASSERT_EQ(f.memory.atBudget(&endedProcess, 0), Answer::allowedByLastDecision);

    f.rememberEnded(DecisionMemory::kFirstPrune);
    EXPECT_LE(f.memory.size(), 8u);
    for (uint32_t vault : {0u, 3u}) EXPECT_EQ(f.memory.atBudget(&livingProcess, vault), Answer::allowedByLastDecision);
    EXPECT_EQ(f.memory.atBudget(&endedProcess, 0), Answer::refused);
    EXPECT_EQ(f.memory.atBudget(&recycled, 0), Answer::refused);
}

TEST(DecisionMemoryTest, AStreamOfShortLivedOpenersKeepsFewDecisionsBesideManyOfALivingProcess) {
    MemoryFixture f;
    const ProcessIdentity self = f.identityOf(::getpid());
    constexpr uint32_t kOwnVaults = 600;
    for (uint32_t vault = 0; vault < kOwnVaults; ++vault) f.remember(self, vault);
    size_t most = 0;
    for (int round = 0; round < 20; ++round) {
        f.rememberEnded(static_cast<int>(DecisionMemory::kMaxDecisions) / 4, round * 1024);
        most = std::max(most, f.memory.size());
    }
    // Never near the bound, and each living decision is still there.
    EXPECT_LE(most, 2 * kOwnVaults + 2);
    for (uint32_t vault = 0; vault < kOwnVaults; ++vault)
        ASSERT_EQ(f.memory.atBudget(&self, vault), Answer::allowedByLastDecision) << vault;
}

}  // namespace
}  // namespace qb
