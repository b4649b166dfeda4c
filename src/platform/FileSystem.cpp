/*
 * Wraps single Linux file-system calls and turns their outcome into a value: an optional or an
 * empty Descriptor where something is read or opened, 0 or the errno where something is changed.
 * The functions keep no state between calls. Those taking a path resolve it anew each time, so two
 * calls may meet different objects; those taking a descriptor stay with the object it was opened
 * on.
 */
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qb {

std::optional<struct stat> fileStatus(const std::string& path, LinkPolicy links) {
    struct stat st {};
    const int rc = links == LinkPolicy::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::nullopt;
    return st;
}

// A dangling link counts as absent, and so does a path whose status is denied, because every stat
// failure gives false.
bool pathExists(const std::string& path) { return fileStatus(path, LinkPolicy::follow).has_value(); }

bool isFolder(const std::string& path) {
    const auto st = fileStatus(path, LinkPolicy::follow);
    return st && S_ISDIR(st->st_mode);
}

bool canListFolder(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    ::closedir(dir);
    return true;
}

std::optional<std::vector<std::string>> firstFolderEntries(const std::string& path, size_t limit) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    // Only kept names count towards the limit: with limit 2, a listing of ".", "a", "..", "b"
    // gives "a" and "b". A limit of 0 gives an empty list, not nothing, for a folder that opens.
    while (names.size() < limit) {
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

std::optional<std::string> resolvedPath(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, hence the free below.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

int renameWithoutReplacing(const std::string& from, const std::string& to) {
    // The kernel tests and renames in one step, so nothing can appear at `to` in between; an
    // occupied `to` gives EEXIST.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int createFolder(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno; }

int changeMode(const std::string& path, mode_t mode) { return ::chmod(path.c_str(), mode) == 0 ? 0 : errno; }

int renameReplacing(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

Descriptor createExclusiveFile(const std::string& path, mode_t mode) {
    return Descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

std::optional<Date> creationDate(const std::string& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return std::nullopt;
    // statx succeeds even where no creation time is kept; only the returned mask tells whether the
    // field was filled.
    if ((sx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
    return Date::fromUnix(static_cast<double>(sx.stx_btime.tv_sec) + sx.stx_btime.tv_nsec / 1e9);
}

bool isWritableByUs(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

Descriptor openForReading(int dirFd, const char* name, bool folder, LinkPolicy links, bool keepAccessTime) {
    // O_NONBLOCK lets the open of a FIFO return at once. Without `folder` the type is not checked,
    // so a caller that needs a regular file must look at descriptorStatus.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == LinkPolicy::refuse ? O_NOFOLLOW : 0) |
                      (folder ? O_DIRECTORY : 0);
    int fd = ::openat(dirFd, name, flags | (keepAccessTime ? O_NOATIME : 0));
    // Not ours and no CAP_FOWNER: the access time may move then.
    if (fd < 0 && keepAccessTime && errno == EPERM) fd = ::openat(dirFd, name, flags);
    return Descriptor(fd);
}

Descriptor openForReading(const std::string& path, bool folder, LinkPolicy links, bool keepAccessTime) {
    return openForReading(AT_FDCWD, path.c_str(), folder, links, keepAccessTime);
}

std::optional<struct stat> descriptorStatus(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    return st;
}

void forEachFolderEntry(int folderFd, const std::function<void(int folderFd, const char* name, const struct stat&)>& visit) {
    const int listed = ::dup(folderFd);  // the listing owns its own descriptor
    if (listed < 0) return;
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
        ::close(listed);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An entry may vanish between listing and status; it is then passed over.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        visit(folderFd, entry->d_name, st);
    }
    ::closedir(dir);
}

std::string descriptorPath(int fd) {
    char target[PATH_MAX + 1];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    // readlink cuts a long target silently, so a completely filled buffer is treated as cut.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return {};
    std::string path(target, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (!path.ends_with(kDeleted)) return path;
    // A file may really be named "x (deleted)". Only a link count of 0 shows that the kernel added
    // the ending; with a count of 1 the name stays whole.
    const auto st = descriptorStatus(fd);
    if (st && st->st_nlink == 0) path.resize(path.size() - kDeleted.size());
    return path;
}

}  // namespace qb
