/*
 * Opens files for reading and keeps the descriptor only if fstat on it shows a regular file, so
 * the check and later reads concern the same file. Any failure gives an empty handle, which
 * readAll turns into nullopt.
 */
#include "platform/FileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qb {

FileHandle FileHandle::adopt(int fd) {
    FileHandle h;
    Descriptor owned(fd);
    struct stat st {};
    if (!owned || ::fstat(owned.get(), &st) != 0 || !S_ISREG(st.st_mode)) return h;
    h.fd_ = std::move(owned);
    h.status_ = st;
    return h;
}

static int openFlags(LinkPolicy links) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before adopt could turn it down.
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
    if (!fd_) return std::nullopt;
    // Refuses early by the size at opening. A file reporting size 0, as many in /proc do, passes
    // and is bounded by readCapped instead.
    if (status_.st_size > 0 && static_cast<std::size_t>(status_.st_size) > maxBytes) return std::nullopt;
    auto read = readCapped(fd_.get(), maxBytes);
    if (!read.ok() || read.truncated) return std::nullopt;
    return std::move(read.bytes);
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes, LinkPolicy links) {
    return FileHandle::openRegular(path, links).readAll(maxBytes);
}

}  // namespace qb
