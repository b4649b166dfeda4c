#pragma once

#include <string>
#include <string_view>

namespace qb {

// The event sources that report accesses to vault paths.
class FileAccessMonitor {
public:
    // A SQLite side file ("-journal", "-wal", "-shm", "-lock") as the database it belongs to:
    // "-journal" always folds; the others only onto a ".db", ".sqlite", ".sqlite3", a keychain
    // or one of the extensionless Chromium databases.
    static std::string canonicalizeSQLiteSidecar(std::string_view path);
    // One key for a whole family of store segments: LevelDB and Session Storage ".ldb"/".log" files
    // fold to "<folder>/*.leveldb-segment", keychain ".fl" files to "<folder>/.fl*".
    static std::string normalizedAllowedCooldownPath(std::string_view path);
};

}  // namespace qb
