#pragma once

#include <array>
#include <set>
#include <string>
#include <vector>

#include "models/JsonCoding.h"
#include "models/Localization.h"
#include "models/ProcessInfoRecord.h"
#include "platform/Date.h"

namespace qb {

enum class IdentityHealth { verified, notInstalled, tamperedOrHijacked };

template <>
struct EnumCases<IdentityHealth> {
    static constexpr std::array values{IdentityHealth::verified, IdentityHealth::notInstalled,
                                       IdentityHealth::tamperedOrHijacked};
};

std::string_view rawValue(IdentityHealth health);
std::string localizedTitle(IdentityHealth health, ResolvedLanguage lang);

// Whether a vault's owner application is the genuine, correctly signed one.
struct AppIdentityReport {
    std::string id;  // the vault's id
    std::string vaultName;
    std::string vendor;
    std::string iconSymbol;
    std::string appPath;
    IdentityHealth health = IdentityHealth::notInstalled;
    CodeSignatureSummary signature;
    std::set<std::string> expectedTeamIDs;
    std::vector<std::string> issues;  // English sentences, in the order found
    Date checkedAt;

    friend bool operator==(const AppIdentityReport&, const AppIdentityReport&) = default;

    Json toJson(DateCoding coding = DateCoding::referenceSeconds) const;
    static std::optional<AppIdentityReport> fromJson(const Json& json, DateCoding coding = DateCoding::referenceSeconds);
};

// How one credential file or folder is protected.
struct CredentialAuditItem {
    std::string id;
    std::string label;
    std::string path;
    bool exists = false;
    std::string posixPermissionsOctal;  // "0600", or "—" when missing
    bool isImmutableLocked = false;
    bool isSecure = true;
    std::string recommendation;

    friend bool operator==(const CredentialAuditItem&, const CredentialAuditItem&) = default;

    // The Yama ptrace scope: a kernel setting beside the files, read and never changed by us.
    static constexpr std::string_view ptraceScopeID = "kernel.yama.ptrace_scope";
    bool isKernelSetting() const { return id == ptraceScopeID; }

    Json toJson(DateCoding coding = DateCoding::referenceSeconds) const;
    static std::optional<CredentialAuditItem> fromJson(const Json& json,
                                                       DateCoding coding = DateCoding::referenceSeconds);
};

// Location kinds of the persistence watch, stored in English.
namespace PersistenceLocation {
inline constexpr std::string_view userLaunchAgent = "User Autostart";
inline constexpr std::string_view systemLaunchAgent = "System Autostart";
inline constexpr std::string_view shellProfile = "Shell Profile";
inline constexpr std::string_view gitConfigHook = "Git Config Hook";
inline constexpr std::string_view sshAuthorizedKeys = "SSH Authorized Keys";
inline constexpr std::string_view userSystemdUnit = "User systemd Unit";
inline constexpr std::string_view systemSystemdUnit = "System systemd Unit";
}  // namespace PersistenceLocation

// One autostart or shell-profile file compared with the SHA-256 baseline.
struct PersistenceWatchEntry {
    std::string id;  // the file's path
    std::string locationType;
    std::string path;
    std::string sha256;
    Date modifiedAt;
    bool isNewlyAddedOrChanged = false;
    bool isNewlyAdded = false;

    friend bool operator==(const PersistenceWatchEntry&, const PersistenceWatchEntry&) = default;

    Json toJson(DateCoding coding = DateCoding::referenceSeconds) const;
    static std::optional<PersistenceWatchEntry> fromJson(const Json& json,
                                                         DateCoding coding = DateCoding::referenceSeconds);
};

}  // namespace qb
