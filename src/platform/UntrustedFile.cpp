#include "platform/UntrustedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qb {

UntrustedFileRead readUntrustedFile(const std::string& path, size_t maxBytes, FinalLink finalLink) {
    UntrustedFileRead result;
    const int noFollow = finalLink == FinalLink::refuse ? O_NOFOLLOW : 0;
    const int fd = ::open(path.c_str(), O_RDONLY | noFollow | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        result.failure = UntrustedFileRead::Failure::cannotOpen;
        result.error = errno;
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result.failure = UntrustedFileRead::Failure::notRegularFile;
        ::close(fd);
        return result;
    }
    // One byte past the cap tells a file of exactly maxBytes from a longer one.
    std::string buffer(maxBytes + 1 > 65536 ? 65536 : maxBytes + 1, '\0');
    while (result.bytes.size() <= maxBytes) {
        const size_t want = std::min(buffer.size(), maxBytes + 1 - result.bytes.size());
        const ssize_t n = ::read(fd, buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.failure = UntrustedFileRead::Failure::readError;
            result.error = errno;
            result.bytes.clear();
            ::close(fd);
            return result;
        }
        if (n == 0) break;
        result.bytes.append(buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    if (result.bytes.size() > maxBytes) {
        result.bytes.resize(maxBytes);
        result.truncated = true;
    }
    return result;
}

}  // namespace qb
