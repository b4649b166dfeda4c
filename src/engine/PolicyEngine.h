#pragma once

#include <string>
#include <string_view>

namespace qb {

// Decides whether an access to a vault is allowed. The path helpers give every path comparison
// of the engine one canonical form.
class PolicyEngine {
public:
    // Trims, expands "~" and "~/", folds /private/var and /private/tmp, drops trailing slashes.
    // Links, "." and ".." and repeated slashes are left alone.
    static std::string normalizePath(std::string_view path, std::string_view homeDirectory);
    // Browser caches that never hold secrets (GPU, shader, code caches, crash dumps).
    static bool isNonSecretRuntimeCachePath(std::string_view path);
    // Equal to the prefix or under it; both sides already normalised.
    static bool pathMatchesVaultPrefix(std::string_view path, std::string_view vaultPrefix);
};

}  // namespace qb
