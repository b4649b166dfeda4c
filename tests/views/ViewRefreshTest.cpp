/*
 * Checks when a ViewRefresh runs its callback: at once for a visible view after a quiet spell,
 * once more for a burst within the spacing, and on the next show for a hidden view. The fixture
 * counts the calls, and the tests let real time pass to see that no further ones come.
 */
#include <gtest/gtest.h>

#include <QWidget>

#include "views/QtWaiting.h"
#include "views/ViewRefresh.h"

namespace qb {
namespace {

struct ViewRefreshTest : ::testing::Test {
    static constexpr int spacingMs = 120;
    QWidget view;
    int refreshes = 0;
    // Comes last because members are built in order: it takes view, and its callback counts into
    // refreshes.
    ViewRefresh* refresh = new ViewRefresh(view, [this] { ++refreshes; }, spacingMs);
};

TEST_F(ViewRefreshTest, AHiddenViewRefreshesOnceWhenShownWhateverCameBefore) {
    for (int i = 0; i < 5; ++i) refresh->request();
    test::settle(2 * spacingMs);
    EXPECT_EQ(refreshes, 0);
    EXPECT_TRUE(refresh->isStale());
    view.show();
    EXPECT_EQ(refreshes, 1) << "before it is painted";
    view.hide();
    view.show();
    EXPECT_EQ(refreshes, 1) << "nothing changed meanwhile";
}

TEST_F(ViewRefreshTest, OnScreenAStreamOfChangesRefreshesAtOnceAndThenOncePerSpacing) {
    view.show();
    refresh->request();
    EXPECT_EQ(refreshes, 1) << "the first change after a quiet spell shows at once";
    for (int i = 0; i < 20; ++i) refresh->request();
    EXPECT_EQ(refreshes, 1);
    ASSERT_TRUE(test::runUntil([&] { return refreshes == 2; }, 5000));
    // Two spacings, 240 ms, are long enough for a wrongly queued third refresh to show up.
    test::settle(2 * spacingMs);
    EXPECT_EQ(refreshes, 2) << "twenty changes, one more refresh";
    EXPECT_FALSE(refresh->isStale());
}

TEST_F(ViewRefreshTest, HiddenWhileARefreshWaitsItWaitsForTheNextShow) {
    view.show();
    refresh->request();
    // Falls within the spacing after the first refresh, so it is still waiting when the view is
    // hidden.
    refresh->request();
    view.hide();
    test::settle(2 * spacingMs);
    EXPECT_EQ(refreshes, 1);
    view.show();
    EXPECT_EQ(refreshes, 2);
}

}  // namespace
}  // namespace qb
