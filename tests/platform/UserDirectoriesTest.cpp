/*
 * Checks two pure path functions, one that picks the autostart folder and one that shortens the
 * home to "~".
 */
#include <gtest/gtest.h>

#include "platform/UserDirectories.h"

namespace qb {
namespace {

TEST(UserDirectoriesTest, AutostartFolderPrefersAnAbsoluteConfigHome) {
    EXPECT_EQ(UserDirectories::autostartDirectory("/home/u", ""), "/home/u/.config/autostart");
    // A relative config home is ignored in favour of .config in the home, and a trailing slash on
    // either folder adds no second one.
    EXPECT_EQ(UserDirectories::autostartDirectory("/home/u/", "relative/cfg"), "/home/u/.config/autostart");
    EXPECT_EQ(UserDirectories::autostartDirectory("/home/u", "/srv/cfg/"), "/srv/cfg/autostart");
}

TEST(UserDirectoriesTest, AbbreviatesTheHomeByWholeComponents) {
    struct Case {
        const char* path;
        const char* home;
        const char* expected;
    };
    // "/home/abc" only shares letters with "/home/ab", so it stays whole. A home of "/" or an
    // empty one shortens nothing.
    for (const Case& c : {Case{"/home/ab", "/home/ab", "~"}, Case{"/home/ab/.ssh/id", "/home/ab/", "~/.ssh/id"},
                          Case{"/home/abc/x", "/home/ab", "/home/abc/x"}, Case{"/etc/x", "/home/ab", "/etc/x"},
                          Case{"/etc/x", "/", "/etc/x"}, Case{"/home/ab/x", "", "/home/ab/x"}}) {
        EXPECT_EQ(UserDirectories::abbreviatingHome(c.path, c.home), c.expected) << c.path << " " << c.home;
    }
}

}  // namespace
}  // namespace qb
