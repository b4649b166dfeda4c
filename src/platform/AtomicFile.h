#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qb {

// Files that a reader must never see half-written.
class AtomicFile {
public:
    // Creates the missing folders of the path with `mode`; existing ones are left as they are.
    // True when the path is a folder afterwards.
    static bool createDirectories(const std::string& path, mode_t mode);
    // Writes a temporary file beside `path` with `mode`, syncs it and renames it over `path`.
    // On failure `path` is untouched and no temporary file is left behind.
    static bool write(const std::string& path, std::string_view bytes, mode_t mode);
};

}  // namespace qb
