#pragma once

#include <string_view>
#include <vector>

#include "models/ProtectedVault.h"

namespace qb {

// The fifteen vaults protected out of the box. The coordinator lays saved modes over them by id;
// every other field always comes from here.
namespace VaultCatalog {

std::vector<ProtectedVault> defaultVaults();

// The keyring vault ("pm.keychain") stands for the desktop secret stores.
inline constexpr std::string_view keyringVaultName = "GNOME Keyring & KWallet";

}  // namespace VaultCatalog

}  // namespace qb
