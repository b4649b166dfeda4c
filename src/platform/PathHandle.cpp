#include "platform/PathHandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qb {

namespace {

std::string procLink(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Takes over dirFd, a folder opened for reading.
std::optional<std::vector<std::string>> listFolder(int dirFd) {
    if (dirFd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
    return names;
}

}  // namespace

PathHandle::PathHandle(int fd) {
    if (fd < 0) return;
    if (::fstat(fd, &status_) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

PathHandle::~PathHandle() {
    if (fd_ >= 0) ::close(fd_);
}

PathHandle::PathHandle(PathHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)), status_(other.status_) {}

PathHandle& PathHandle::operator=(PathHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        status_ = other.status_;
    }
    return *this;
}

PathHandle PathHandle::open(const std::string& path) {
    if (path.empty()) return {};
    return PathHandle(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

PathHandle PathHandle::openChild(const std::string& name) const {
    if (fd_ < 0 || !S_ISDIR(status_.st_mode) || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string::npos)
        return {};
    return PathHandle(::openat(fd_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

bool PathHandle::changeMode(mode_t mode) const {
    if (fd_ < 0 || S_ISLNK(status_.st_mode)) return false;
    return ::chmod(procLink(fd_).c_str(), mode) == 0;
}

int PathHandle::reopenReadable() const {
    if (fd_ < 0) return -1;
    // Only these two are opened: a device's open has effects of its own.
    if (!S_ISREG(status_.st_mode) && !S_ISDIR(status_.st_mode)) return -1;
    return ::open(procLink(fd_).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

std::optional<int> PathHandle::inodeFlags() const {
    const int fd = reopenReadable();
    if (fd < 0) return std::nullopt;
    int flags = 0;  // the kernel reads and writes an int, whatever the header's type says
    const bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    if (!ok) return std::nullopt;
    return flags;
}

bool PathHandle::changeInodeFlags(int set, int clear) const {
    const int fd = reopenReadable();
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = (flags & ~clear) | set;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

std::optional<std::vector<std::string>> PathHandle::entryNames() const {
    if (fd_ < 0 || !S_ISDIR(status_.st_mode)) return std::nullopt;
    return listFolder(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::optional<std::vector<std::string>> folderEntryNames(const std::string& path) {
    if (path.empty()) return std::nullopt;
    return listFolder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
}

bool hasImmutableFlag(const std::string& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return false;
    return (sx.stx_attributes_mask & STATX_ATTR_IMMUTABLE) != 0 && (sx.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
}

}  // namespace qb
