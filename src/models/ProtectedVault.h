#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/JsonCoding.h"
#include "models/Localization.h"

namespace qb {

enum class VaultProtectionMode { armedHold, strictStop, watchOnly, disabled };

template <>
struct EnumCases<VaultProtectionMode> {
    static constexpr std::array values{VaultProtectionMode::armedHold, VaultProtectionMode::strictStop,
                                       VaultProtectionMode::watchOnly, VaultProtectionMode::disabled};
};

// The English title, which is also what the configuration stores.
std::string_view rawValue(VaultProtectionMode mode);
std::string localizedTitle(VaultProtectionMode mode, ResolvedLanguage lang);
std::string localizedTopBarTitle(VaultProtectionMode mode, ResolvedLanguage lang);
std::string_view shortLabel(VaultProtectionMode mode);
std::string localizedShortLabel(VaultProtectionMode mode, ResolvedLanguage lang);

enum class VaultCategory { browser, passwordManager, shellCredential, canaryTrap, custom };

template <>
struct EnumCases<VaultCategory> {
    static constexpr std::array values{VaultCategory::browser, VaultCategory::passwordManager,
                                       VaultCategory::shellCredential, VaultCategory::canaryTrap,
                                       VaultCategory::custom};
};

std::string_view rawValue(VaultCategory category);
std::string localizedTitle(VaultCategory category, ResolvedLanguage lang);
std::string_view symbolName(VaultCategory category);

// A vault's legitimate owners.
struct OwnerMatcher {
    std::vector<std::string> allowedBundleIDPrefixes;
    std::set<std::string> allowedTeamIDs;
    std::set<std::string> allowedAppleProcessNames;
    std::set<std::string> allowedExecutableNames;
    bool requireValidCodeSignatureForApps = false;

    friend bool operator==(const OwnerMatcher&, const OwnerMatcher&) = default;

    Json toJson(DateCoding coding = DateCoding::referenceSeconds) const;
    static std::optional<OwnerMatcher> fromJson(const Json& json, DateCoding coding = DateCoding::referenceSeconds);
};

// One protected secret store in the user's account.
struct ProtectedVault {
    std::string id;
    std::string name;
    std::string vendor;
    VaultCategory category = VaultCategory::custom;
    std::string iconSymbol;
    std::string accentHex;
    std::vector<std::string> monitoredPaths;
    std::vector<std::string> appBundlePaths;
    OwnerMatcher ownerMatcher;
    VaultProtectionMode mode = VaultProtectionMode::armedHold;
    std::vector<std::string> keychainServiceLabels;

    friend bool operator==(const ProtectedVault&, const ProtectedVault&) = default;

    // Monitored paths with "~" and a leading "~/" expanded against the home folder, in order.
    std::vector<std::string> resolvedPaths(const std::string& homeDirectory) const;
    // The resolved paths that exist (a link counts when its target exists).
    std::vector<std::string> existingPaths(const std::string& homeDirectory) const;
    // Whether an application bundle, else any monitored path, is present.
    bool isInstalled(const std::string& homeDirectory) const;
    // False for the vaults of macOS's own stores ("browser.safari", "pm.applenotes",
    // "system.messages"), which nothing on Linux holds: they stay in the list, unguarded.
    bool hasLinuxCounterpart() const;
    // The application paths that can exist on Linux: the catalogue's macOS install places
    // (/Applications/, ~/Applications/, /System/) left out.
    std::vector<std::string> linuxApplicationPaths() const;

    Json toJson(DateCoding coding = DateCoding::referenceSeconds) const;
    static std::optional<ProtectedVault> fromJson(const Json& json, DateCoding coding = DateCoding::referenceSeconds);
};

// "~" alone becomes the home folder, "~/x" the home folder followed by "/x"; anything else is kept.
std::string expandTilde(const std::string& path, const std::string& homeDirectory);

}  // namespace qb
