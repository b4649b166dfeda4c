// Under a real X server: the verdict chips of both languages on the canvas, grabbed from the
// screen into PNG files to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QImage>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "platform/MainQueue.h"
#include "views/GlassCard.h"
#include "views/PulsingStatusDot.h"
#include "views/QBTheme.h"
#include "views/VerdictChip.h"

namespace qb {
namespace {

// Keeps handling events until ms have passed instead of sleeping, so paint events and timers still
// run. The 10 ms bounds one pass, which keeps the clock checked often.
void settle(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Grabs the window from the screen, as a person would see it.
QImage shoot(QWidget& window, const QString& name) {
    window.show();
    QElapsedTimer clock;
    clock.start();
    while (!window.isVisible() && clock.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // isVisible() is already true once show() has run, which does not mean that the X server has
    // painted the window. On the second call the window never left the screen, so this wait is
    // what lets the repainted chips arrive there.
    settle(300);
    QScreen* screen = window.screen();
    const QImage image = screen->grabWindow(window.winId()).toImage();
    QDir().mkpath(QB_SCREENSHOT_DIR);
    image.save(QString(QB_SCREENSHOT_DIR) + "/" + name + ".png");
    return image;
}

// How many pixels are close to the colour.
int pixelsNear(const QImage& image, const QColor& color, int tolerance = 40) {
    // Each channel is compared on its own and the limit itself does not count: with a tolerance of
    // 40, a channel of 200 matches 161 to 239.
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - color.red()) < tolerance && std::abs(c.green() - color.green()) < tolerance &&
                std::abs(c.blue() - color.blue()) < tolerance)
                ++count;
        }
    return count;
}

TEST(VerdictChipScreenshotTest, ChipsInBothLanguagesOnTheCanvas) {
    // The assertion ends the test before any window is made when Qt runs on another platform
    // plugin.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    auto queue = std::make_shared<ManualMainQueue>();
    auto l10n = LocalizationManager::make(AppLanguage::english, {"en"}, queue);
    queue->drain();

    QWidget window;
    window.setWindowTitle("Verdict chips");
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QBTheme::canvas());
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(&window);
    outer->setContentsMargins(16, 16, 16, 16);
    // The card gets its parent from outer->addWidget below, and the chips become the card's
    // children through its layout. The window on the stack thus deletes them all, while l10n and
    // queue, declared earlier, are still alive.
    auto* card = new GlassCard(GlassCardModifier{14, QBTheme::glassBorder()});
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(10);
    row->addWidget(new PulsingStatusDot(QBTheme::good()));
    std::vector<VerdictChip*> chips;
    for (auto verdict : {AccessVerdict::allowed, AccessVerdict::held, AccessVerdict::stopped, AccessVerdict::watched}) {
        chips.push_back(new VerdictChip(verdict, l10n));
        row->addWidget(chips.back());
    }
    row->addStretch();
    outer->addWidget(card);
    window.resize(560, 80);

    const QImage english = shoot(window, "verdict-chips-en");
    // The chips stand in the order of the loop, so index 1 is the held one in both languages.
    EXPECT_EQ(chips[1]->text(), "HELD");
    EXPECT_GT(pixelsNear(english, QBTheme::warning()), 10);
    EXPECT_GT(pixelsNear(english, QBTheme::critical()), 10);
    EXPECT_GT(pixelsNear(english, QBTheme::good()), 10);
    EXPECT_GT(pixelsNear(english, QBTheme::accent()), 10);

    // The chips keep the manager they were built with. Draining before the grab delivers the
    // change to them, so the second picture shows the same widgets with new texts.
    l10n->setPreference(AppLanguage::polish, {"en"});
    queue->drain();
    const QImage polish = shoot(window, "verdict-chips-pl");
    EXPECT_EQ(chips[1]->text(), "WSTRZYMANO");
    EXPECT_NE(english, polish);  // redrawn in place, not rebuilt
}

}  // namespace
}  // namespace qb
