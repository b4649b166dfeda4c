/*
 * Finds which file a process is running by way of its /proc entry. The pid-based helpers each
 * resolve the path afresh and so describe whichever process has that pid at the moment.
 * ProcessExecutable::open instead holds the process folder open, compares the start time with the
 * token's, and only then reads the link, the inode and the file through that same folder.
 */
#include "platform/ProcessExecutable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <string_view>

#include "platform/FileSystem.h"
#include "platform/ProcessTable.h"

namespace qb {

namespace {
constexpr std::string_view kDeletedSuffix = " (deleted)";
}

std::optional<uint64_t> startTimeFromStat(std::string_view statText) {
    const auto info = parseProcStat(statText);
    if (!info) return std::nullopt;
    return info->startTime;
}

std::optional<std::string> readExecutableLink(int procFolderFd, const char* exeName) {
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(procFolderFd, exeName, target, sizeof target);
    // readlinkat neither terminates the text nor reports a cut, so a completely filled buffer is
    // refused as possibly truncated.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
    std::string path(target, static_cast<std::size_t>(n));
    // "/opt/a (deleted)" has 16 characters and loses the last 10, leaving "/opt/a".
    if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
    return path;
}

std::optional<std::string> executableLinkOf(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    return readExecutableLink(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/exe").c_str());
}

std::optional<struct stat> executableStatus(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    return fileStatus("/proc/" + std::to_string(pid) + "/exe", LinkPolicy::follow);
}

std::optional<ProcessExecutable> ProcessExecutable::open(const AuditToken& token) {
    if (token.pid <= 0) return std::nullopt;
    const std::string folder = "/proc/" + std::to_string(token.pid);
    // The folder descriptor keeps naming this process: once it exits, reads through it fail
    // instead of reaching a process that reused the pid.
    const Descriptor folderFd = openForReading(AT_FDCWD, folder.c_str(), true, LinkPolicy::follow);
    if (!folderFd) return std::nullopt;
    const int procFd = folderFd.get();

    const auto statText = FileHandle::openRegularAt(procFd, "stat", LinkPolicy::follow).readAll(4096);
    if (!statText) return std::nullopt;
    const auto start = startTimeFromStat(*statText);
    // The pid alone could already belong to a later process; the start time settles it. An exec
    // keeps both, so this identifies the process and not the program it runs.
    if (!start || *start != token.startTime) return std::nullopt;

    struct stat st {};
    if (::fstatat(procFd, "exe", &st, 0) != 0) return std::nullopt;
    auto path = readExecutableLink(procFd, "exe");
    if (!path) return std::nullopt;

    ProcessExecutable out;
    out.path = std::move(*path);
    out.stamp = InodeStamp::of(st);
    // May fail, for example for lack of permission; the result is then still returned, with the
    // path and the stamp taken by fstatat above.
    out.file = FileHandle::adopt(::openat(procFd, "exe", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // Taken again from the opened file, so that stamp and file describe the same inode even if the
    // process ran exec in between.
    if (out.file) out.stamp = InodeStamp::of(out.file.status());
    return out;
}

}  // namespace qb
