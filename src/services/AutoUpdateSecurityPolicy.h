#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace qb {

// The one publisher, update host and application identity the self-update trusts.
namespace AutoUpdateSecurityPolicy {

inline constexpr const char* expectedTeamID = "WQ3ZX9RM2P";
inline constexpr const char* expectedBundleID = "pro.quellbarrow.macos";
inline constexpr int64_t maxManifestBytes = 65536;
inline constexpr int64_t maxDMGBytes = 209715200;
inline constexpr double periodicCheckIntervalSeconds = 21600;

// The update host, a deployment setting of the build (lower case).
const std::string& updateHost();
// "https://" + the update host + "/d/quellbarrow-latest.json".
const std::string& defaultManifestURL();
// Exactly the update host.
const std::set<std::string>& pinnedAllowedHosts();
std::string pinnedDeveloperIDRequirementString();

}  // namespace AutoUpdateSecurityPolicy

}  // namespace qb
