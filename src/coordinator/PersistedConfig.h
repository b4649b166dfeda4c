#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/JsonCoding.h"
#include "models/Localization.h"
#include "models/ProtectedVault.h"
#include "models/TrustRule.h"

namespace qb {

// The configuration file's one object, keys in this order. The four preferences may be absent
// when read; every key is written.
struct PersistedConfig {
    VaultProtectionMode globalMode = VaultProtectionMode::armedHold;
    std::vector<ProtectedVault> vaults;
    std::vector<TrustRule> trustRules;
    std::map<std::string, std::string> persistenceBaselineHashes;  // file path -> SHA-256 hex
    std::optional<bool> confirmBeforeQuit;
    std::optional<bool> autoUpdateEnabled;
    std::optional<AppLanguage> appLanguage;
    std::optional<int64_t> maxAccessLogEvents;

    friend bool operator==(const PersistedConfig&, const PersistedConfig&) = default;

    Json toJson(DateCoding coding = DateCoding::referenceSeconds) const;
    // Strict: one bad value anywhere rejects the whole object.
    static std::optional<PersistedConfig> fromJson(const Json& json, DateCoding coding = DateCoding::referenceSeconds);
};

}  // namespace qb
