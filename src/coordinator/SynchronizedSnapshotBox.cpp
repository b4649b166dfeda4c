/*
 * Keeps the policy inputs together with a PreparedPolicy built from them, and renews the two in
 * the same locked step. A use spent by an engine thread comes off the snapshot at once and is also
 * counted in unsettledUses_. write() takes that count off an incoming rule list until
 * settleRuleUse() has lowered it, so a list made before the spending cannot give the use back.
 */
#include "coordinator/SynchronizedSnapshotBox.h"

#include <algorithm>
#include <set>

#include "engine/FileAccessMonitor.h"

namespace qb {

SynchronizedSnapshotBox::SynchronizedSnapshotBox(PolicySnapshot initial) : snapshot_(std::move(initial)) {
    prepareLocked();
}

// Builds a new object instead of changing the old one, so a thread still deciding with an earlier
// pointer keeps a consistent policy.
void SynchronizedSnapshotBox::prepareLocked() {
    prepared_ = std::make_shared<const PreparedPolicy>(snapshot_.vaults, snapshot_.rules, snapshot_.globalMode,
                                                       snapshot_.homeDirectory);
}

void SynchronizedSnapshotBox::applyUnsettledUses(std::vector<TrustRule>& rules, std::map<Uuid, int64_t>& unsettled) {
    if (unsettled.empty()) return;
    std::set<Uuid> present;
    for (const auto& rule : rules) present.insert(rule.id);
    // A rule the coordinator no longer has will never be taken in against it.
    std::erase_if(unsettled, [&](const auto& entry) { return !present.contains(entry.first); });
    // With 2 uses unsettled, a rule arriving with 3 stays with 1, and one arriving with 2 is
    // removed.
    for (const auto& [id, spent] : unsettled) {
        auto it = std::find_if(rules.begin(), rules.end(), [&](const TrustRule& r) { return r.id == id; });
        if (it == rules.end() || !it->remainingUses) continue;
        if (*it->remainingUses - spent <= 0)
            rules.erase(it);
        else
            *it->remainingUses -= spent;
    }
}

void SynchronizedSnapshotBox::write(PolicySnapshot snapshot) {
    std::lock_guard guard(lock_);
    // Compared before the move below, while snapshot_ still holds the old values.
    if (snapshot.globalMode != snapshot_.globalMode || snapshot.vaults != snapshot_.vaults)
        verifiedOwnerLogCooldown_.clear();
    applyUnsettledUses(snapshot.rules, unsettledUses_);
    snapshot_ = std::move(snapshot);
    prepareLocked();
}

PolicySnapshot SynchronizedSnapshotBox::read() const {
    std::lock_guard guard(lock_);
    return snapshot_;
}

std::shared_ptr<const PreparedPolicy> SynchronizedSnapshotBox::readPrepared() const {
    std::lock_guard guard(lock_);
    return prepared_;
}

bool SynchronizedSnapshotBox::consumeRuleUse(const Uuid& id) {
    std::lock_guard guard(lock_);
    auto& rules = snapshot_.rules;
    auto it = std::find_if(rules.begin(), rules.end(), [&](const TrustRule& r) { return r.id == id; });
    if (it == rules.end()) return false;
    // A rule without a limit is never counted, so settling it later finds no entry and does
    // nothing.
    if (!it->remainingUses) return true;
    if (*it->remainingUses <= 1)
        rules.erase(it);
    else
        *it->remainingUses -= 1;
    // Counted even when the rule was just erased: the next write may still carry it with 1 use
    // left, and 1 - 1 removes it again.
    unsettledUses_[id] += 1;
    prepareLocked();
    return true;
}

void SynchronizedSnapshotBox::settleRuleUse(const Uuid& id) {
    std::lock_guard guard(lock_);
    auto it = unsettledUses_.find(id);
    if (it == unsettledUses_.end()) return;
    if (--it->second <= 0) unsettledUses_.erase(it);
}

bool SynchronizedSnapshotBox::shouldSuppressVerifiedOwnerLog(const std::string& executablePath,
                                                             const std::string& touchedPath, Date now) {
    const std::string key = executablePath + "|" + FileAccessMonitor::normalizedAllowedCooldownPath(touchedPath);
    std::lock_guard guard(lock_);
    // Drops expired entries only, so the table can stay above the limit while its entries are
    // fresh.
    if (verifiedOwnerLogCooldown_.size() > ownerLogCooldownCompactionLimit) {
        std::erase_if(verifiedOwnerLogCooldown_,
                      [&](const auto& entry) { return !(now.secondsSince(entry.second) < ownerLogCooldownSeconds); });
    }
    auto it = verifiedOwnerLogCooldown_.find(key);
    // A suppressed call does not renew the time: logged at 0 s, suppressed at 600 s, logged again
    // at 900 s.
    if (it != verifiedOwnerLogCooldown_.end() && now.secondsSince(it->second) < ownerLogCooldownSeconds) return true;
    verifiedOwnerLogCooldown_[key] = now;
    return false;
}

void SynchronizedSnapshotBox::clearOwnerLogCooldown() {
    std::lock_guard guard(lock_);
    verifiedOwnerLogCooldown_.clear();
}

size_t SynchronizedSnapshotBox::ownerLogCooldownCount() const {
    std::lock_guard guard(lock_);
    return verifiedOwnerLogCooldown_.size();
}

}  // namespace qb
