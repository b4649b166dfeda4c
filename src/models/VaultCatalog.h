#pragma once

#include <vector>

#include "models/ProtectedVault.h"

namespace qb {

// The fifteen vaults protected out of the box. The coordinator lays saved modes over them by id;
// every other field always comes from here.
namespace VaultCatalog {

std::vector<ProtectedVault> defaultVaults();

}  // namespace VaultCatalog

}  // namespace qb
