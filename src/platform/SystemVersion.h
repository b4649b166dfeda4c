#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb {

// The running system's version: VERSION_ID of an os-release text, quotes removed, with ".0"
// appended when it is a single component ("12" reads "12.0"); nothing when it is absent.
std::optional<std::string> systemVersionFromOsRelease(std::string_view osReleaseText);
// Of /etc/os-release (or /usr/lib/os-release when that is missing).
std::optional<std::string> runningSystemVersion();
// The system's name for the user: NAME of an os-release text, quotes removed; "Linux" when absent.
std::string systemNameFromOsRelease(std::string_view osReleaseText);
std::string runningSystemName();

}  // namespace qb
