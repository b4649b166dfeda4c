// Under a real X server: the verdict chips of both languages on the canvas and the icon table,
// saved as PNG files to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "platform/MainQueue.h"
#include "views/QBTheme.h"
#include "views/QtWaiting.h"
#include "views/SymbolIcons.h"
#include "views/widgets/GlassCard.h"
#include "views/widgets/PulsingStatusDot.h"
#include "views/widgets/VerdictChip.h"

namespace qb {
namespace {

using test::pixelsNear;
using test::settle;

// Grabs the window from the screen, as a person would see it.
QImage shoot(QWidget& window, const QString& name) {
    // Showing only requests the window from the X server, so the loop below handles events until
    // it is visible, for at most 10 seconds, and the settle after it leaves time for painting.
    window.show();
    QElapsedTimer clock;
    clock.start();
    while (!window.isVisible() && clock.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    settle(300);
    QScreen* screen = window.screen();
    // Reads the pixels of the native window through its screen, unlike QWidget::grab(), which
    // would render the widgets again without the display.
    const QImage image = screen->grabWindow(window.winId()).toImage();
    QDir().mkpath(QB_SCREENSHOT_DIR);
    image.save(QString(QB_SCREENSHOT_DIR) + "/" + name + ".png");
    return image;
}

TEST(VerdictChipScreenshotTest, ChipsInBothLanguagesOnTheCanvas) {
    // The grab needs a real X window, so on another platform plugin the test stops here instead of
    // judging a meaningless picture.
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
    auto* card = new GlassCard(GlassCardModifier{14, QBTheme::glassBorder()});
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(10);
    row->addWidget(new PulsingStatusDot(QBTheme::good()));
    // Plain pointers are enough: the layouts hand the chips to the card and the card to the
    // window, which deletes them. The vector just keeps them reachable by index.
    std::vector<VerdictChip*> chips;
    for (auto verdict : {AccessVerdict::allowed, AccessVerdict::held, AccessVerdict::stopped, AccessVerdict::watched}) {
        // The order matters below: index 1 is the held verdict, whose text is compared in both
        // languages.
        chips.push_back(new VerdictChip(verdict, l10n));
        row->addWidget(chips.back());
    }
    // Takes up the spare width, so the chips stay packed at the left instead of spreading.
    row->addStretch();
    outer->addWidget(card);
    window.resize(560, 80);

    const QImage english = shoot(window, "verdict-chips-en");
    EXPECT_EQ(chips[1]->text(), "HELD");
    // Asks for more than ten pixels close to each tone, not for exact positions, so font and
    // antialiasing differences do not fail the test.
    EXPECT_GT(pixelsNear(english, QBTheme::warning()), 10);
    EXPECT_GT(pixelsNear(english, QBTheme::critical()), 10);
    EXPECT_GT(pixelsNear(english, QBTheme::good()), 10);
    EXPECT_GT(pixelsNear(english, QBTheme::accent()), 10);

    // Works on the same window and the same chip pointers, so the new text has to reach widgets
    // that already exist. The queue is drained before the second grab.
    l10n->setPreference(AppLanguage::polish, {"en"});
    queue->drain();
    const QImage polish = shoot(window, "verdict-chips-pl");
    EXPECT_EQ(chips[1]->text(), "WSTRZYMANO");
    EXPECT_NE(english, polish);  // redrawn in place, not rebuilt
}

// Every symbol of the icon table, with its name, on a glass card.
TEST(IconTableScreenshotTest, EverySymbolWithItsName) {
    const auto symbols = SymbolIcons::symbolNames();
    constexpr int columns = 4, cellWidth = 300, cellHeight = 28;
    // Rounds up so that a part-filled last row has space: 10 symbols in 4 columns give (10 + 3) /
    // 4 = 3 rows. The 24 extra pixels in the image are a margin of 12 on each side.
    const int rows = int((symbols.size() + columns - 1) / columns);
    QImage image(columns * cellWidth + 24, rows * cellHeight + 24, QImage::Format_ARGB32_Premultiplied);
    image.fill(QBTheme::canvas());
    {
        // The inner scope ends the painter before the image is saved.
        QPainter painter(&image);
        GlassCardModifier{10, QBTheme::glassBorder()}.paint(painter, QRectF(4, 4, image.width() - 8, image.height() - 8));
        QFont font(QStringLiteral("monospace"));
        font.setPixelSize(11);
        painter.setFont(font);
        for (size_t i = 0; i < symbols.size(); ++i) {
            // Fills row by row: symbol 5 goes to column 1 of row 1, at x 312 and y 40.
            const int x = 12 + int(i % columns) * cellWidth, y = 12 + int(i / columns) * cellHeight;
            const QColor tone = i % 3 == 0 ? QBTheme::accent() : i % 3 == 1 ? QBTheme::good() : QBTheme::warning();
            painter.drawPixmap(x, y + 3, SymbolIcons::pixmap(symbols[i], tone, 18));
            painter.setPen(QBTheme::textSecondary());
            // The name starts 8 pixels after the 18-pixel icon and ends 4 before the next cell.
            // The length is passed along because the view need not end in a zero byte.
            painter.drawText(QRect(x + 26, y, cellWidth - 30, cellHeight), Qt::AlignVCenter,
                             QString::fromLatin1(symbols[i].data(), qsizetype(symbols[i].size())));
        }
    }
    QDir().mkpath(QB_SCREENSHOT_DIR);
    EXPECT_TRUE(image.save(QString(QB_SCREENSHOT_DIR) + "/icon-table.png"));
}

}  // namespace
}  // namespace qb
