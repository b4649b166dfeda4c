/*
 * Stores decisions by process and vault, and owner judgements by executable and vault, each
 * stamped with the epoch it was taken in. A lookup compares that stamp with the current epoch, so
 * raising the epoch disables old entries without touching the maps. One mutex guards both maps and
 * the prune threshold, and it is released while the process table is asked which processes still
 * run.
 */
#include "engine/DecisionMemory.h"

#include <algorithm>
#include <vector>

namespace qb {

std::optional<bool> DecisionMemory::reusable(const ProcessKey& process, uint32_t vault,
                                             std::chrono::steady_clock::time_point now) const {
    std::lock_guard guard(lock_);
    const auto it = decisions_.find({process, vault});
    if (it == decisions_.end() || it->second.epoch != epoch_.load()) return std::nullopt;
    // Allow and deny have separate lifetimes; a decision exactly as old as its limit still counts.
    if (now - it->second.decidedAt > (it->second.allow ? allowReuse_ : denyReuse_)) return std::nullopt;
    return it->second.allow;
}

void DecisionMemory::remember(const ProcessIdentity& process, uint32_t vault, bool allow, bool owner, uint64_t epoch,
                              std::chrono::steady_clock::time_point now) {
    bool pruneDue = false;
    {
        std::lock_guard guard(lock_);
        pruneDue = decisions_.size() >= pruneAt_;
    }
    // pruneEnded takes the same non-recursive mutex, so the lock must be free by now.
    if (pruneDue) pruneEnded();
    std::lock_guard guard(lock_);
    // Checked after the pruning, which takes time in which the epoch may move on.
    if (epoch != epoch_.load()) return;
    if (decisions_.size() >= kMaxDecisions) {
        // A stream of new processes leaves one decision each: those of an earlier epoch go first.
        std::erase_if(decisions_, [&](const auto& entry) { return entry.second.epoch != epoch; });
        if (decisions_.size() >= kMaxDecisions) decisions_.clear();
        // The next look is due at twice the remaining size, within the bounds: 0 gives 256, 300
        // gives 600, and 3000 gives 4096.
        pruneAt_ = std::clamp(2 * decisions_.size(), kFirstPrune, kMaxDecisions);
    }
    decisions_[{process.key, vault}] = Decision{allow, now, epoch};
    if (owner && allow) {
        if (owners_.size() >= kMaxEntries) owners_.clear();
        owners_[{process.facts.executable, vault}] = epoch;
    }
}

DecisionMemory::BudgetAnswer DecisionMemory::atBudget(const ProcessIdentity* process,
                                                      std::optional<uint32_t> vault) const {
    if (!process || !vault) return BudgetAnswer::refused;
    const uint64_t epoch = epoch_.load();
    std::lock_guard guard(lock_);
    // The process's own decision goes before ownership, so a denied process is refused even if its
    // executable is an owner. Age does not matter here.
    if (const auto it = decisions_.find({process->key, *vault}); it != decisions_.end() && it->second.epoch == epoch)
        return it->second.allow ? BudgetAnswer::allowedByLastDecision : BudgetAnswer::refused;
    if (const auto it = owners_.find({process->facts.executable, *vault}); it != owners_.end() && it->second == epoch)
        return BudgetAnswer::allowedAsOwner;
    return BudgetAnswer::refused;
}

void DecisionMemory::pruneEnded() {
    std::vector<ProcessKey> kept;
    {
        std::lock_guard guard(lock_);
        // Another worker's look is under way.
        if (decisions_.size() < pruneAt_) return;
        // Raised to the bound so that other workers do not start the same look while this one runs
        // unlocked.
        pruneAt_ = kMaxDecisions;
        for (const auto& [entry, decision] : decisions_) kept.push_back(entry.first);
    }
    // One look per process, however many vaults it opened.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    std::vector<ProcessKey> ended;
    for (const auto& key : kept)
        if (!table_.stillRuns(key.pid, key.startTime)) ended.push_back(key);
    // Decisions added meanwhile survive, unless their process is among those found ended.
    std::lock_guard guard(lock_);
    // `ended` keeps the sorted order of `kept`.
    std::erase_if(decisions_, [&](const auto& entry) {
        return std::binary_search(ended.begin(), ended.end(), entry.first.first);
    });
    pruneAt_ = std::clamp(2 * decisions_.size(), kFirstPrune, kMaxDecisions);
}

size_t DecisionMemory::size() const {
    std::lock_guard guard(lock_);
    return decisions_.size();
}

void DecisionMemory::forgetProcesses(const std::vector<pid_t>& pids) {
    std::lock_guard guard(lock_);
    if (decisions_.empty()) return;
    std::erase_if(decisions_, [&](const auto& entry) {
        // Matches on the pid alone, whatever the start time in the key.
        return std::find(pids.begin(), pids.end(), entry.first.first.pid) != pids.end();
    });
}

void DecisionMemory::forgetProcesses() {
    std::lock_guard guard(lock_);
    decisions_.clear();
}

void DecisionMemory::clear() {
    std::lock_guard guard(lock_);
    decisions_.clear();
    owners_.clear();
    pruneAt_ = kFirstPrune;
}

}  // namespace qb
