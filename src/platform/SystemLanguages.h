#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qb {

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The user's preferred languages, most wanted first, as locale tags ("pl_PL.UTF-8", "en").
// LANGUAGE (colon-separated) counts only when the messages locale is set and is not C or POSIX,
// as gettext does; otherwise the first non-empty of LC_ALL, LC_MESSAGES and LANG.
std::vector<std::string> preferredLanguages(const EnvironmentLookup& lookup);
// The same, from this process's environment.
std::vector<std::string> systemPreferredLanguages();

}  // namespace qb
