#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "engine/ProcessIdentities.h"
#include "platform/ProcessTable.h"

namespace qb {

// What the kernel gate decided, per process and vault (a vault is the index of the path it was
// marked under): reused for the same process's later opens for a while, and the ground of the
// answer when the budget runs out. Everything here holds only while the rules epoch it was
// taken in is current. The decisions of processes that have ended are let go along the way, so
// a stream of short-lived openers keeps a few hundred, not the bound.
class DecisionMemory {
public:
    static constexpr size_t kMaxEntries = 65536;
    // Per process and vault, a hundred bytes or so each.
    static constexpr size_t kMaxDecisions = 4096;
    // Where the first look for ended processes is due; the next is due at twice what is left.
    static constexpr size_t kFirstPrune = 256;

    enum class BudgetAnswer {
        allowedByLastDecision,  // that process's last decision for that vault was allow
        allowedAsOwner,         // its unchanged executable was judged that vault's owner
        refused,                // anything else
    };

    DecisionMemory(std::chrono::milliseconds allowReuse, std::chrono::milliseconds denyReuse,
                   const std::atomic<uint64_t>& epoch, const ProcessTable& table)
        : allowReuse_(allowReuse), denyReuse_(denyReuse), epoch_(epoch), table_(table) {}

    // The decision that answers this open, while it is young enough.
    std::optional<bool> reusable(const ProcessKey& process, uint32_t vault,
                                 std::chrono::steady_clock::time_point now) const;
    // A judgement taken in `epoch` (read before it was taken); dropped when the epoch moved on.
    void remember(const ProcessIdentity& process, uint32_t vault, bool allow, bool owner, uint64_t epoch,
                  std::chrono::steady_clock::time_point now);
    // The answer when no judgement came in time; `process` absent when the opener is unknown.
    BudgetAnswer atBudget(const ProcessIdentity* process, std::optional<uint32_t> vault) const;
    // The vaults were renumbered: nothing applies any more.
    void clear();
    // These processes started new programs: what was decided of them goes (owners stay: they
    // are executables, not processes). Without pids, every process's decisions go.
    void forgetProcesses(const std::vector<pid_t>& pids);
    void forgetProcesses();
    // Decisions kept.
    size_t size() const;

private:
    struct Decision {
        bool allow = true;
        std::chrono::steady_clock::time_point decidedAt;
        uint64_t epoch = 0;
    };

    const std::chrono::milliseconds allowReuse_;
    const std::chrono::milliseconds denyReuse_;
    // The decisions' processes that have ended, asked of the table outside the lock.
    void pruneEnded();

    const std::atomic<uint64_t>& epoch_;
    const ProcessTable& table_;
    mutable std::mutex lock_;  // the three below
    struct EntryHash {
        size_t operator()(const std::pair<ProcessKey, uint32_t>& entry) const noexcept {
            return ProcessKeyHash{}(entry.first) * 31u + entry.second;
        }
    };
    std::unordered_map<std::pair<ProcessKey, uint32_t>, Decision, EntryHash> decisions_;
    std::map<std::pair<InodeStamp, uint32_t>, uint64_t> owners_;  // with the epoch judged in
    size_t pruneAt_ = kFirstPrune;
};

}  // namespace qb
