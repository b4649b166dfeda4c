#pragma once

#include <string>
#include <vector>

#include "engine/CodeSignatureInspector.h"
#include "models/AppIdentityReport.h"
#include "models/ProtectedVault.h"
#include "platform/Clock.h"

namespace qb {

// Checks and repairs what an infostealer goes after besides the vaults themselves: the owner
// applications' signatures, the credential files' modes and flags, the canary decoy and the
// files that start code at login. It keeps no state of its own; every operation runs to its end
// on the caller's thread.
class CredentialHardener {
public:
    // The clock stamps reports and stands in for a missing modification date.
    explicit CredentialHardener(CodeSignatureInspector& signatureInspector,
                                const Clock& clock = SystemClock::shared());

    // One report per browser or password-manager vault, in the order given.
    std::vector<AppIdentityReport> verifyProtectedAppIdentities(const std::vector<ProtectedVault>& vaults,
                                                                const std::string& homeDirectory) const;

private:
    AppIdentityReport verifyIdentity(const ProtectedVault& vault, const std::string& homeDirectory) const;

    CodeSignatureInspector& signatureInspector_;
    const Clock& clock_;
};

}  // namespace qb
