/*
 * Checks the text mappings that let names and paths found on a Debian-like system be compared with
 * a table of plain ones. canonicalProcessName() works on a bare name, tablePathMatches() and
 * unmergedUsrPath() on whole paths; the cases use strings only and touch no files.
 */
#include <gtest/gtest.h>

#include "platform/ProcessNames.h"

namespace qb {
namespace {

TEST(ProcessNamesTest, DebianNamesMapBack) {
    const std::pair<const char*, const char*> cases[] = {
        {"python3.11", "python3"}, {"python3.13", "python3"}, {"dash", "sh"},       {"mawk", "awk"},
        {"perl5.36.0", "perl"},    {"ruby3.1", "ruby"},       {"php8.2", "php"},     {"nodejs", "node"},
        {"nc.openbsd", "nc"},      {"gdm3", "gdm"},           {"mariadb", "mysql"},
        // Unchanged: not versioned, or the version is not all there.
        {"python3", "python3"},    {"python3.", "python3."},  {"python3.11-config", "python3.11-config"},
        {"ruby", "ruby"},          {"rubyx", "rubyx"},        {"gawk", "gawk"},      {"bash", "bash"},
        {"", ""}};
    for (const auto& [name, expected] : cases) EXPECT_EQ(canonicalProcessName(name), expected) << name;
}

// The table's path comes first, the path found second. Only a leading /usr on the second may
// differ, so the same pair swapped doesn't match.
TEST(ProcessNamesTest, MergedUsrMatchesOneWay) {
    EXPECT_TRUE(tablePathMatches("/bin/zsh", "/bin/zsh"));
    EXPECT_TRUE(tablePathMatches("/bin/zsh", "/usr/bin/zsh"));
    EXPECT_TRUE(tablePathMatches("/sbin/init", "/usr/sbin/init"));
    EXPECT_TRUE(tablePathMatches("/lib/systemd/systemd", "/usr/lib/systemd/systemd"));
    EXPECT_FALSE(tablePathMatches("/usr/bin/zsh", "/bin/zsh"));
    EXPECT_FALSE(tablePathMatches("/opt/bin/zsh", "/usr/opt/bin/zsh"));
    EXPECT_FALSE(tablePathMatches("/bin/zsh", "/usr/local/bin/zsh"));

    EXPECT_EQ(unmergedUsrPath("/usr/bin/bash"), "/bin/bash");
    EXPECT_EQ(unmergedUsrPath("/usr/sbin/sshd"), "/sbin/sshd");
    EXPECT_EQ(unmergedUsrPath("/usr/lib/x"), "/lib/x");
    // Empty means there is no shorter form: /usr/local isn't part of the merge, and /bin/bash is
    // short already.
    EXPECT_EQ(unmergedUsrPath("/usr/local/bin/bash"), "");
    EXPECT_EQ(unmergedUsrPath("/bin/bash"), "");
}

}  // namespace
}  // namespace qb
