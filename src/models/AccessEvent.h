#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "models/JsonCoding.h"
#include "models/Localization.h"
#include "models/ProcessInfoRecord.h"
#include "models/ProtectedVault.h"
#include "platform/Date.h"
#include "platform/Uuid.h"

namespace qb {

// What was decided about one access.
enum class AccessVerdict { allowed, held, stopped, watched };

template <>
struct EnumCases<AccessVerdict> {
    static constexpr std::array values{AccessVerdict::allowed, AccessVerdict::held, AccessVerdict::stopped,
                                       AccessVerdict::watched};
};

// The raw value is also the verdict's identifier and its English badge.
std::string_view rawValue(AccessVerdict verdict);
std::string_view id(AccessVerdict verdict);
std::string_view badgeText(AccessVerdict verdict);
std::string localizedBadgeText(AccessVerdict verdict, ResolvedLanguage lang);
// Held and stopped accesses are threats; allowed and watched ones are not.
bool isThreat(AccessVerdict verdict);

// The class of threat an access falls into.
enum class ThreatKind {
    ownerAccess,
    trustedRule,
    unauthorizedVaultAccess,
    shellOrScriptSecretAccess,
    symlinkOrAliasBypass,
    hijackedOrTamperedApp,
    codeInjectionOrFlagAbuse,
    keychainCLIDump,
    sshAgentAbuse,
    clipboardOrHistoryScraping,
    fakePasswordPrompt,
    supplyChainScript,
    canaryTripwire,
    persistenceModification,
    heuristicDataLeak,
};

template <>
struct EnumCases<ThreatKind> {
    static constexpr std::array values{
        ThreatKind::ownerAccess,           ThreatKind::trustedRule,
        ThreatKind::unauthorizedVaultAccess, ThreatKind::shellOrScriptSecretAccess,
        ThreatKind::symlinkOrAliasBypass,  ThreatKind::hijackedOrTamperedApp,
        ThreatKind::codeInjectionOrFlagAbuse, ThreatKind::keychainCLIDump,
        ThreatKind::sshAgentAbuse,         ThreatKind::clipboardOrHistoryScraping,
        ThreatKind::fakePasswordPrompt,    ThreatKind::supplyChainScript,
        ThreatKind::canaryTripwire,        ThreatKind::persistenceModification,
        ThreatKind::heuristicDataLeak,
    };
};

// The English title; it is what logs and exports store, so it must not change.
std::string_view rawValue(ThreatKind kind);
std::string localizedTitle(ThreatKind kind, ResolvedLanguage lang);
std::string_view symbolName(ThreatKind kind);

// One logged access to a vault. It owns copies of everything it shows, so later changes to the vault
// or the process leave it as it was.
struct AccessEvent {
    Uuid id;
    Date timestamp;
    ProcessInfoRecord actor;
    std::string vaultID;
    std::string vaultName;  // the stored (English) name at the time of the event
    VaultCategory vaultCategory = VaultCategory::custom;
    std::string touchedPath;
    std::string targetSummary;  // English, fixed when the event is built
    std::string operation;      // English word such as "reads"
    AccessVerdict verdict = AccessVerdict::allowed;
    ThreatKind threatKind = ThreatKind::ownerAccess;
    std::string reason;  // English only
    std::string detectionLayer;
    bool isProcessCurrentlyHeld = false;
    std::optional<std::string> resolutionNote;  // English; absent while unsettled
    // The path a kernel-gated open came by when it is not touchedPath (a hard link elsewhere, a
    // renamed vault folder, a file moved out); touchedPath stays the vault's form of the file.
    std::optional<std::string> openedByPath = std::nullopt;

    friend bool operator==(const AccessEvent&, const AccessEvent&) = default;

    // Without a target summary the event summarises its own vault name and path.
    static AccessEvent make(Uuid id, Date timestamp, ProcessInfoRecord actor, std::string vaultID,
                            std::string vaultName, VaultCategory vaultCategory, std::string touchedPath,
                            std::optional<std::string> targetSummary, std::string operation, AccessVerdict verdict,
                            ThreatKind threatKind, std::string reason, std::string detectionLayer,
                            bool isProcessCurrentlyHeld, std::optional<std::string> resolutionNote);

    // "Google Chrome saved passwords", "SSH Keys (.ssh) (id_ed25519)", ...
    static std::string summarizeTarget(std::string_view vaultName, std::string_view path);
    // English: the stored summary. Polish: rebuilt from the vault id, name and current path.
    std::string localizedTargetSummary(ResolvedLanguage lang) const;
    // "sqlite3 tried to access Google Chrome saved passwords — held"
    std::string alertHeadline() const;
    std::string localizedAlertHeadline(ResolvedLanguage lang) const;
    std::string localizedVaultDisplayName(ResolvedLanguage lang) const;

    // The plain-text report copied for analysis: one aligned "label: value" line per fact. Values
    // that another process chose show their control characters as visible \u{..} escapes.
    std::string formattedForensicReport(ResolvedLanguage lang) const;
    // The event as pretty JSON with ISO-8601 dates; nothing when it cannot be written as UTF-8.
    std::optional<std::string> singleEventJSONString() const;

    Json toJson(DateCoding coding = DateCoding::referenceSeconds) const;
    static std::optional<AccessEvent> fromJson(const Json& json, DateCoding coding = DateCoding::referenceSeconds);
};

}  // namespace qb
