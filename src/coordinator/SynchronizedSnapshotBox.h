#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/PreparedPolicy.h"
#include "models/ProtectedVault.h"
#include "models/TrustRule.h"
#include "platform/Date.h"
#include "platform/Uuid.h"

namespace qb {

// The policy inputs as engine threads see them.
struct PolicySnapshot {
    std::vector<ProtectedVault> vaults;
    std::vector<TrustRule> rules;
    VaultProtectionMode globalMode = VaultProtectionMode::armedHold;
    std::string homeDirectory;

    friend bool operator==(const PolicySnapshot&, const PolicySnapshot&) = default;
};

// The coordinator's policy inputs shared with the engine's threads behind one lock, plus the two
// things those threads write back: spent rule uses and the owner-log cooldown. No call holds the
// lock while calling out.
class SynchronizedSnapshotBox {
public:
    static constexpr double ownerLogCooldownSeconds = 900;
    // The cooldown table is compacted once it holds more keys than this.
    static constexpr size_t ownerLogCooldownCompactionLimit = 512;

    explicit SynchronizedSnapshotBox(PolicySnapshot initial);

    // Replaces the snapshot. A changed mode or vault list empties the cooldown table. Uses that the
    // engine spent and the coordinator has not yet taken in stay spent.
    void write(PolicySnapshot snapshot);
    PolicySnapshot read() const;
    // The current inputs prepared for decisions; shared, so a read copies nothing.
    std::shared_ptr<const PreparedPolicy> readPrepared() const;

    // Engine side: spends one use of the first rule with this id; the last use removes the rule.
    // False when no rule has the id any more (another thread spent its last use after this one
    // read the snapshot), so the caller can decide again without it.
    bool consumeRuleUse(const Uuid& id);
    // Coordinator side: the coordinator's own list now carries one use spent by the engine, so the
    // next write no longer has to hold it back.
    void settleRuleUse(const Uuid& id);

    // True when this executable's access to this path (segments folded) was logged less than
    // 900 s ago; otherwise records `now` for it and answers false.
    bool shouldSuppressVerifiedOwnerLog(const std::string& executablePath, const std::string& touchedPath, Date now);
    void clearOwnerLogCooldown();
    size_t ownerLogCooldownCount() const;

private:
    static void applyUnsettledUses(std::vector<TrustRule>& rules, std::map<Uuid, int64_t>& unsettled);
    void prepareLocked();

    mutable std::mutex lock_;
    PolicySnapshot snapshot_;
    std::shared_ptr<const PreparedPolicy> prepared_;
    std::unordered_map<std::string, Date> verifiedOwnerLogCooldown_;
    std::map<Uuid, int64_t> unsettledUses_;
};

}  // namespace qb
