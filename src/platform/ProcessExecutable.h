#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>

#include "platform/AuditToken.h"
#include "platform/FileHandle.h"
#include "platform/InodeStamp.h"

namespace qb {

// The file a running process executes, reached through /proc/PID/exe, which leads to that
// exact inode even after the file was replaced or deleted on disk.
struct ProcessExecutable {
    std::string path;   // where it was loaded from, " (deleted)" stripped
    InodeStamp stamp;   // of the running inode
    FileHandle file;    // open for reading when permitted; may be closed

    // Nothing when the token no longer names a live process (the start time differs).
    static std::optional<ProcessExecutable> open(const AuditToken& token);
};

// Field 22 of a /proc/PID/stat text (parseProcStat's start time).
std::optional<uint64_t> startTimeFromStat(std::string_view statText);

// The one reader of a process's executable link: the target of `exeName` in its /proc folder
// (a folder descriptor, or AT_FDCWD with "/proc/PID/exe"), " (deleted)" stripped.
std::optional<std::string> readExecutableLink(int procFolderFd, const char* exeName);
// The same for a pid: the path its /proc/PID/exe names.
std::optional<std::string> executableLinkOf(pid_t pid);
// The running executable's inode status (stat follows /proc/PID/exe even to a deleted file).
std::optional<struct stat> executableStatus(pid_t pid);

}  // namespace qb
