/*
 * Checks readUntrustedFile against files, links, FIFOs and folders made in a temporary home. The
 * result carries the bytes, whether they were cut at the cap, and on failure a reason with an
 * errno.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/UntrustedFile.h"
#include "support/TempHome.h"

namespace qb {
namespace {

using Failure = UntrustedFileRead::Failure;

TEST(UntrustedFileTest, ReadsRegularFilesUpToTheCap) {
    test::TempHome home;
    const std::string file = home.writeFile("Info.plist", "0123456789");
    // A cap of 10 for 10 bytes is an exact fit and must not be reported as truncated.
    auto whole = readUntrustedFile(file, 10);
    EXPECT_TRUE(whole.ok());
    EXPECT_EQ(whole.bytes, "0123456789");
    EXPECT_FALSE(whole.truncated);

    auto cut = readUntrustedFile(file, 4);
    EXPECT_TRUE(cut.ok());
    EXPECT_EQ(cut.bytes, "0123");
    EXPECT_TRUE(cut.truncated);

    // However many reads it takes, the result must be filled to the cap: 150000 of the 200000
    // bytes.
    const std::string big = home.writeFile("script.sh", std::string(200000, 'x'));
    auto large = readUntrustedFile(big, 150000);
    EXPECT_EQ(large.bytes.size(), 150000u);
    EXPECT_TRUE(large.truncated);
}

TEST(UntrustedFileTest, RefusesLinksFifosAndFolders) {
    test::TempHome home;
    const std::string target = home.writeFile("target", "x");
    ASSERT_EQ(::symlink(target.c_str(), home.at("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(home.at("fifo").c_str(), 0600), 0);
    home.makeFolder("folder");

    // ELOOP is what open gives for a final symbolic link when told not to follow it.
    const auto link = readUntrustedFile(home.at("link"), 100);
    EXPECT_EQ(link.failure, Failure::cannotOpen);
    EXPECT_EQ(link.error, ELOOP);

    // Nobody writes to the FIFO: a blocking open would hang here.
    const auto start = std::chrono::steady_clock::now();
    const auto fifo = readUntrustedFile(home.at("fifo"), 100);
    EXPECT_EQ(fifo.failure, Failure::notRegularFile);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // A folder can be opened and fails on its type, while a path that does not exist already fails
    // to open.
    EXPECT_EQ(readUntrustedFile(home.at("folder"), 100).failure, Failure::notRegularFile);
    EXPECT_EQ(readUntrustedFile(home.at("missing"), 100).failure, Failure::cannotOpen);
    EXPECT_TRUE(readUntrustedFile(home.at("link"), 100).bytes.empty());

    // Where the target's content is what counts, the link is followed, with the same checks.
    EXPECT_EQ(readUntrustedFile(home.at("link"), 100, FinalLink::follow).bytes, "x");
    // Following the link must not skip the type check: what counts is the FIFO behind it.
    ASSERT_EQ(::symlink(home.at("fifo").c_str(), home.at("fifo-link").c_str()), 0);
    EXPECT_EQ(readUntrustedFile(home.at("fifo-link"), 100, FinalLink::follow).failure, Failure::notRegularFile);
}

}  // namespace
}  // namespace qb
