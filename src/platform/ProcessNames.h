#pragma once

#include <string>
#include <string_view>

namespace qb {

// Debian installs some tools under a versioned or alternative name, which is what
// /proc/PID/exe shows (python3 as python3.11, sh as dash). Maps such a base name back to the
// name the tool is known by ("python3", "sh"); any other name is returned unchanged.
std::string canonicalProcessName(std::string_view baseName);

// Merged /usr: a table path under /bin/, /sbin/ or /lib/ also matches the same path under
// /usr/. True when path equals tablePath or is its /usr twin.
bool tablePathMatches(std::string_view tablePath, std::string_view path);

// The table form of a path under /usr/bin/, /usr/sbin/ or /usr/lib/ ("/usr/bin/zsh" gives
// "/bin/zsh"); empty for any other path. Lets a set of table paths be searched for a live path.
std::string unmergedUsrPath(std::string_view path);

}  // namespace qb
