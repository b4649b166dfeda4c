/*
 * Feeds XML and binary property lists to the parser and checks which values come out and which
 * input is refused. The hand-made binary lists cover cases that are awkward to express as XML,
 * such as a NUL byte inside a key. Two further inputs nest so deeply that a recursive parser would
 * run out of stack, so the refusal has to come before parsing.
 */
#include "platform/BundleInfo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/SignedTestBundle.h"

namespace qb {
namespace {

TEST(BundleInfo, ReadsXmlAndBinaryPropertyLists) {
    const auto xml = BundleInfo::parse(test::infoPlistDeclaring("Tool"));
    ASSERT_TRUE(xml);
    EXPECT_EQ(xml->executableName(), "Tool");
    EXPECT_EQ(xml->string("CFBundleShortVersionString"), "1.2.3");

    // {"CFBundleExecutable": "Tool", "CFBundleVersion": "7"} in the binary form.
    const std::string binary(
        "\x62\x70\x6c\x69\x73\x74\x30\x30\xd2\x01\x02\x03\x04\x5f\x10\x12\x43\x46\x42\x75\x6e\x64\x6c\x65\x45\x78"
        "\x65\x63\x75\x74\x61\x62\x6c\x65\x5f\x10\x0f\x43\x46\x42\x75\x6e\x64\x6c\x65\x56\x65\x72\x73\x69\x6f\x6e"
        "\x54\x54\x6f\x6f\x6c\x51\x37\x08\x0d\x22\x34\x39\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00"
        "\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x3b",
        96);
    // The explicit length of 96 keeps the NUL bytes in the list; built from the bare literal, the
    // string would end at the first of them.
    const auto bin = BundleInfo::parse(binary);
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->executableName(), "Tool");
    EXPECT_EQ(bin->string("CFBundleVersion"), "7");
}

TEST(BundleInfo, ExecutableMustBeAPlainFileName) {
    for (const char* name : {"../Tool", "MacOS/Tool", "..", ".", ""}) {
        const auto info = BundleInfo::parse(test::infoPlistDeclaring(name));
        // The list itself is well formed and parses; it is the name alone that is withheld.
        ASSERT_TRUE(info) << name;
        EXPECT_FALSE(info->executableName()) << name;
    }
    EXPECT_FALSE(BundleInfo::parse("not a property list"));
    // An array at the root is a valid property list but has no keys to look up, so it is refused
    // too.
    EXPECT_FALSE(BundleInfo::parse("<plist version=\"1.0\"><array/></plist>"));
}

TEST(BundleInfo, KeyHoldingANulByteDoesNotAbort) {
    // Found by fuzzing: walking such a dictionary's keys trips an assertion in the library.
    const std::string hostile(
        "\x62\x70\x6c\x69\x73\x74\x30\x30\xd3\x01\x02\x02\x04\x0a\x0b\x51\x41\x5f\x10\x12\x43\x46\x42\x75\x6e\x64"
        "\x6c\x65\x45\x78\x65\x63\x1e\x00\x00\x00\x00\x00\x00\x00\x0f\x43\x46\x42\x75\x00\x00\x00\x00\x56\x65\x72"
        "\x73\x69\x6f\x6e\xa3\x05\x06\x07\x10\x01\x10\x02\xd1\x08\x09\x51\x78\x42\x7a\x7a\x54\x54\x6f\x6f\x6c\x51"
        "\x31\x08\x0f\x1e\x00\x00\x00\x00\x00\x00\x00\x48\x4d\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00"
        "\x00\x00\x0c\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x4f",
        123);
    const auto info = BundleInfo::parse(hostile);
    // Both refusing the list and parsing it without a name are acceptable; what counts is that the
    // call returns.
    if (info) {
        EXPECT_FALSE(info->executableName());
    }
}

// n arrays each holding the next, in the binary form with 4-byte offsets and references.
std::string nestedBinaryArrays(uint32_t n) {
    std::string out = "bplist00";
    std::vector<uint32_t> offsets;
    // Appends v in big-endian order, bytes wide: be(258, 4) adds 0, 0, 1, 2.
    auto be = [&out](uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
    };
    for (uint32_t i = 0; i < n; ++i) {
        offsets.push_back(static_cast<uint32_t>(out.size()));
        // An array of one element, followed by the number of the object it holds: array i points
        // to i + 1.
        out.push_back(static_cast<char>(0xA1));
        be(i + 1, 4);
    }
    offsets.push_back(static_cast<uint32_t>(out.size()));
    // The innermost array is empty and ends the chain, so there are n + 1 objects.
    out.push_back(static_cast<char>(0xA0));
    const uint64_t table = out.size();
    for (const auto o : offsets) be(o, 4);
    // The closing 32 bytes: six unused, the widths of offsets and references, then the object
    // count, the root's number and where the offset table starts.
    out.append(6, '\0');
    out.push_back(4);
    out.push_back(4);
    be(offsets.size(), 8);
    be(0, 8);
    be(table, 8);
    return out;
}

TEST(BundleInfo, DeeplyNestedListsAreRefusedBeforeTheParserRecurses) {
    // 100,000 levels overflow the parser's stack.
    const std::string binary = nestedBinaryArrays(100000);
    // The list takes 900,045 bytes. Staying below the size limit shows that the refusal is due to
    // the depth.
    ASSERT_LT(binary.size(), BundleInfo::kMaxBytes);
    EXPECT_FALSE(BundleInfo::parse(binary));
    // The spaces move the nesting 600 characters away from the root tag, so looking at the first
    // few hundred would not find it.
    EXPECT_FALSE(BundleInfo::parse("<plist version=\"1.0\">" + std::string(600, ' ') + [] {
        std::string deep;
        for (int i = 0; i < 100000; ++i) deep += "<array>";
        return deep;
    }()));
}

}  // namespace
}  // namespace qb
