#pragma once

#include <string>

namespace qb {

// Where the current user's files live.
class UserDirectories {
public:
    // $HOME when it is an absolute path, else the password database's entry; empty when neither.
    static std::string homeDirectory();
    // $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
    static std::string applicationSupportDirectory();
    // $XDG_CONFIG_HOME when it is an absolute path, else empty (the caller falls back on the home).
    static std::string configHomeFromEnvironment();
    // The per-user autostart folder: <configHome>/autostart when configHome is absolute, else
    // <home>/.config/autostart. The persistence scan and the login item both name it through this.
    static std::string autostartDirectory(const std::string& home, const std::string& configHome);
    // The user's own systemd units: <configHome>/systemd/user, else <home>/.config/systemd/user.
    static std::string systemdUserUnitDirectory(const std::string& home, const std::string& configHome);
    // "~" for the home itself and "~/rest" below it, matched by whole path components
    // ("/home/ab" never abbreviates "/home/abc/x"); anything else unchanged.
    static std::string abbreviatingHome(const std::string& path, const std::string& home);
};

}  // namespace qb
