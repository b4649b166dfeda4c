/*
 * Works out per-user folders from the environment, falling back on the password database for the
 * home. The methods that take home and configHome work on their arguments alone and read no
 * environment. No method here creates a folder or checks that one exists.
 */
#include "platform/UserDirectories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace qb {

namespace {

// Unset, empty and relative values all give an empty string. Trailing slashes go, but the root
// stays: "/home/ab//" becomes "/home/ab" and "/" remains "/".
std::string absoluteEnvironmentPath(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    std::string path(value);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string UserDirectories::homeDirectory() {
    if (auto home = absoluteEnvironmentPath("HOME"); !home.empty()) return home;
    // sysconf returns -1 when it has no limit to report; 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry gives return value 0 with found null, so both are tested. pw_dir
    // points into buffer and is copied into the returned string.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return {};
    return found->pw_dir;
}

std::string UserDirectories::applicationSupportDirectory() {
    if (auto data = absoluteEnvironmentPath("XDG_DATA_HOME"); !data.empty()) return data;
    const std::string home = homeDirectory();
    if (home.empty()) return {};
    // A root home becomes empty first, giving "/.local/share" without a double slash.
    return (home == "/" ? std::string() : home) + "/.local/share";
}

std::string UserDirectories::configHomeFromEnvironment() { return absoluteEnvironmentPath("XDG_CONFIG_HOME"); }

namespace {

// $XDG_CONFIG_HOME when it is absolute (a relative one is ignored, as the XDG base-directory rules
// say), else ~/.config; then the relative folder.
std::string inConfigHome(const std::string& home, const std::string& configHome, std::string_view relative) {
    const bool given = !configHome.empty() && configHome[0] == '/';
    std::string base = given ? configHome : home;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // "/cfg/" as configHome gives "/cfg/autostart"; "cfg" is relative, so home "/home/ab" gives
    // "/home/ab/.config/autostart".
    return (base == "/" ? std::string() : base) + (given ? "/" : "/.config/") + std::string(relative);
}

}  // namespace

std::string UserDirectories::autostartDirectory(const std::string& home, const std::string& configHome) {
    return inConfigHome(home, configHome, "autostart");
}

std::string UserDirectories::systemdUserUnitDirectory(const std::string& home, const std::string& configHome) {
    return inConfigHome(home, configHome, "systemd/user");
}

std::string UserDirectories::abbreviatingHome(const std::string& path, const std::string& home) {
    std::string base = home;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // With the root as home every absolute path would lie below it, so nothing is shortened.
    if (base.empty() || base == "/") return path;
    if (path == base) return "~";
    if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/')
        return "~" + path.substr(base.size());
    return path;
}

}  // namespace qb
