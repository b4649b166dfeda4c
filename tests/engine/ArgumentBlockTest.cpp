/*
 * Checks how a process's argument block is split into arguments and environment. A block is argc
 * in four bytes, the executable path, NUL padding, then NUL-terminated strings, the first argc of
 * which are arguments and the rest environment. makeBlock builds blocks with any argc, and the
 * tests give them to parseArgumentBlock, which returns both lists, or to parseArgumentsOnly, which
 * has to apply the same limits and counting.
 */
#include <gtest/gtest.h>

#include "engine/ProcessInspector.h"
#include "platform/ProcessTable.h"

namespace qb {
namespace {

using Strings = std::vector<std::string>;

// A block in the kernel's layout with any argc, for the bounds the kernel itself never breaks.
std::string makeBlock(int32_t argc, const std::string& executable, const Strings& strings, size_t padding = 3) {
    std::string block;
    // Going through unsigned keeps the shifts well defined for a negative argc. The low byte comes
    // first: 4096 becomes 00 10 00 00 and -1 becomes four ff bytes.
    const auto raw = static_cast<uint32_t>(argc);
    for (int i = 0; i < 4; ++i) block.push_back(static_cast<char>((raw >> (8 * i)) & 0xff));
    block += executable;
    // The padding includes the NUL that ends the path, so with padding 0 the path and the first
    // string would run together.
    block.append(padding, '\0');
    for (const auto& s : strings) {
        block += s;
        block.push_back('\0');
    }
    return block;
}

TEST(ArgumentBlockTest, ArgumentsThenEnvironment) {
    const auto parsed = ProcessInspector::parseArgumentBlock(makeBlock(2, "/usr/bin/ssh", {"ssh", "host", "HOME=/h", "A=1"}));
    EXPECT_EQ(parsed.args, (Strings{"ssh", "host"}));
    EXPECT_EQ(parsed.env, (Strings{"HOME=/h", "A=1"}));
}

TEST(ArgumentBlockTest, AProgramStartedWithoutArgumentsKeepsItsEnvironment) {
    using namespace std::string_literals;
    // /proc shows such a program one empty argument.
    const auto parsed = ProcessInspector::parseArgumentBlock(buildArgumentBlock("/usr/bin/x", "\0"s, "A=1\0B=2\0"s));
    EXPECT_EQ(parsed.args, Strings{});
    EXPECT_EQ(parsed.env, (Strings{"A=1", "B=2"}));
}

TEST(ArgumentBlockTest, RefusedBlocksGiveNothing) {
    using namespace std::string_literals;
    // Apart from its size the block is valid. NUL filling brings it to the limit exactly, where it
    // is still accepted below, and one byte more has it refused.
    std::string atLimit = makeBlock(1, "/x", {"a"});
    atLimit.resize(ProcessInspector::kMaxArgumentBlockBytes, '\0');
    const std::string pastLimit = atLimit + '\0';
    const std::pair<const char*, std::string> refused[] = {
        {"four bytes", "\x01\0\0\0"s},
        {"above 512 KiB", pastLimit},
        {"negative argc", makeBlock(-1, "/x", {"a"})},
        {"argc 4096", makeBlock(4096, "/x", {"a"})},
        {"no NUL after the path", "\x01\0\0\0/usr/bin/x"s},
        {"nothing after the path", makeBlock(1, "/x", {}, 40)},
    };
    for (const auto& [label, block] : refused) {
        EXPECT_EQ(ProcessInspector::parseArgumentBlock(block), ArgumentsAndEnvironment{}) << label;
        EXPECT_TRUE(ProcessInspector::parseArgumentsOnly(block).empty()) << label;
    }
    EXPECT_EQ(ProcessInspector::parseArgumentBlock(atLimit).args, Strings{"a"});
    EXPECT_EQ(ProcessInspector::parseArgumentBlock(makeBlock(4095, "/x", {"a", "b"})).args, (Strings{"a", "b"}));
    // The string runs to the end of the block when its NUL is missing.
    EXPECT_EQ(ProcessInspector::parseArgumentBlock("\x01\0\0\0/x\0tail"s).args, Strings{"tail"});
}

TEST(ArgumentBlockTest, DroppedStringsDoNotCount) {
    // An empty argument disappears and the first environment string moves into argv.
    const auto empty = ProcessInspector::parseArgumentBlock(makeBlock(3, "/x", {"a", "", "b", "E=1", "F=2"}));
    // argc is 3 and the empty string takes no place, so a, b and E=1 fill the three.
    EXPECT_EQ(empty.args, (Strings{"a", "b", "E=1"}));
    EXPECT_EQ(empty.env, Strings{"F=2"});

    const auto invalid = ProcessInspector::parseArgumentBlock(makeBlock(2, "/x", {"a", "\xff\xfe", "b", "E=1"}));
    EXPECT_EQ(invalid.args, (Strings{"a", "b"}));
    EXPECT_EQ(invalid.env, Strings{"E=1"});
    // The byte c3 opens a two-byte UTF-8 sequence that the bracket cannot complete, so this string
    // is dropped too and b still counts as the second.
    EXPECT_EQ(ProcessInspector::parseArgumentsOnly(makeBlock(2, "/x", {"a", "\xc3(", "b", "E=1"})), (Strings{"a", "b"}));
}

TEST(ArgumentBlockTest, EnvironmentTakesTheTrailingStringsUpTo256) {
    Strings strings = {"node"};
    for (int i = 0; i < 300; ++i) strings.push_back("V" + std::to_string(i) + "=x");
    const auto parsed = ProcessInspector::parseArgumentBlock(makeBlock(1, "/x", strings));
    EXPECT_EQ(parsed.args, Strings{"node"});
    // Of the 300 variables the first 256 stay, V0 to V255; V256 to V299 are cut off.
    ASSERT_EQ(parsed.env.size(), 256u);
    EXPECT_EQ(parsed.env.front(), "V0=x");
    EXPECT_EQ(parsed.env.back(), "V255=x");

    const auto apple = ProcessInspector::parseArgumentBlock(makeBlock(1, "/x", {"a", "E=1", "executable_path=/x"}));
    EXPECT_EQ(apple.env, (Strings{"E=1", "executable_path=/x"}));
}

TEST(ArgumentBlockTest, ArgumentsOnly) {
    EXPECT_TRUE(ProcessInspector::parseArgumentsOnly(makeBlock(0, "/x", {"E=1"})).empty());
    EXPECT_EQ(ProcessInspector::parseArgumentsOnly(makeBlock(2, "/x", {"a", "b", "E=1"})), (Strings{"a", "b"}));
    // argc above the strings there are: the block's end ends the list.
    EXPECT_EQ(ProcessInspector::parseArgumentsOnly(makeBlock(5, "/x", {"a", "E=1"})), (Strings{"a", "E=1"}));
    // 4095 is the highest argc accepted, and the single string there is ends the list; 4096 is
    // refused outright.
    EXPECT_EQ(ProcessInspector::parseArgumentsOnly(makeBlock(4095, "/x", {"a"})), Strings{"a"});
    EXPECT_TRUE(ProcessInspector::parseArgumentsOnly(makeBlock(4096, "/x", {"a"})).empty());
}

}  // namespace
}  // namespace qb
