#pragma once

#include <string>
#include <string_view>

namespace qb {

// The event sources that report accesses to vault paths.
class FileAccessMonitor {
public:
    // One key for a whole family of store segments: LevelDB and Session Storage ".ldb"/".log" files
    // fold to "<folder>/*.leveldb-segment", keychain ".fl" files to "<folder>/.fl*".
    static std::string normalizedAllowedCooldownPath(std::string_view path);
};

}  // namespace qb
