#include "platform/FileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qb {

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)), status_(other.status_) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        status_ = other.status_;
    }
    return *this;
}

FileHandle FileHandle::adopt(int fd) {
    FileHandle h;
    if (fd < 0) return h;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return h;
    }
    h.fd_ = fd;
    h.status_ = st;
    return h;
}

static int openFlags(LinkPolicy links) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == LinkPolicy::refuse) flags |= O_NOFOLLOW;
    return flags;
}

FileHandle FileHandle::openRegular(const std::string& path, LinkPolicy links) {
    if (path.empty()) return {};
    return adopt(::open(path.c_str(), openFlags(links)));
}

FileHandle FileHandle::openRegularAt(int dirFd, const char* name, LinkPolicy links) {
    if (dirFd < 0 || name == nullptr || *name == '\0') return {};
    return adopt(::openat(dirFd, name, openFlags(links)));
}

std::optional<std::string> FileHandle::readAll(std::size_t maxBytes) const {
    if (fd_ < 0) return std::nullopt;
    std::string out;
    if (status_.st_size > 0) {
        if (static_cast<std::size_t>(status_.st_size) > maxBytes) return std::nullopt;
        out.reserve(static_cast<std::size_t>(status_.st_size));
    }
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > maxBytes) return std::nullopt;
        out.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return out;
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes, LinkPolicy links) {
    return FileHandle::openRegular(path, links).readAll(maxBytes);
}

}  // namespace qb
