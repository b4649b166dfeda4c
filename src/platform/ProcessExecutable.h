#pragma once

#include <optional>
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

// Field 22 of a /proc/PID/stat text, read after the last ')'.
std::optional<uint64_t> startTimeFromStat(std::string_view statText);

}  // namespace qb
