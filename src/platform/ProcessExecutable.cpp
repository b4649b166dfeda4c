#include "platform/ProcessExecutable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <string_view>

namespace qb {

namespace {
constexpr std::string_view kDeletedSuffix = " (deleted)";
}

std::optional<uint64_t> startTimeFromStat(std::string_view statText) {
    const auto close = statText.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = statText.substr(close + 1);
    // Field 3 (state) is the first after the name; field 22 is the twentieth.
    for (int field = 3;; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (rest.empty()) return std::nullopt;
        const auto end = std::min(rest.find(' '), rest.size());
        if (field == 22) {
            uint64_t value = 0;
            const auto token = rest.substr(0, end);
            const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
            if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
            return value;
        }
        rest.remove_prefix(end);
    }
}

std::optional<ProcessExecutable> ProcessExecutable::open(const AuditToken& token) {
    if (token.pid <= 0) return std::nullopt;
    const std::string folder = "/proc/" + std::to_string(token.pid);
    // The folder descriptor keeps naming this process: once it exits, reads through it fail
    // instead of reaching a process that reused the pid.
    const int procFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{procFd};

    const auto statText = FileHandle::openRegularAt(procFd, "stat", LinkPolicy::follow).readAll(4096);
    if (!statText) return std::nullopt;
    const auto start = startTimeFromStat(*statText);
    if (!start || *start != token.startTime) return std::nullopt;

    struct stat st {};
    if (::fstatat(procFd, "exe", &st, 0) != 0) return std::nullopt;
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(procFd, "exe", target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
    std::string path(target, static_cast<std::size_t>(n));
    if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());

    ProcessExecutable out;
    out.path = std::move(path);
    out.stamp = InodeStamp::of(st);
    out.file = FileHandle::adopt(::openat(procFd, "exe", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (out.file) out.stamp = InodeStamp::of(out.file.status());
    return out;
}

}  // namespace qb
