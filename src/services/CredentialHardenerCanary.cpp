#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/Uuid.h"
#include "services/CredentialHardener.h"

namespace qb {

namespace {

// Ten upper-case letters opening with the cloud vendor's long-term key-ID prefix.
constexpr std::string_view kDecoyKeyIDPrefix = "AKIAQUELLB";
// Twenty-five lower-case letters and underscores, ending in an underscore.
constexpr std::string_view kDecoySecretPrefix = "quellbarrow_decoy_secret_";
static_assert(kDecoyKeyIDPrefix.size() == 10 && kDecoySecretPrefix.size() == 25);

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error != 0 ? error : EIO, std::generic_category(), what);
}

// An owned folder descriptor.
struct FolderDescriptor {
    int fd = -1;
    ~FolderDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string CredentialHardener::canaryDirectoryPath(const std::string& homeDirectory) {
    return joinedPath(homeDirectory, canaryDirectoryName);
}

std::string CredentialHardener::canaryCredentialFilePath(const std::string& homeDirectory) {
    return joinedPath(canaryDirectoryPath(homeDirectory), canaryCredentialFileName);
}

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

ProtectedVault CredentialHardener::deployCanaryTrap(const std::string& homeDirectory) const {
    const std::string folder = canaryDirectoryPath(homeDirectory);
    // The path itself first: a link or a file there is refused, so nothing below lands in a
    // folder a link points to.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) throwErrno(ELOOP, "canary folder is a symbolic link");
        if (!S_ISDIR(st.st_mode)) throwErrno(ENOTDIR, "canary path is not a folder");
    } else if (errno != ENOENT) {
        throwErrno(errno, "cannot inspect the canary folder");
    } else if (!AtomicFile::createDirectories(folder, 0700)) {
        throwErrno(errno, "cannot create the canary folder");
    }

    FolderDescriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.fd < 0) throwErrno(errno, "cannot open the canary folder");
    (void)::fchmod(dir.fd, 0700);  // best effort
    const int marker = ::openat(dir.fd, std::string(canaryMarkerName).c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (marker >= 0) ::close(marker);  // an existing marker (or anything at its name) is left alone

    const std::string decoy = canaryCredentialFilePath(homeDirectory);
    if (!AtomicFile::write(decoy, makeCanaryDecoyText(), 0600)) throwErrno(errno, "cannot write the canary decoy");
    return makeCanaryVault(homeDirectory);
}

void CredentialHardener::removeCanaryTrap(const std::string& homeDirectory) const {
    std::error_code ignored;
    std::filesystem::remove_all(canaryDirectoryPath(homeDirectory), ignored);
}

}  // namespace qb
