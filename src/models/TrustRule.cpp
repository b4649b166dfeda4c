/*
 * Gives a standing allow or deny rule its stored and shown words, decides whether it applies to a
 * process, and converts it to and from JSON. Matching tests the limits first (uses, expiry, PID,
 * vault), then flags and signature, then identity, and stops at the first failure. It only reads
 * the rule, so a match does not lower remainingUses. Writing and reading name their keys
 * separately, so a key changed in one must be changed in the other.
 */
#include "models/TrustRule.h"

#include "models/Unicode.h"

namespace qb {

std::string_view rawValue(RuleAction action) { return action == RuleAction::allow ? "Allow" : "Deny"; }

std::string localizedTitle(RuleAction action, ResolvedLanguage lang) {
    return action == RuleAction::allow ? L10n::tr("Allow", "Zezwól", lang) : L10n::tr("Deny", "Blokuj", lang);
}

// These words also stand inside resolution notes, where translatedAllowedNote compares them with
// the text in parentheses. If one changes, notes already stored with the old word show it
// untranslated.
std::string_view rawValue(RuleDuration duration) {
    switch (duration) {
        case RuleDuration::once: return "Allow Once";
        case RuleDuration::fiveMinutes: return "5 Minutes";
        case RuleDuration::oneHour: return "1 Hour";
        case RuleDuration::forever: return "Always";
    }
    // Reached only by a value outside the four enumerators.
    return "Allow Once";
}

std::string localizedTitle(RuleDuration duration, ResolvedLanguage lang) {
    switch (duration) {
        case RuleDuration::once: return L10n::tr("Allow Once", "Zezwól raz", lang);
        case RuleDuration::fiveMinutes: return L10n::tr("5 Minutes", "5 minut", lang);
        case RuleDuration::oneHour: return L10n::tr("1 Hour", "1 godzina", lang);
        case RuleDuration::forever: return L10n::tr("Always", "Zawsze", lang);
    }
    return {};
}

// The end moment itself counts as expired, and so does a use count of zero or less. A rule with
// neither limit does not expire.
bool TrustRule::isExpired(Date now) const {
    if (remainingUses && *remainingUses <= 0) return true;
    return expiresAt && now >= *expiresAt;
}

// Subset test: an actor without flags passes, while an empty allowed set refuses an actor with any
// flag.
bool TrustRule::permitsSuspiciousFlags(const std::vector<std::string>& flags) const {
    for (const auto& flag : flags)
        if (!allowedSuspiciousFlags.contains(flag)) return false;
    return true;
}

bool TrustRule::matches(const ProcessInfoRecord& actor, const std::string& targetVaultID, Date now) const {
    const CodeSignatureSummary& signature = actor.codeSignature;
    if (remainingUses && *remainingUses <= 0) return false;
    if (expiresAt && now >= *expiresAt) return false;
    if (allowedPID && *allowedPID != actor.pid) return false;
    if (vaultID && !unicode::canonicallyEqual(*vaultID, targetVaultID)) return false;
    // Flags hold back allow rules only; a deny rule still applies to an actor whose flags were not
    // accepted.
    if (action == RuleAction::allow && !permitsSuspiciousFlags(actor.suspiciousFlags)) return false;
    if (requireValidSignature && (!signature.isValid || signature.isAdHoc)) return false;

    // An empty team ID is treated as absent. A set one must be present in the signature, for deny
    // rules too.
    const bool hasTeam = teamID && !teamID->empty();
    if (hasTeam && (!signature.teamID || !unicode::canonicallyEqual(*signature.teamID, *teamID))) return false;

    if (bundleID && !bundleID->empty()) {
        if (!signature.bundleID) {
            // With no bundle ID in the signature, an allow rule fails, but a deny rule goes on to
            // the path and can still match there.
            if (action == RuleAction::allow) return false;
        } else if (!unicode::canonicallyEqual(*signature.bundleID, *bundleID)) {
            return false;
        } else if (hasTeam && signature.isValid && !signature.isAdHoc) {
            // A verified team-and-bundle identity covers the program wherever it lies; a broken or
            // ad-hoc signature only claims that identity, so it stays bound to the path.
            return true;
        }
    }
    // Without a verified team-and-bundle match the path decides, even when the team ID alone
    // agreed.
    return unicode::canonicallyEqual(executablePath, actor.executablePath);
}

Json TrustRule::toJson(DateCoding coding) const {
    return JsonObjectWriter(coding)
        .add("id", id)
        .add("executablePath", executablePath)
        .add("processName", processName)
        .add("bundleID", bundleID)
        .add("teamID", teamID)
        .add("requireValidSignature", requireValidSignature)
        .add("vaultID", vaultID)
        .add("action", action)
        .add("createdAt", createdAt)
        .add("expiresAt", expiresAt)
        .add("remainingUses", remainingUses)
        .add("allowedPID", allowedPID)
        .add("allowedSuspiciousFlags", allowedSuspiciousFlags)
        .add("note", note)
        .take();
}

// Fields are read in one run and the reader is asked once at the end, so a partly filled rule is
// not returned.
std::optional<TrustRule> TrustRule::fromJson(const Json& json, DateCoding coding) {
    JsonObjectReader r(json, coding);
    TrustRule t;
    t.id = r.required<Uuid>("id");
    t.executablePath = r.required<std::string>("executablePath");
    t.processName = r.required<std::string>("processName");
    t.bundleID = r.optional<std::string>("bundleID");
    t.teamID = r.optional<std::string>("teamID");
    t.requireValidSignature = r.required<bool>("requireValidSignature");
    t.vaultID = r.optional<std::string>("vaultID");
    t.action = r.required<RuleAction>("action");
    t.createdAt = r.required<Date>("createdAt");
    t.expiresAt = r.optional<Date>("expiresAt");
    t.remainingUses = r.optional<int64_t>("remainingUses");
    t.allowedPID = r.optional<int32_t>("allowedPID");
    // A record without this key gets the empty set, which accepts no flags.
    t.allowedSuspiciousFlags = r.optional<std::set<std::string>>("allowedSuspiciousFlags").value_or(std::set<std::string>{});
    t.note = r.optional<std::string>("note");
    if (!r.ok()) return std::nullopt;
    return t;
}

}  // namespace qb
