/*
 * Checks a kernel-backed group that tells who read the files it tracks. Reads come from this
 * process or from a child shell, and takeReads then hands over what was gathered and clears it, so
 * an expectation covers the reads since the call before it. The steps share one group and build on
 * each other, so their order matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/AccessNotificationGroup.h"
#include "support/ChildProcess.h"
#include "support/TempHome.h"

namespace qb {
namespace {

using Stamp = AccessNotificationGroup::Stamp;
using test::ChildProcess;
using test::SpawnOptions;

void readAsOtherProcess(const std::string& path) {
    // The path travels as $0 instead of inside the script text, so spaces or quotes in it need no
    // escaping.
    auto reader = ChildProcess::spawn("/bin/sh", {"sh", "-c", "cat \"$0\" >/dev/null", path}, SpawnOptions::notWaiting());
    ASSERT_TRUE(reader.wait());
}

void readOurselves(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
}

TEST(AccessNotificationGroupTest, StampsReadsOfTrackedFilesByWhoReadThem) {
    test::TempHome home;
    const std::string secret = home.writeFile("secret");
    const std::string other = home.writeFile("other");
    AccessNotificationGroup group;
    if (!group.isActive()) GTEST_SKIP() << "the kernel refused the group: " << std::strerror(group.error());

    // The missing path and the folder are accepted without being marked, which leaves one of
    // three.
    group.track({secret, home.at("missing"), home.path()});
    EXPECT_EQ(group.markedCount(), 1u);
    EXPECT_TRUE(group.takeReads().stamps.empty());

    readOurselves(secret);
    auto reads = group.takeReads();
    // The first flag of a stamp means a read by this process, the second a read by another.
    EXPECT_EQ(reads.stamps, (std::map<std::string, Stamp>{{secret, {true, false}}}));
    EXPECT_FALSE(reads.overflowed);

    readAsOtherProcess(secret);
    readAsOtherProcess(other);
    EXPECT_EQ(group.takeReads().stamps, (std::map<std::string, Stamp>{{secret, {false, true}}}));
    EXPECT_TRUE(group.takeReads().stamps.empty());

    // A file replaced by a rename is a new inode, marked again on request.
    const std::string fresh = home.writeFile("fresh");
    ASSERT_EQ(std::rename(fresh.c_str(), secret.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(secret.c_str(), &st), 0);
    group.refreshIfReplaced(secret, st);
    readAsOtherProcess(secret);
    EXPECT_EQ(group.takeReads().stamps, (std::map<std::string, Stamp>{{secret, {false, true}}}));

    group.track({});
    EXPECT_EQ(group.markedCount(), 0u);
    readAsOtherProcess(secret);
    EXPECT_TRUE(group.takeReads().stamps.empty());
}

}  // namespace
}  // namespace qb
