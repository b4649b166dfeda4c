/*
 * Closes owned descriptors, raises the process's descriptor limit, and reads or writes through a
 * descriptor until the work is complete. Both transfer loops retry a call that a signal
 * interrupted, carry on after a partial one and report failure as an errno value. Neither closes
 * the descriptor, which stays with the caller.
 */
#include "platform/Descriptor.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace qb {

void Descriptor::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::size_t raiseDescriptorLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t wanted = limit.rlim_max;
        limit.rlim_cur = wanted;
        // The failed call leaves the wanted value in limit, so the limit really in force is read
        // again.
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::size_t>::max()
                                           : static_cast<std::size_t>(limit.rlim_cur);
}

CappedRead readCapped(int fd, std::size_t maxBytes, bool shortReadEnds) {
    CappedRead result;
    // One byte past the cap tells a file of exactly maxBytes from a longer one.
    char buffer[65536];
    off_t offset = 0;
    bool seekable = true;
    // Adding one to the largest size would wrap to 0 and read nothing.
    const std::size_t limit = maxBytes == std::numeric_limits<std::size_t>::max() ? maxBytes : maxBytes + 1;
    while (result.bytes.size() < limit) {
        const std::size_t want = std::min(sizeof buffer, limit - result.bytes.size());
        // pread leaves the descriptor's own position alone. A pipe or socket answers ESPIPE, and
        // the loop switches to plain reads for good.
        ssize_t n = seekable ? ::pread(fd, buffer, want, offset) : ::read(fd, buffer, want);
        if (n < 0 && errno == ESPIPE && seekable) {
            seekable = false;
            continue;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            result.bytes.clear();
            return result;
        }
        if (n == 0) break;
        result.bytes.append(buffer, static_cast<std::size_t>(n));
        offset += n;
        if (shortReadEnds && static_cast<std::size_t>(n) < want) break;
    }
    // With a cap of 10, a file of 11 bytes is read to 11, cut to 10 and marked truncated; one of
    // 10 is not.
    if (result.bytes.size() > maxBytes) {
        result.bytes.resize(maxBytes);
        result.truncated = true;
    }
    return result;
}

int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may take only part of the bytes; the next one starts at the first byte not yet
        // written.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace qb
