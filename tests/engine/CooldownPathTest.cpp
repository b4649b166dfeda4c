/*
 * Runs two static path functions of FileAccessMonitor over tables of inputs and expected strings,
 * with no monitor constructed. One turns names that keep changing within a family, such as
 * numbered log segments, into a single wildcard key; the other maps a database's side files back
 * to the database itself. The rows pair paths that must fold with near misses that must come back
 * unchanged, so a rule made too broad fails as surely as one made too narrow.
 */
#include <gtest/gtest.h>

#include "engine/FileAccessMonitor.h"

namespace qb {
namespace {

// Both the name and its folder must fit. A numbered log folds under leveldb but not under
// notleveldb, and .fl followed by eight characters folds under Keychains, while seven characters,
// or another folder, leave the path alone. A trailing slash is dropped when a segment folds.
TEST(CooldownPathTest, SegmentFamiliesFoldOntoOneKey) {
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"/h/.config/chromium/Default/Local Storage/leveldb/000003.log",
         "/h/.config/chromium/Default/Local Storage/leveldb/*.leveldb-segment"},
        {"/h/x/IndexedDB/https_a.com_0.indexeddb.leveldb/000005.ldb",
         "/h/x/IndexedDB/https_a.com_0.indexeddb.leveldb/*.leveldb-segment"},
        {"/h/Default/Session Storage/000012.log", "/h/Default/Session Storage/*.leveldb-segment"},
        {"/h/Default/Session Storage/000012.log/", "/h/Default/Session Storage/*.leveldb-segment"},
        {"/h/Default/Local Storage/leveldb/CURRENT", "/h/Default/Local Storage/leveldb/CURRENT"},
        {"/h/Default/Local Storage/leveldb/LOCK", "/h/Default/Local Storage/leveldb/LOCK"},
        {"/h/Default/notleveldb/000003.log", "/h/Default/notleveldb/000003.log"},
        {"/h/Library/Keychains/.fl1A2B3C4D", "/h/Library/Keychains/.fl*"},
        {"/h/Library/Keychains/ABC/.fl1A2B3C4D", "/h/Library/Keychains/ABC/.fl*"},
        {"/h/Library/Keychains/.fl1A2B3C4", "/h/Library/Keychains/.fl1A2B3C4"},
        {"/h/Library/Other/.fl1A2B3C4D", "/h/Library/Other/.fl1A2B3C4D"},
        {"/h/Default/Login Data-journal", "/h/Default/Login Data-journal"},
        {"000003.log", "000003.log"},
        {"/", "/"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileAccessMonitor::normalizedAllowedCooldownPath(c.path), c.expected) << c.path;
}

// The rest of the name must be a database's whole name: MyCookies-shm and Cookies.bak-wal stay,
// and a bare -wal has nothing to fold onto.
TEST(SQLiteSidecarTest, SideFilesFoldOntoTheirDatabase) {
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"/h/.config/google-chrome/Default/Cookies-wal", "/h/.config/google-chrome/Default/Cookies"},
        {"/h/Default/Login Data-journal", "/h/Default/Login Data"},
        {"/h/Default/History-shm", "/h/Default/History"},
        {"/h/Default/Web Data-lock", "/h/Default/Web Data"},
        {"/h/x/places.sqlite-wal", "/h/x/places.sqlite"},
        {"/h/x/key4.db-shm", "/h/x/key4.db"},
        {"/h/x/store.sqlite3-lock", "/h/x/store.sqlite3"},
        {"/h/Library/Keychains/login.keychain-db-wal", "/h/Library/Keychains/login.keychain-db"},
        // "-journal" folds whatever it belongs to; the others only for a database.
        {"/h/x/notes.txt-journal", "/h/x/notes.txt"},
        {"/h/x/foo.txt-wal", "/h/x/foo.txt-wal"},
        {"/h/x/Cookies.bak-wal", "/h/x/Cookies.bak-wal"},
        {"/h/x/MyCookies-shm", "/h/x/MyCookies-shm"},
        {"/h/x/History", "/h/x/History"},
        {"-wal", "-wal"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileAccessMonitor::canonicalizeSQLiteSidecar(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace qb
