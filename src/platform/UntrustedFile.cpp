/*
 * Opens a file, checks its type and reads it up to a byte limit, stopping at the first step that
 * fails. The contents are filled in only once all three have succeeded.
 */
#include "platform/UntrustedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Descriptor.h"
#include "platform/FileSystem.h"

namespace qb {

UntrustedFileRead readUntrustedFile(const std::string& path, size_t maxBytes, FinalLink finalLink) {
    UntrustedFileRead result;
    const int noFollow = finalLink == FinalLink::refuse ? O_NOFOLLOW : 0;
    const Descriptor fd(::open(path.c_str(), O_RDONLY | noFollow | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        result.failure = UntrustedFileRead::Failure::cannotOpen;
        result.error = errno;
        return result;
    }
    // The type is taken from the open descriptor, not the path, so replacing the file after the
    // open cannot change what was checked.
    const auto st = descriptorStatus(fd.get());
    if (!st || !S_ISREG(st->st_mode)) {
        // error stays 0 for this failure.
        result.failure = UntrustedFileRead::Failure::notRegularFile;
        return result;
    }
    auto read = readCapped(fd.get(), maxBytes);
    if (!read.ok()) {
        result.failure = UntrustedFileRead::Failure::readError;
        result.error = read.error;
        return result;
    }
    result.bytes = std::move(read.bytes);
    result.truncated = read.truncated;
    return result;
}

}  // namespace qb
