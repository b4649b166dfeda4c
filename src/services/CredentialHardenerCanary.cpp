/*
 * Plants a decoy credentials file in a folder under a given home directory, describes that folder
 * as a vault to monitor, and removes it again. Deployment checks the path, creates the folder if
 * needed, opens a handle on it, sets its mode and only then writes the decoy. The path helpers are
 * shared by deployment, vault description and removal, so these agree on the location. A failed
 * deployment step ends in a std::system_error, so no vault is returned for a half-made trap.
 */
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/PathHandle.h"
#include "platform/Uuid.h"
#include "services/CredentialHardener.h"

namespace qb {

namespace {

// Ten upper-case letters opening with the cloud vendor's long-term key-ID prefix.
constexpr std::string_view kDecoyKeyIDPrefix = "AKIAQUELLB";
// Twenty-five lower-case letters and underscores, ending in an underscore.
constexpr std::string_view kDecoySecretPrefix = "quellbarrow_decoy_secret_";
// A prefix of another length stops the build here. The key ID made below is these 10 characters
// plus 16 more, 26 in all.
static_assert(kDecoyKeyIDPrefix.size() == 10 && kDecoySecretPrefix.size() == 25);

// An error of 0 becomes EIO, so the exception never carries a code that means success.
[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error != 0 ? error : EIO, std::generic_category(), what);
}

}  // namespace

std::string CredentialHardener::canaryDirectoryPath(const std::string& homeDirectory) {
    return joinedPath(homeDirectory, canaryDirectoryName);
}

// Builds on canaryDirectoryPath, so the decoy lies inside the folder that the vault monitors.
std::string CredentialHardener::canaryCredentialFilePath(const std::string& homeDirectory) {
    return joinedPath(canaryDirectoryPath(homeDirectory), canaryCredentialFileName);
}

// The id is a constant, so repeated calls describe the same vault; only the monitored path depends
// on the home directory.
ProtectedVault CredentialHardener::makeCanaryVault(const std::string& homeDirectory) {
    return ProtectedVault{
        .id = std::string(canaryVaultID),
        .name = "Canary Honeypot Tripwire",
        .vendor = "Quellbarrow Decoy Sensor",
        .category = VaultCategory::canaryTrap,
        .iconSymbol = "sensor.tag.radiowaves.forward.fill",
        .accentHex = "#FF453A",
        .monitoredPaths = {canaryDirectoryPath(homeDirectory)},
        .appBundlePaths = {},
        .ownerMatcher = {.allowedBundleIDPrefixes = {},
                         .allowedTeamIDs = {},
                         .allowedAppleProcessNames = {},
                         .allowedExecutableNames = {},
                         .requireValidCodeSignatureForApps = true},
        .mode = VaultProtectionMode::armedHold,
        .keychainServiceLabels = {},
    };
}

// Two fresh UUIDs make the key values differ from one deployment to the next. The hyphens of the
// first are removed before the cut, so the 16 characters taken are all hex digits; the second
// keeps its hyphens.
std::string CredentialHardener::makeCanaryDecoyText() {
    std::string keyDigits = Uuid::random().string();
    keyDigits.erase(std::remove(keyDigits.begin(), keyDigits.end(), '-'), keyDigits.end());
    return "# Quellbarrow Decoy Honeypot \u2014 DO NOT ACCESS\n"
           "# Any process opening this file triggers an immediate infostealer alert and SIGSTOP hold.\n"
           "[default]\n"
           "aws_access_key_id = " +
           std::string(kDecoyKeyIDPrefix) + keyDigits.substr(0, 16) +
           "\n"
           "aws_secret_access_key = " +
           std::string(kDecoySecretPrefix) + Uuid::random().string();
}

// May be run again on an existing folder: the folder is reused, its mode is set again and the
// decoy is written with new key values.
ProtectedVault CredentialHardener::deployCanaryTrap(const std::string& homeDirectory) const {
    const std::string folder = canaryDirectoryPath(homeDirectory);
    // The path itself first: a link or a file there is refused, so nothing below lands in a
    // folder a link points to.
    if (!fileStatus(folder, LinkPolicy::refuse)) {
        // ENOENT alone means the path is free. Another error, such as a parent that may not be
        // searched, stops here before anything is created.
        if (errno != ENOENT) throwErrno(errno, "cannot inspect the canary folder");
        if (!AtomicFile::createDirectories(folder, 0700)) throwErrno(errno, "cannot create the canary folder");
    }
    const PathHandle dir = PathHandle::open(folder);
    if (!dir) throwErrno(errno, "cannot open the canary folder");
    // The type is read from the open handle, so these tests cover the same object that changeMode
    // and createEmptyChild act on, even if the path changed after the first check.
    if (S_ISLNK(dir.status().st_mode)) throwErrno(ELOOP, "canary folder is a symbolic link");
    if (!S_ISDIR(dir.status().st_mode)) throwErrno(ENOTDIR, "canary path is not a folder");
    // A decoy in a folder others may list would be no secret: the mode is a condition.
    if (!dir.changeMode(0700)) throwErrno(errno, "cannot make the canary folder private");
    // An existing marker (or anything at its name) is left alone.
    (void)dir.createEmptyChild(std::string(canaryMarkerName), 0644);

    const std::string decoy = canaryCredentialFilePath(homeDirectory);
    if (!AtomicFile::write(decoy, makeCanaryDecoyText(), 0600)) throwErrno(errno, "cannot write the canary decoy");
    return makeCanaryVault(homeDirectory);
}

// Works on the folder rather than on the files deployment made, so anything else placed in it goes
// too.
void CredentialHardener::removeCanaryTrap(const std::string& homeDirectory) const {
    FileTree::remove(canaryDirectoryPath(homeDirectory));
}

}  // namespace qb
