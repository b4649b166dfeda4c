// The shared widgets offscreen: what the painted button and the eliding label draw and tell a
// screen reader.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QFontMetricsF>
#include <QImage>

#include <cmath>
#include <cstdlib>
#include <string>

#include "views/QBTheme.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/PaintedButton.h"
#include "views/widgets/Style.h"

namespace qb {
namespace {

// Asks through Qt's accessibility layer, the way a screen reader does. The interface stays Qt's
// and must not be deleted here; a widget without one gives an empty name.
QString accessibleName(QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

// The width sums in the tests rest on this look: paddingX counts twice (20), the icon takes 12 and
// the gap between icon and text 6. Change a value here and those sums must follow.
PaintedButton::Look bordered() {
    PaintedButton::Look look;
    look.symbol = "lock.fill";
    look.font = Style::font(12, QFont::DemiBold);
    look.foreground = Qt::white;
    look.fill = QColor(40, 40, 60);
    look.radius = 7;
    look.paddingX = 10;
    look.paddingY = 5;
    return look;
}

// Columns of the grab that hold more than the fill: where something is drawn.
int drawnColumns(const QImage& image, QColor fill, int fromX) {
    // A column counts once, at its first pixel that stands out. The fill (40, 40, 60) has a
    // lightness of 50, so a pixel must be lighter than 110 to count; the white text reaches 255.
    int columns = 0;
    for (int x = fromX; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (std::abs(image.pixelColor(x, y).lightness() - fill.lightness()) > 60) {
                ++columns;
                break;
            }
    return columns;
}

TEST(PaintedButtonTest, TheTextGivenIsTheTextDrawnSizedAndReadWithItsAmpersand) {
    for (const QString& text : QStringList{"Harden Permissions (0700/0600)", "Deny & Kill", "Zezwól i wznów"}) {
        PaintedButton button(bordered());
        button.setText(text);
        EXPECT_EQ(button.text(), text);
        EXPECT_EQ(accessibleName(&button), text);
        EXPECT_TRUE(button.shortcut().isEmpty()) << "an \"&\" made a mnemonic";
        const qreal textWidth = QFontMetricsF(bordered().font).horizontalAdvance(text);
        // The least width is text, icon, gap and both paddings: a text 100 px wide needs a button
        // of at least 138.
        EXPECT_GE(button.sizeHint().width(), int(textWidth + 12 + 6 + 20)) << text.toStdString();
        // The grab has the size of the widget, so the button first takes its ideal size; otherwise
        // the text might not be drawn in full.
        button.resize(button.sizeHint());
        const QImage image = button.grab().toImage();
        // Past the icon and its spacing, the text covers most of its own width.
        EXPECT_GT(drawnColumns(image, QColor(40, 40, 60), 10 + 12 + 6), int(textWidth * 0.7)) << text.toStdString();
    }
}

TEST(PaintedButtonTest, AnIconOnlyButtonIsItsIconWide) {
    PaintedButton button(bordered());
    // Without a text there is no gap either: 12 + 20 = 32, not 38.
    EXPECT_EQ(button.sizeHint().width(), 12 + 2 * 10);
    button.setText("Show All (14)");
    EXPECT_GT(button.sizeHint().width(), 12 + 2 * 10 + 40);
}

TEST(ElidedLabelTest, EachModeCutsWhereItSaysAndNeverCutsWhatFits) {
    const QFont font = Style::mono(12);
    const QString text = QStringLiteral("bash › python3 (collect.py) › curl");
    // Rounded up, since a width cut to whole pixels could be a fraction too narrow and elide a
    // text that should fit.
    const int whole = int(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
    const QChar ellipsis(0x2026);
    struct Case {
        Qt::TextElideMode mode;
        qreal minimumScale;
        int width;
        const char* expect;  // "whole", "tail", "middle"
    };
    // The scale is how far the font may shrink before the text is cut. With a whole width of 200,
    // a scale of 0.8 gets the text down to about 160: it fits into 180 uncut, but not into 100,
    // where the tail goes.
    for (const Case& c : {Case{Qt::ElideRight, 1, whole, "whole"}, Case{Qt::ElideMiddle, 1, whole, "whole"},
                          Case{Qt::ElideRight, 1, whole / 2, "tail"}, Case{Qt::ElideMiddle, 1, whole / 2, "middle"},
                          Case{Qt::ElideRight, 0.8, whole * 9 / 10, "whole"},
                          Case{Qt::ElideRight, 0.8, whole / 2, "tail"}}) {
        ElidedLabel label(text, font, QBTheme::textPrimary(), c.mode);
        label.setMinimumScale(c.minimumScale);
        label.resize(c.width, label.sizeHint().height());
        const QString shown = label.shownText();
        // Cutting concerns the drawing only: text() and the screen reader keep the full string in
        // each case.
        EXPECT_EQ(label.text(), text);
        EXPECT_EQ(accessibleName(&label), text);
        const std::string what = std::string(c.expect) + " at " + std::to_string(c.width);
        if (std::string(c.expect) == "whole") {
            EXPECT_EQ(shown, text) << what;
        }
        if (std::string(c.expect) == "tail") {
            EXPECT_TRUE(shown.endsWith(ellipsis)) << what;
            EXPECT_TRUE(shown.startsWith("bash")) << what;
        }
        if (std::string(c.expect) == "middle") {
            EXPECT_TRUE(shown.startsWith("bash")) << what;
            EXPECT_TRUE(shown.endsWith("curl")) << what;
            EXPECT_TRUE(shown.contains(ellipsis)) << what;
        }
        // Measured in the font used at this width, which may be a shrunken one. The half pixel
        // allows for fractional advances.
        EXPECT_LE(QFontMetricsF(label.shownFont(c.width)).horizontalAdvance(shown), c.width + 0.5) << what;
    }
}

TEST(ElidedLabelTest, WrappedLinesStopAtTheirLimitAndTheLastIsCut) {
    // Sixty words are far more than three lines of 200 px can hold, so the limit is what ends the
    // text.
    ElidedLabel label(QString("word ").repeated(60).trimmed(), Style::font(12), QBTheme::textPrimary());
    label.setMaxLines(3);
    const QStringList lines = label.shownText(200).split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026)));
    // The height follows the number of lines: at 200 px all three are used, at 2000 px the same
    // words need fewer.
    EXPECT_GT(label.heightForWidth(200), label.heightForWidth(2000));
}

}  // namespace
}  // namespace qb
