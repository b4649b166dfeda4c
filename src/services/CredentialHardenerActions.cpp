/*
 * Narrows the modes of credential folders and files to their owner and switches the immutable
 * flag. Each operation first opens a handle, then checks owner and type on it, and changes the
 * mode or flag through that same handle, so the object checked is the object changed. A failed
 * open, a foreign owner or an unexpected type is skipped, not reported as an error.
 */
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "platform/PathHandle.h"
#include "services/CredentialHardener.h"

namespace qb {

namespace {

constexpr std::array<std::string_view, 5> kCredentialFolders{".ssh", ".aws", ".azure", ".gnupg", ".kube"};
constexpr std::array<std::string_view, 7> kCredentialDotFiles{".s3cfg", ".npmrc",  ".pypirc", ".netrc",
                                                               ".git-credentials", ".pgpass", ".my.cnf"};

// Owner read and write, the owner's execute bit kept, nothing for anyone else.
mode_t fileTargetMode(mode_t mode) { return (mode & 0100) | 0600; }

// Public keys and the list of known hosts hold no secrets, so their modes are left alone.
bool isSkippedInFolder(const std::string& name) { return name.ends_with(".pub") || name == "known_hosts"; }

// The handle is tested first, so status() is not read from a failed open.
bool ownedBy(const PathHandle& handle, uid_t owner) { return handle && handle.status().st_uid == owner; }

}  // namespace

int CredentialHardener::hardenOpenedFolder(const PathHandle& folder, uid_t owner) {
    if (!ownedBy(folder, owner) || !S_ISDIR(folder.status().st_mode)) return 0;
    // The folder is closed to others before its entries are handled; if that fails, the entries
    // are not touched.
    if (!folder.changeMode(0700)) return 0;
    int count = 1;
    const auto names = folder.entryNames();
    // An unreadable listing still counts the folder's own change, so the result is 1.
    if (!names) return count;
    for (const auto& name : *names) {
        if (isSkippedInFolder(name)) continue;
        // The entry itself, relative to the checked folder: a link opens as the link and is skipped.
        const PathHandle child = folder.openChild(name);
        if (!ownedBy(child, owner)) continue;
        const mode_t mode = child.status().st_mode;
        // A subfolder gets 0700 but is not entered, which already bars other users from what lies
        // below it.
        if (S_ISDIR(mode)) {
            if (child.changeMode(0700)) ++count;
        } else if (S_ISREG(mode)) {
            // 0644 becomes 0600 and 0755 becomes 0700.
            if (child.changeMode(fileTargetMode(mode))) ++count;
        }
    }
    return count;
}

int CredentialHardener::hardenPermissions(const std::string& homeDirectory) const {
    const uid_t user = ::getuid();
    int count = 0;
    for (const auto folder : kCredentialFolders)
        count += hardenOpenedFolder(PathHandle::open(joinedPath(homeDirectory, folder)), user);
    for (const auto name : kCredentialDotFiles) {
        const PathHandle file = PathHandle::open(joinedPath(homeDirectory, name));
        if (!ownedBy(file, user) || !S_ISREG(file.status().st_mode)) continue;
        if (file.changeMode(fileTargetMode(file.status().st_mode))) ++count;
    }
    return count;
}

bool CredentialHardener::setImmutableLock(const std::string& path, bool locked) const {
    const PathHandle handle = PathHandle::open(path);
    if (!ownedBy(handle, ::getuid())) return false;
    const mode_t mode = handle.status().st_mode;
    if (!S_ISREG(mode) && !S_ISDIR(mode)) return false;
    // Linux lets only a process with CAP_LINUX_IMMUTABLE change this flag, so an ordinary user's
    // call is refused.
    return handle.changeInodeFlags(locked ? FS_IMMUTABLE_FL : 0, FS_IMMUTABLE_FL);
}

}  // namespace qb
