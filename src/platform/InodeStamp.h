#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace qb {

// One version of one file. The change time and size are part of it because an owner can
// rewrite a file and put its old modification time back; the change time cannot be set back.
struct InodeStamp {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;
    int64_t ctimeSec = 0;
    int64_t ctimeNsec = 0;
    int64_t size = 0;

    friend bool operator==(const InodeStamp&, const InodeStamp&) = default;
    friend auto operator<=>(const InodeStamp&, const InodeStamp&) = default;

    static InodeStamp of(const struct stat& st);
    // lstat: a path ending in a link is stamped by the link itself.
    static std::optional<InodeStamp> ofLink(const std::string& path);
    // stat: follows links.
    static std::optional<InodeStamp> ofFile(const std::string& path);
    static std::optional<InodeStamp> ofDescriptor(int fd);
};

}  // namespace qb
