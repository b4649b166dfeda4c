// The credential hardening card's lock as root, where the immutable flag really changes, and the
// ordinary user's case run as nobody.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>


#include "platform/PathHandle.h"
#include "support/TestAsNobody.h"
#include "views/QBTheme.h"
#include "views/HardeningAndIdentityViewFixture.h"

namespace qb {
namespace {

// Clicks the lock button and compares the row's text with the flag on the file itself. One test
// does this as root; the other starts the views test program again as another user and judges it
// by exit status and output. Both skip unless the effective user is root.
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
    // Listed before the first click, so the destructor clears the flags even if an ASSERT leaves
    // the test early.
    locked = {key, harness.home + "/.ssh"};
    using View = HardeningAndIdentityView;
    View& view = makeView();
    rescan();
    view.hardenButton()->click();
    // Finds the button again on each call, since settle() may have replaced the row's contents.
    const auto lockOf = [&](size_t row) { return part<PaintedButton>(view.hardeningRows().at(row), "lock"); };
    ASSERT_EQ(view.hardeningRows().size(), 2u);
    EXPECT_EQ(lockOf(1)->text(), "Mutable");
    EXPECT_EQ(lockOf(1)->look().symbol, "lock.open");

    lockOf(1)->click();
    // The flag is on the file as soon as click() returns; the row's text is read only after
    // settle() has redrawn it.
    EXPECT_TRUE(hasImmutableFlag(key));
    settle();
    EXPECT_EQ(lockOf(1)->text(), "Immutable (chattr +i)");
    EXPECT_EQ(lockOf(1)->look().symbol, "lock.shield.fill");
    EXPECT_EQ(lockOf(1)->look().foreground, QBTheme::good());
    EXPECT_EQ(lockOf(0)->text(), "Mutable");
    // The lock leaves the result of the earlier harden click alone.
    EXPECT_EQ(view.hardenedResultLabel()->text(), "Locked 2 items to 0700/0600");
    setLanguage(AppLanguage::polish);
    EXPECT_EQ(lockOf(1)->text(), "Niezmienny (chattr +i)");

    lockOf(1)->click();
    EXPECT_FALSE(hasImmutableFlag(key));
    settle();
    EXPECT_EQ(lockOf(1)->text(), "Zapisywalny");
}

TEST(HardeningAndIdentityViewAsNobody, AnOrdinaryUsersLockClickChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "the views suite runs it directly";
    const auto run = test::runTestsAsNobody(
        QB_VIEWS_TESTS_PATH,
        "HardeningAndIdentityViewTest.WithoutTheImmutableCapabilityTheLockClickLeavesTheRowMutable", 120000);
    ASSERT_TRUE(run.status) << run.output;
    EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << run.output;
    // GoogleTest also exits with 0 when the filter matches no test or the test skips itself, so
    // the status alone would not prove that it ran and passed.
    EXPECT_NE(run.output.find("[       OK ]"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace qb
