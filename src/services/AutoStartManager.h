#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// The autostart error of our own; file-system failures come as std::system_error.
class AutoStartError : public std::exception {
public:
    static constexpr std::string_view domain = "pro.quellbarrow.autostart";
    static constexpr int executablePathUnresolved = 1;

    explicit AutoStartError(int code = executablePathUnresolved) : code_(code) {}
    int code() const { return code_; }
    // The localized description, the same in every language.
    const char* what() const noexcept override { return "Could not resolve Quellbarrow executable path."; }

private:
    int code_;
};

// Start at login: an XDG autostart entry in the user's autostart folder that runs our executable
// when the desktop session begins. It writes, reads and removes that one file and starts nothing;
// a change takes effect at the next login. No queue, lock or state of its own: every operation runs
// on the caller's thread.
class AutoStartManager {
public:
    static constexpr std::string_view agentLabel = "pro.quellbarrow.macos";
    static constexpr std::string_view plistFileName = "pro.quellbarrow.macos.desktop";

    // `configHome` is $XDG_CONFIG_HOME as the application found it (empty: the home's .config).
    explicit AutoStartManager(std::string configHome = {}) : configHome_(std::move(configHome)) {}
    // The persistence scan takes the same one, so both name the same folder.
    const std::string& configHome() const { return configHome_; }

    // <autostart folder>/pro.quellbarrow.macos.desktop
    std::string launchAgentPlistURL(const std::string& homeDirectory) const;
    // True exactly when the entry parses and its enabled flag reads "true".
    bool isEnabled(const std::string& homeDirectory) const;
    // The executable the entry's Exec names, when the entry parses and Exec is one quoted path.
    std::optional<std::string> registeredExecutablePath(const std::string& homeDirectory) const;
    // Writes (true) or removes (false) the entry. Throws AutoStartError when enabling has no usable
    // executable path, std::system_error when a folder or file cannot be made or removed.
    void setEnabled(bool enabled, const std::optional<std::string>& executablePath,
                    const std::string& homeDirectory) const;
    // Rewrites the entry when it is enabled and names another executable; true when it did.
    bool refreshExecutablePathIfNeeded(const std::optional<std::string>& executablePath,
                                       const std::string& homeDirectory) const;

    // The entry's exact text for an executable path, and the path back from an entry's text.
    static std::string desktopEntryText(std::string_view executablePath);
    static std::optional<std::string> executablePathInEntry(std::string_view entryText);
    static bool isEnabledInEntry(std::string_view entryText);

private:
    std::string configHome_;
};

}  // namespace qb
