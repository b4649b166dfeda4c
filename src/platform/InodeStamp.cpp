/*
 * Turns the result of a stat call into a comparable stamp. The three lookups differ only in how
 * they reach the file, and share one conversion; an empty path, a negative descriptor or a failed
 * call gives no stamp.
 */
#include "platform/InodeStamp.h"

namespace qb {

InodeStamp InodeStamp::of(const struct stat& st) {
    InodeStamp s;
    s.dev = static_cast<uint64_t>(st.st_dev);
    s.ino = static_cast<uint64_t>(st.st_ino);
    s.mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
    s.mtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
    s.ctimeSec = static_cast<int64_t>(st.st_ctim.tv_sec);
    s.ctimeNsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
    s.size = static_cast<int64_t>(st.st_size);
    return s;
}

std::optional<InodeStamp> InodeStamp::ofLink(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return of(st);
}

std::optional<InodeStamp> InodeStamp::ofFile(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return of(st);
}

// Stamps the file that is open, even if its path has since been renamed or replaced.
std::optional<InodeStamp> InodeStamp::ofDescriptor(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    return of(st);
}

}  // namespace qb
