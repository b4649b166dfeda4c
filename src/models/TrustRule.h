/*
 * Declares the user's allow or deny rule for a program, with its action and duration enumerations.
 * Both enumerations list their cases in EnumCases and have a rawValue beside them, which lets
 * fromRawValue turn stored words back into cases. A rule is plain data: absent optional fields set
 * no condition, and matches combines the ones present.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/JsonCoding.h"
#include "models/Localization.h"
#include "models/ProcessInfoRecord.h"
#include "platform/Date.h"
#include "platform/Uuid.h"

namespace qb {

enum class RuleAction { allow, deny };
enum class RuleDuration { once, fiveMinutes, oneHour, forever };

// A new enumerator must be added to this list as well, or allCases and fromRawValue will not know
// it.
template <>
struct EnumCases<RuleAction> {
    static constexpr std::array values{RuleAction::allow, RuleAction::deny};
};
template <>
struct EnumCases<RuleDuration> {
    static constexpr std::array values{RuleDuration::once, RuleDuration::fiveMinutes, RuleDuration::oneHour,
                                       RuleDuration::forever};
};

std::string_view rawValue(RuleAction action);
std::string localizedTitle(RuleAction action, ResolvedLanguage lang);
std::string_view rawValue(RuleDuration duration);
std::string localizedTitle(RuleDuration duration, ResolvedLanguage lang);

// The user's standing decision about one program.
struct TrustRule {
    Uuid id;
    std::string executablePath;
    std::string processName;  // shown only; never matched
    std::optional<std::string> bundleID;
    std::optional<std::string> teamID;
    // When true, an ad-hoc signature is refused as well as an invalid one.
    bool requireValidSignature = false;
    std::optional<std::string> vaultID;  // absent: every vault
    RuleAction action = RuleAction::allow;
    Date createdAt;
    std::optional<Date> expiresAt;
    // Absent means no limit; zero or less means used up.
    std::optional<int64_t> remainingUses;
    // Ties the rule to one process ID.
    std::optional<int32_t> allowedPID;
    // Consulted for allow rules only.
    std::set<std::string> allowedSuspiciousFlags;
    std::optional<std::string> note;

    // Compares every field, including those that play no part in matching.
    friend bool operator==(const TrustRule&, const TrustRule&) = default;

    bool isExpired(Date now) const;
    bool permitsSuspiciousFlags(const std::vector<std::string>& flags) const;
    // The one rule matcher of the system; its order of tests is part of its contract.
    bool matches(const ProcessInfoRecord& actor, const std::string& targetVaultID, Date now) const;

    Json toJson(DateCoding coding = DateCoding::referenceSeconds) const;
    static std::optional<TrustRule> fromJson(const Json& json, DateCoding coding = DateCoding::referenceSeconds);
};

}  // namespace qb
