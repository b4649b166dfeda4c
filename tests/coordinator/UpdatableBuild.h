#pragma once

#include <array>
#include <cstdint>

#include "platform/CodeIdentity.h"
#include "services/AutoUpdateSecurityPolicy.h"

namespace qb::test {

// A key pinned for the update publisher, as a build that can update has; nothing signed with it
// is ever made, so no staged bundle verifies with it.
inline PublisherKeys updatablePublisherKeys() {
    return {{AutoUpdateSecurityPolicy::expectedTeamID, std::array<uint8_t, 32>{}}};
}

}  // namespace qb::test
