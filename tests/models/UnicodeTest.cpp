/*
 * Pins the text helpers to exact UTF-8 results: case folding, two kinds of trimming, line
 * splitting, canonical comparison, counting and repair of invalid bytes. The cases sit on the
 * borders between similar characters, where a byte-wise or ASCII-only version would give another
 * answer.
 */
#include <gtest/gtest.h>

#include "models/Unicode.h"

namespace qb::unicode {
namespace {

TEST(UnicodeTest, LowercasesBeyondAscii) {
    EXPECT_EQ(lowercased("PL-pl"), "pl-pl");
    EXPECT_EQ(lowercased("ZAŻÓŁĆ"), "zażółć");
    // The literal is split because B is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(lowercased("a\xFF" "B"), "a\xFF" "b");  // invalid bytes are kept
}

TEST(UnicodeTest, TrimsWhitespaceAndLineBreaksOnly) {
    EXPECT_EQ(trimmed(" \t\npl-PL\r\n"), "pl-PL");
    EXPECT_EQ(trimmed("\u00A0\u2028x y\u3000"), "x y");
    EXPECT_EQ(trimmed(" \n "), "");
    EXPECT_EQ(trimmed("\u200Bx"), "\u200Bx");  // zero-width space is not white space
}

TEST(UnicodeTest, TrimsHorizontalWhitespaceButKeepsLineBreaks) {
    EXPECT_EQ(trimmedHorizontalWhitespace(" \t\u00A0\u2003x y\u3000\t"), "x y");
    EXPECT_EQ(trimmedHorizontalWhitespace("\rx\n"), "\rx\n");
    EXPECT_EQ(trimmedHorizontalWhitespace("\u2028x\u0085"), "\u2028x\u0085");
    EXPECT_EQ(trimmedHorizontalWhitespace("\vx\f"), "\vx\f");  // neither is horizontal space
    EXPECT_EQ(trimmedHorizontalWhitespace(" \t "), "");
}

TEST(UnicodeTest, SplitsAtEachOfTheFiveLineBreaks) {
    using Lines = std::vector<std::string>;
    // CR and LF are separate breaks, so a CRLF pair leaves an empty line between them.
    EXPECT_EQ(splitLines("a\r\nb"), (Lines{"a", "", "b"}));
    EXPECT_EQ(splitLines("a\u0085b\u2028c\u2029d\re"), (Lines{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(splitLines("a\vb\fc\n"), (Lines{"a\vb\fc", ""}));
    EXPECT_EQ(splitLines(""), (Lines{""}));
}

TEST(UnicodeTest, CanonicalEquivalence) {
    EXPECT_TRUE(canonicallyEqual("caf\u00E9", "cafe\u0301"));
    EXPECT_FALSE(canonicallyEqual("cafe", "caf\u00E9"));
    EXPECT_EQ(nfc("cafe\u0301"), "caf\u00E9");
}

TEST(UnicodeTest, CountsGraphemesAndCodePoints) {
    EXPECT_EQ(graphemeCount("cafe\u0301"), 4u);
    EXPECT_EQ(codePointCount("cafe\u0301"), 5u);
    EXPECT_EQ(graphemeCount("\U0001F1F5\U0001F1F1"), 1u);  // a flag: two regional indicators
    EXPECT_EQ(graphemeCount(""), 0u);
    EXPECT_TRUE(isValidUtf8("zażółć"));
    EXPECT_FALSE(isValidUtf8("\xC3\x28"));
    // C3 opens a two-byte sequence that 28 cannot continue, so only C3 is replaced and the
    // parenthesis survives.
    EXPECT_EQ(replacingInvalidUtf8("a\xFF" "b\xC3\x28ł"), "a\uFFFDb\uFFFD(ł");
}

}  // namespace
}  // namespace qb::unicode
