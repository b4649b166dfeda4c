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
};

}  // namespace qb
