#include <gtest/gtest.h>

#include "engine/FileAccessMonitor.h"

namespace qb {
namespace {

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

}  // namespace
}  // namespace qb
