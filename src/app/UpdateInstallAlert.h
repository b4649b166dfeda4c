#pragma once

#include "coordinator/ProtectionCoordinator.h"

namespace qb {

// The warning shown before an update's restart resumes the processes waiting for a verdict.
class UpdateInstallAlert {
public:
    // Application-modal; true only when the install button was chosen.
    static bool ask(const UpdateInstallConfirmation& confirmation);
};

}  // namespace qb
