#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qb {

// Files that a reader must never see half-written.
class AtomicFile {
public:
    // Creates the missing folders of the path with `mode`; existing ones are left as they are.
    // True when the path is a folder afterwards; otherwise errno tells why.
    static bool createDirectories(const std::string& path, mode_t mode);
    // Writes a temporary file beside `path` with `mode`, syncs it and renames it over `path`.
    // On failure `path` is untouched, no temporary file is left behind and errno tells why.
    static bool write(const std::string& path, std::string_view bytes, mode_t mode);
    // Removes the temporary files a write of `path` left behind when its process ended in the
    // middle of it (regular files of ours named as write names them; links and others stay).
    // Only for a path that no other process writes. Returns how many it removed.
    static size_t removeLeftovers(const std::string& path);
};

}  // namespace qb
