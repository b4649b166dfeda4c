/*
 * Works on file-system objects through a pinned O_PATH descriptor instead of through their names.
 * Opening records the object's fstat, and the later methods test that recorded type before they
 * act. They then go relative to the descriptor or through its /proc/self/fd link, so a path
 * renamed or replaced meanwhile does not redirect them. The two free functions at the end take a
 * plain path and keep no handle.
 */
#include "platform/PathHandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qb {

namespace {

std::string procLink(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// folder: opened for reading; the listing closes it.
std::optional<std::vector<std::string>> listFolder(Descriptor folder) {
    if (!folder) return std::nullopt;
    DIR* dir = ::fdopendir(folder.get());
    if (dir == nullptr) return std::nullopt;
    // Released only once fdopendir has succeeded: on the failure return above, the Descriptor
    // still owns the number and closes it.
    folder.release();  // closedir closes it now
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because storing a name may leave a value in it.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    // Read before closedir, which may overwrite errno. A listing that broke off halfway is dropped
    // whole, not returned as if complete.
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
    return names;
}

}  // namespace

PathHandle::PathHandle(int fd) : fd_(fd) {
    // A failed fstat empties the handle, so a handle that tests true has a filled status_.
    if (fd_ && ::fstat(fd_.get(), &status_) != 0) fd_.reset();
}

PathHandle PathHandle::open(const std::string& path) {
    if (path.empty()) return {};
    return PathHandle(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

PathHandle PathHandle::openChild(const std::string& name) const {
    if (!fd_ || !S_ISDIR(status_.st_mode) || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string::npos)
        return {};
    return PathHandle(::openat(fd_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

bool PathHandle::changeMode(mode_t mode) const {
    if (!fd_ || S_ISLNK(status_.st_mode)) return false;
    return ::chmod(procLink(fd_.get()).c_str(), mode) == 0;
}

int PathHandle::createEmptyChild(const std::string& name, mode_t mode) const {
    if (!fd_ || !S_ISDIR(status_.st_mode) || name.empty() || name.find('/') != std::string::npos) return EINVAL;
    // O_EXCL makes an existing name, even a dangling link, fail with EEXIST. The umask still takes
    // bits away from mode.
    const Descriptor file(
        ::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    return file ? 0 : errno;
}

Descriptor PathHandle::reopenReadable() const {
    if (!fd_) return Descriptor();
    // Only these two are opened: a device's open has effects of its own.
    if (!S_ISREG(status_.st_mode) && !S_ISDIR(status_.st_mode)) return Descriptor();
    // No O_NOFOLLOW here: the /proc entry is itself a link and has to be followed. This is a new
    // open with its own permission check, so it can fail on a valid handle.
    return Descriptor(::open(procLink(fd_.get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

std::optional<int> PathHandle::inodeFlags() const {
    const Descriptor fd = reopenReadable();
    if (!fd) return std::nullopt;
    int flags = 0;  // the kernel reads and writes an int, whatever the header's type says
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;
    return flags;
}

bool PathHandle::changeInodeFlags(int set, int clear) const {
    const Descriptor fd = reopenReadable();
    if (!fd) return false;
    int flags = 0;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    // Clearing comes first, so a bit in both arguments ends up set: flags 0x30 with clear 0x10 and
    // set 0x40 give 0x60.
    flags = (flags & ~clear) | set;
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

std::optional<std::vector<std::string>> PathHandle::entryNames() const {
    if (!fd_ || !S_ISDIR(status_.st_mode)) return std::nullopt;
    return listFolder(Descriptor(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

std::optional<std::vector<std::string>> folderEntryNames(const std::string& path) {
    if (path.empty()) return std::nullopt;
    return listFolder(Descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC)));
}

bool hasImmutableFlag(const std::string& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return false;
    // The mask tells whether the file system reports this attribute at all. False therefore also
    // covers "not reported" and a failed statx.
    return (sx.stx_attributes_mask & STATX_ATTR_IMMUTABLE) != 0 && (sx.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
}

}  // namespace qb
