/*
 * Checks that Uuid makes random version 4 identifiers, also across a fork, and that its text form
 * parses back to the same value.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "platform/Uuid.h"

namespace qb {
namespace {

TEST(UuidTest, RandomIsVersion4InUpperCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string text = Uuid::random().string();
        ASSERT_EQ(text.size(), 36u);
        // Index 14 holds the version digit. Index 19 holds the variant, whose two top bits are 10,
        // which leaves 8, 9, A or B.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
        for (char c : text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(UuidTest, AForkedChildMakesOtherIdentifiersThanItsParent) {
    (void)Uuid::random();  // the parent's buffer holds its next identifiers now
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child sends raw bytes through the pipe and leaves by _exit, so it never runs on into
        // the test framework.
        const auto bytes = Uuid::random().bytes();
        (void)!::write(fds[1], bytes.data(), bytes.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::array<uint8_t, 16> childBytes{};
    ASSERT_EQ(::read(fds[0], childBytes.data(), childBytes.size()), 16);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // If the child had drawn on a copied buffer, both sides would now take the same next
    // identifier.
    EXPECT_NE(Uuid(childBytes), Uuid::random());
}

TEST(UuidTest, ParsesEitherCaseAndRejectsMalformedText) {
    const auto parsed = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(Uuid::parse(parsed->string()), parsed);
    // In turn: empty, no hyphens, a digit short, a letter that is not hexadecimal, a hyphen out of
    // place at the full length of 36, and braces.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5G", "E621E1F8-C36C-495A93FC-0C247A3E6E5F0",
                            "{E621E1F8-C36C-495A-93FC-0C247A3E6E}"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace qb
