/*
 * Maps differing names of the same program or path onto one form, so that lookups by name need a
 * single entry. Base names go through a table of exact alternatives and then one of versioned
 * stems. Paths under /usr are related to the short /bin, /sbin and /lib forms by dropping "/usr".
 */
#include "platform/ProcessNames.h"

#include <array>
#include <utility>

namespace qb {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A non-empty run of digits, optionally followed by "." and more such runs: "11", "36.0".
bool isVersion(std::string_view text) {
    if (text.empty()) return false;
    bool lastWasDigit = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            lastWasDigit = true;
        } else if (c == '.' && lastWasDigit) {
            // A dot is accepted only straight after a digit, so ".5" and "3..1" fail; the final
            // return refuses "36." for ending in a dot.
            lastWasDigit = false;
        } else {
            return false;
        }
    }
    return lastWasDigit;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kAlternativeNames = {{
    {"dash", "sh"},
    {"mawk", "awk"},
    {"original-awk", "awk"},
    {"nodejs", "node"},
    {"nc.openbsd", "nc"},
    {"nc.traditional", "nc"},
    {"gdm3", "gdm"},
    {"mariadb", "mysql"},
    {"mariadb-dump", "mysqldump"},
}};

// Versioned names: the stem followed by a version ("python3.11", "perl5.36.0", "ruby3.1").
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kVersionedStems = {{
    {"python3.", "python3"},
    {"python2.", "python2"},
    {"perl5.", "perl"},
    {"ruby", "ruby"},
    {"php", "php"},
    {"pypy3.", "pypy3"},
}};

// The closing slash matters: "/lib64/x" does not count as being under "/lib/".
constexpr std::array<std::string_view, 3> kMergedRoots = {"/bin/", "/sbin/", "/lib/"};

}  // namespace

std::string canonicalProcessName(std::string_view baseName) {
    for (const auto& [name, canonical] : kAlternativeNames)
        if (baseName == name) return std::string(canonical);
    // "python3.11" leaves "11" and becomes "python3", while "python3.11-config" leaves "11-config"
    // and stays as it is. A bare "ruby" leaves nothing, which is no version, and is returned
    // unchanged below.
    for (const auto& [stem, canonical] : kVersionedStems)
        if (startsWith(baseName, stem) && isVersion(baseName.substr(stem.size()))) return std::string(canonical);
    return std::string(baseName);
}

bool tablePathMatches(std::string_view tablePath, std::string_view path) {
    if (path == tablePath) return true;
    if (!startsWith(path, "/usr/")) return false;
    // Works in one direction: path "/usr/bin/ls" matches the table's "/bin/ls", but path "/bin/ls"
    // does not match a table entry "/usr/bin/ls". Dropping 4 characters keeps the slash after
    // "/usr".
    for (auto root : kMergedRoots)
        if (startsWith(tablePath, root)) return path.substr(4) == tablePath;
    return false;
}

std::string unmergedUsrPath(std::string_view path) {
    if (!startsWith(path, "/usr/")) return {};
    const auto rest = path.substr(4);
    for (auto root : kMergedRoots)
        if (startsWith(rest, root)) return std::string(rest);
    // Empty means there is no short form, as for "/usr/local/bin/x", whose rest starts with
    // "/local/".
    return {};
}

}  // namespace qb
