// The credential hardening card's lock as root, where the immutable flag really changes, and the
// ordinary user's case run as nobody.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/PathHandle.h"
#include "support/ChildProcess.h"
#include "views/QBTheme.h"
#include "views/HardeningAndIdentityViewFixture.h"

namespace qb {
namespace {

struct HardeningAndIdentityViewRootTest : ::testing::Test, testing::HardeningViewFixture {
    ~HardeningAndIdentityViewRootTest() override {
        // A flag left set would keep the home from being removed.
        for (const auto& path : locked) (void)hardener->setImmutableLock(path, false);
    }
    std::vector<std::string> locked;
};

TEST_F(HardeningAndIdentityViewRootTest, TheLockButtonSetsAndClearsTheRealImmutableFlag) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string key = writeFile(".ssh/id_ed25519", "KEY", 0600);
    ::chmod((harness.home + "/.ssh").c_str(), 0700);
    locked = {key, harness.home + "/.ssh"};
    using View = HardeningAndIdentityView;
    View& view = makeView();
    rescan();
    view.hardenButton()->click();
    const auto lockOf = [&](size_t row) { return part<PaintedButton>(view.hardeningRows().at(row), "lock"); };
    ASSERT_EQ(view.hardeningRows().size(), 2u);
    EXPECT_EQ(lockOf(1)->text(), "Mutable");
    EXPECT_EQ(lockOf(1)->look().symbol, "lock.open");

    lockOf(1)->click();
    EXPECT_TRUE(hasImmutableFlag(key));
    settle();
    EXPECT_EQ(lockOf(1)->text(), "Immutable (uchg)");
    EXPECT_EQ(lockOf(1)->look().symbol, "lock.shield.fill");
    EXPECT_EQ(lockOf(1)->look().foreground, QBTheme::good());
    EXPECT_EQ(lockOf(0)->text(), "Mutable");
    // The lock leaves the result of the earlier harden click alone.
    EXPECT_EQ(view.hardenedResultLabel()->text(), "Locked 2 items to 0700/0600");
    setLanguage(AppLanguage::polish);
    EXPECT_EQ(lockOf(1)->text(), "Niezmienny (uchg)");

    lockOf(1)->click();
    EXPECT_FALSE(hasImmutableFlag(key));
    settle();
    EXPECT_EQ(lockOf(1)->text(), "Zapisywalny");
}

TEST(HardeningAndIdentityViewAsNobody, AnOrdinaryUsersLockClickChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "the views suite runs it directly";
    const std::string log = ::testing::TempDir() + "hardening-view-nobody-" + std::to_string(::getpid()) + ".log";
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    auto options = test::SpawnOptions::notWaiting();
    options.standardOutput = out;
    auto child = test::ChildProcess::spawn(
        "/usr/bin/setpriv",
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QB_VIEWS_TESTS_PATH,
         "--gtest_filter=HardeningAndIdentityViewTest.WithoutTheImmutableCapabilityTheLockClickLeavesTheRowMutable"},
        options);
    ::close(out);
    const auto status = child.wait(120000);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    ::unlink(log.c_str());
    ASSERT_TRUE(status) << text.str();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << text.str();
    EXPECT_NE(text.str().find("[       OK ]"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace qb
