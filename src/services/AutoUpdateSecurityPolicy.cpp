/*
 * Supplies the fixed values that tie the self-update to one publisher: the manifest address and
 * the allowed host set both derive from updateHost, so they cannot name different hosts.
 */
#include "services/AutoUpdateSecurityPolicy.h"

#include "models/Unicode.h"

#ifndef QB_UPDATE_HOST
#error "QB_UPDATE_HOST names the update host (a CMake cache variable)"
#endif

namespace qb::AutoUpdateSecurityPolicy {

const std::string& updateHost() {
    static const std::string host = unicode::lowercased(QB_UPDATE_HOST);
    return host;
}

const std::string& defaultManifestURL() {
    static const std::string url = "https://" + updateHost() + "/d/quellbarrow-latest.json";
    return url;
}

const std::set<std::string>& pinnedAllowedHosts() {
    static const std::set<std::string> hosts{updateHost()};
    return hosts;
}

// The clauses are joined with "and", so a signature must meet the bundle identifier, both
// certificate fields and the team ID together.
std::string pinnedDeveloperIDRequirementString() {
    return std::string("anchor apple generic and identifier \"") + expectedBundleID +
           "\" and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
           "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = \"" +
           expectedTeamID + "\"";
}

}  // namespace qb::AutoUpdateSecurityPolicy
