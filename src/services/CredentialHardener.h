#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/CodeSignatureInspector.h"
#include "models/AppIdentityReport.h"
#include "models/ProtectedVault.h"
#include "platform/Clock.h"

namespace qb {

class PathHandle;

// Checks and repairs what an infostealer goes after besides the vaults themselves: the owner
// applications' signatures, the credential files' modes and flags, the canary decoy and the
// files that start code at login. It keeps no state of its own; every operation runs to its end
// on the caller's thread.
class CredentialHardener {
public:
    static constexpr std::string_view canaryVaultID = "canary.honeypot";
    static constexpr std::string_view canaryDirectoryName = ".quellbarrow-canary";
    static constexpr std::string_view canaryMarkerName = ".metadata_never_index";
    static constexpr std::string_view canaryCredentialFileName = "aws_recovery_keys.ini";
    static constexpr std::string_view systemAutostartDirectory = "/etc/xdg/autostart";
    static constexpr std::string_view systemSystemdUnitDirectory = "/etc/systemd/user";

    // The clock stamps reports and stands in for a missing modification date.
    explicit CredentialHardener(CodeSignatureInspector& signatureInspector,
                                const Clock& clock = SystemClock::shared());

    // One report per browser or password-manager vault, in the order given.
    std::vector<AppIdentityReport> verifyProtectedAppIdentities(const std::vector<ProtectedVault>& vaults,
                                                                const std::string& homeDirectory) const;

    static constexpr std::string_view ptraceScopePath = "/proc/sys/kernel/yama/ptrace_scope";

    // The 17 audited credential files and folders, in their fixed order, then the Yama ptrace
    // scope read from ptraceScopeFile. Only reads.
    std::vector<CredentialAuditItem> auditShellCredentials(
        const std::string& homeDirectory,
        const std::string& ptraceScopeFile = std::string(CredentialHardener::ptraceScopePath)) const;

    // Tightens the credential folders, their direct entries and the credential dot-files owned by
    // the current user; returns how many mode changes succeeded.
    int hardenPermissions(const std::string& homeDirectory) const;
    // One credential folder already opened and checked: 0700 for it, then its direct entries
    // through its own descriptor (so a name swapped for a link meanwhile leads nowhere else).
    static int hardenOpenedFolder(const PathHandle& folder, uid_t owner);
    // Sets or clears the immutable flag of a file or folder owned by the current user; false for
    // a link, another owner, any other type or a refused change.
    bool setImmutableLock(const std::string& path, bool locked) const;

    static std::string canaryDirectoryPath(const std::string& homeDirectory);
    static std::string canaryCredentialFilePath(const std::string& homeDirectory);
    static ProtectedVault makeCanaryVault(const std::string& homeDirectory);
    // Creates or refreshes the canary folder, its marker and a decoy with fresh keys. Throws
    // std::system_error when the folder cannot be made (a link or non-folder at its path included)
    // or the decoy cannot be written.
    ProtectedVault deployCanaryTrap(const std::string& homeDirectory) const;
    // Deletes the canary folder with everything in it; never reports.
    void removeCanaryTrap(const std::string& homeDirectory) const;
    // The five decoy lines with two fresh UUIDs.
    static std::string makeCanaryDecoyText();

    // The autostart entries and the systemd user units (the user's folder, then the system's, of
    // each) and the fixed shell-profile, Git and SSH files, compared with the baseline
    // (path -> SHA-256), flagged ones first. The user's autostart folder is
    // UserDirectories::autostartDirectory(homeDirectory, configHome), the one the login item is
    // written to, and the user's units are in systemdUserUnitDirectory; configHome is
    // $XDG_CONFIG_HOME or empty.
    std::vector<PersistenceWatchEntry> scanPersistenceEntries(
        const std::string& homeDirectory, const std::map<std::string, std::string>& baselineHashes,
        const std::string& configHome,
        const std::string& systemAutostartDirectory = std::string(CredentialHardener::systemAutostartDirectory),
        const std::string& systemSystemdUnitDirectory = std::string(CredentialHardener::systemSystemdUnitDirectory)) const;

private:
    AppIdentityReport verifyIdentity(const ProtectedVault& vault, const std::string& homeDirectory) const;
    std::optional<PersistenceWatchEntry> buildPersistenceEntry(std::string_view type, const std::string& path,
                                                               const std::map<std::string, std::string>& baseline) const;
    // base joined with one relative path as standard path joining does: no doubled or trailing slash.
    static std::string joinedPath(const std::string& base, std::string_view relative);

    CodeSignatureInspector& signatureInspector_;
    const Clock& clock_;
};

}  // namespace qb
