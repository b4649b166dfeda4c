/*
 * Checks a verdict chip's text, tone, font, size and painting, and that it follows the language
 * for as long as it lives. The static functions are compared with a table. The other tests build a
 * chip on a LocalizationManager with a hand-driven queue, where a change counts only after
 * setPreference and then drain.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "platform/MainQueue.h"
#include "views/QBTheme.h"
#include "views/widgets/VerdictChip.h"

namespace qb {
namespace {

TEST(VerdictChipTest, TextsAndTonesOfEachVerdict) {
    struct Case {
        AccessVerdict verdict;
        const char* english;
        const char* polish;
        QColor tone;
    };
    const Case cases[] = {
        {AccessVerdict::allowed, "ALLOWED", "DOZWOLONO", QBTheme::good()},
        {AccessVerdict::held, "HELD", "WSTRZYMANO", QBTheme::warning()},
        {AccessVerdict::stopped, "STOPPED", "ZABLOKOWANO", QBTheme::critical()},
        {AccessVerdict::watched, "WATCHED", "NADZÓR", QBTheme::accent()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VerdictChip::text(c.verdict, ResolvedLanguage::english), QString::fromUtf8(c.english));
        EXPECT_EQ(VerdictChip::text(c.verdict, ResolvedLanguage::polish), QString::fromUtf8(c.polish));
        EXPECT_EQ(VerdictChip::tint(c.verdict), c.tone);
    }
    const QFont font = VerdictChip::font();
    EXPECT_EQ(font.pixelSize(), 10);
    EXPECT_TRUE(font.bold());
    // 0.7 px is 44.8 sixty-fourths, so the stored value is 44/64 (0.6875) or 45/64 (0.7031), both
    // less than 1/64 away.
    EXPECT_NEAR(font.letterSpacing(), 0.7, 1.0 / 64);  // Qt keeps it in 1/64 px
}

TEST(VerdictChipTest, FollowsTheLanguageWithoutBeingRebuilt) {
    auto queue = std::make_shared<ManualMainQueue>();
    auto l10n = LocalizationManager::make(AppLanguage::polish, {"en"}, queue);
    queue->drain();
    VerdictChip chip(AccessVerdict::held, l10n);
    EXPECT_EQ(chip.text(), QString("WSTRZYMANO"));
    const int polishWidth = chip.sizeHint().width();

    l10n->setPreference(AppLanguage::english, {"en"});
    queue->drain();
    EXPECT_EQ(chip.text(), QString("HELD"));
    EXPECT_LT(chip.sizeHint().width(), polishWidth);  // it keeps its ideal size
    EXPECT_EQ(chip.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);

    // Painted in the tone: the tinted fill and the dot.
    chip.resize(chip.sizeHint());
    const QImage image = chip.grab().toImage();
    // Column 10 on the middle row lies inside the dot. The bounds ask for an orange (much red,
    // medium green, little blue) and not for one exact value.
    const QColor dot = image.pixelColor(8 + 2, image.height() / 2);
    EXPECT_GT(dot.red(), 200);
    EXPECT_GT(dot.green(), 120);
    EXPECT_LT(dot.blue(), 60);
}

TEST(VerdictChipTest, ReleasedChipNoLongerListens) {
    auto queue = std::make_shared<ManualMainQueue>();
    auto l10n = LocalizationManager::make(AppLanguage::english, {"en"}, queue);
    queue->drain();
    { VerdictChip chip(AccessVerdict::allowed, l10n); }
    l10n->setPreference(AppLanguage::polish, {"en"});
    queue->drain();  // would reach a destroyed chip
    // No value is left to compare: getting here is the result, and a callback into the dead chip
    // would show as a crash or in a sanitizer run.
    SUCCEED();
}

}  // namespace
}  // namespace qb
