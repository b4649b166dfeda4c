/*
 * Pins the theme's colours, its contrast helpers and hex parser, and the drawing of the status
 * dot, glass card and symbol icons. Colour tests compare channels with a tolerance or exact 8-bit
 * values. The drawing tests paint into an in-memory image and probe chosen pixels, so they need no
 * window on screen. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <string>
#include <vector>

#include "views/QBTheme.h"
#include "views/SymbolIcons.h"
#include "views/widgets/GlassCard.h"
#include "views/widgets/PulsingStatusDot.h"

namespace qb {
namespace {

::testing::AssertionResult rgbIs(const QColor& color, int red, int green, int blue) {
    // Converts first, so a colour stored in another model compares by its RGB value. Alpha must be
    // 255 as well, and a failure prints the colour with its alpha in front.
    const QColor rgb = color.toRgb();
    if (rgb.red() == red && rgb.green() == green && rgb.blue() == blue && rgb.alpha() == 255)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << rgb.name(QColor::HexArgb).toStdString();
}

TEST(QBThemeTest, PaletteHoldsTheTwelveColours) {
    // Eight-bit values are rounded: 0.07 * 255 = 17.85 becomes 18, and 0.10 * 255 = 25.5 becomes
    // 26.
    EXPECT_TRUE(rgbIs(QBTheme::canvas(), 15, 18, 26));  // 0.06, 0.07, 0.10
    // The tolerance of 0.001 is finer than one 8-bit step, about 0.004, so a colour entered as a
    // neighbouring byte value would fail.
    EXPECT_NEAR(QBTheme::accent().redF(), 0.28, 1e-3);
    EXPECT_NEAR(QBTheme::accent().greenF(), 0.54, 1e-3);
    EXPECT_NEAR(QBTheme::accent().blueF(), 1.00, 1e-3);
    EXPECT_NEAR(QBTheme::critical().greenF(), 0.27, 1e-3);
    EXPECT_NEAR(QBTheme::panelElevated().blueF(), 0.21, 1e-3);
    const std::vector<std::pair<QColor, double>> whites{{QBTheme::glassBorder(), 0.11}, {QBTheme::hairline(), 0.08},
                                                        {QBTheme::textPrimary(), 0.95}, {QBTheme::textSecondary(), 0.70},
                                                        {QBTheme::textMuted(), 0.55}};
    for (const auto& [color, opacity] : whites) {
        // The mask removes the alpha byte, so this tests for pure white and leaves the opacity to
        // the next line.
        EXPECT_EQ(color.rgb() & 0xFFFFFF, 0xFFFFFFu);
        EXPECT_NEAR(color.alphaF(), opacity, 1e-3);
    }
    // One shared value, not a new colour per read.
    EXPECT_EQ(&QBTheme::good(), &QBTheme::good());
}

TEST(QBThemeTest, ReadableTonesKeepTheHueAndReachFourAndAHalfToOne) {
    for (const QColor& tint : {QBTheme::accent(), QBTheme::critical(), QBTheme::good(), QBTheme::warning()}) {
        const QColor fill = QBTheme::fillUnderWhiteText(tint);
        EXPECT_GE(QBTheme::contrastRatio(Qt::white, fill), 4.5) << tint.name().toStdString();
        // Hue runs from 0 to 1, so 0.02 allows a shift of about 7 degrees: the tone may get darker
        // or lighter but must stay the same colour.
        EXPECT_NEAR(fill.hueF(), tint.hueF(), 0.02);
        const QColor text = QBTheme::textOnTintedGround(tint);
        // Rebuilds the ground the text is meant for, 22% tint over 78% panel. The contrast has to
        // hold against this mix, not against the bare panel.
        const QColor ground = QColor::fromRgbF(QBTheme::panel().redF() * 0.78f + tint.redF() * 0.22f,
                                               QBTheme::panel().greenF() * 0.78f + tint.greenF() * 0.22f,
                                               QBTheme::panel().blueF() * 0.78f + tint.blueF() * 0.22f);
        EXPECT_GE(QBTheme::contrastRatio(text, ground), 4.5) << tint.name().toStdString();
        EXPECT_NEAR(text.hueF(), tint.hueF(), 0.02);
    }
    // Already readable: unchanged.
    EXPECT_EQ(QBTheme::textOnTintedGround(QBTheme::good()).rgb(), QBTheme::good().rgb());
    // White on this dark blue is already at about 13:1, so there is nothing to darken.
    EXPECT_EQ(QBTheme::fillUnderWhiteText(QColor(20, 40, 120)).rgb(), QColor(20, 40, 120).rgb());
    // The extremes give (1 + 0.05) / (0 + 0.05) = 21, the largest ratio there is.
    EXPECT_NEAR(QBTheme::contrastRatio(Qt::white, Qt::black), 21.0, 1e-9);
}

TEST(QBThemeTest, ColorFromHexReadsSixDigitsAndFallsBackToAccent) {
    // The channels default to zero, so rows that must not parse can leave them out; they are
    // compared with the accent colour instead.
    struct Case {
        std::string text;
        bool parses;
        int red = 0, green = 0, blue = 0;
    };
    // Several rejected rows are exactly six characters long, such as "-4A8AF" and "0x4A8A", so a
    // length check alone would not pass them. The accepted "+4A8AF" reads as the number 0x04A8AF,
    // which gives the channels 04, A8 and AF.
    const std::vector<Case> cases{
        {"4A8AFF", true, 74, 138, 255},
        {"#4A8AFF", true, 74, 138, 255},
        {"#4a8aff", true, 74, 138, 255},
        {"  4A8AFF \n", true, 74, 138, 255},
        {"\t#4a8aff\r\n", true, 74, 138, 255},
        {"\u00a0#4A8AFF\u2028", true, 74, 138, 255},  // Unicode spaces and line separators trim too
        {"+4A8AF", true, 0x04, 0xA8, 0xAF},           // the sign the unsigned parser takes
        {"000000", true, 0, 0, 0},
        {"4A8", false},
        {"#4A8", false},
        {"4A8AFFCC", false},
        {"##4A8AFF", false},
        {"4A8AFG", false},
        {"", false},
        {"#", false},
        {"-4A8AF", false},
        {"0x4A8AFF", false},
        {"0x4A8A", false},
        {" 4A8A FF", false},
        {"4A 8AF", false},
        {"++4A8A", false},
        {"4A+8AF", false},
        {"#4A8AFF#", false},
        {"ÄÖÜäöü", false},
    };
    for (const auto& c : cases) {
        // Puts the row's text into a failure message, as all rows share the same two checks.
        SCOPED_TRACE("text: \"" + c.text + "\"");
        const QColor color = QBTheme::color(c.text);
        if (c.parses)
            EXPECT_TRUE(rgbIs(color, c.red, c.green, c.blue));
        else
            EXPECT_EQ(color, QBTheme::accent());
    }
}

TEST(PulsingStatusDotTest, DefaultDotFillsAnEighteenPointFourSquare) {
    // For a dot of 8 the halo is twice as wide and the frame 2.3 times.
    const auto g = PulsingStatusDot::geometry(PulsingStatusDot::defaultSize);
    EXPECT_DOUBLE_EQ(g.frame, 18.4);
    EXPECT_DOUBLE_EQ(g.halo, 16);
    EXPECT_DOUBLE_EQ(g.dot, 8);
    PulsingStatusDot dot(QBTheme::good());
    EXPECT_EQ(dot.dotSize(), 8);
    EXPECT_EQ(dot.sizeHint(), QSize(19, 19));  // the whole pixel around 18.4

    // Drawn: full colour at the centre, the faint halo beyond the dot, nothing past the halo.
    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        // Drawn at the default size around (20, 20), so the dot reaches 4 pixels from the centre
        // and the halo 8.
        PulsingStatusDot::paint(painter, QPointF(20, 20), QBTheme::critical());
    }
    EXPECT_EQ(image.pixelColor(20, 20).alpha(), 255);
    const int haloAlpha = image.pixelColor(20 + 6, 20).alpha();  // between radius 4 and 8
    // 0.24 * 255 is 61.2, so alphas from 59 to 64 pass.
    EXPECT_NEAR(haloAlpha, 0.24 * 255, 3);
    // Ten pixels out is beyond the halo's radius and also beyond half the frame, 9.2.
    EXPECT_EQ(image.pixelColor(20 + 10, 20).alpha(), 0);
}

TEST(GlassCardTest, FillsWithTheGradientAndOutlinesInside) {
    QImage image(100, 60, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The scope ends the painter before pixels are read.
        QPainter painter(&image);
        GlassCardModifier{}.paint(painter, QRectF(0, 0, 100, 60));
    }
    // The corner beyond the radius stays clear; the inside is the panel tone, nearly opaque.
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    const QColor middle = image.pixelColor(50, 30);
    // Above 230 of 255 means more than about 90% opaque; the red limit below tells the dark panel
    // tone from a light fill.
    EXPECT_GT(middle.alpha(), 230);
    EXPECT_LT(middle.red(), 40);
    // The outline lies on the outermost pixel row and is lighter than the fill beside it.
    EXPECT_GT(image.pixelColor(50, 0).red(), image.pixelColor(50, 3).red());
    GlassCardModifier defaults;
    EXPECT_EQ(defaults.cornerRadius, 14);
    EXPECT_EQ(defaults.borderTint, QBTheme::glassBorder());
}

TEST(SymbolIconsTest, EverySymbolHasAnIconFileThatRenders) {
    // Goes through the whole symbol table, so a new entry is covered without touching the test.
    // The two ASSERT lines end the test at the first missing name or file, because the steps after
    // them need both.
    for (const auto symbol : SymbolIcons::symbolNames()) {
        SCOPED_TRACE(std::string(symbol));
        ASSERT_TRUE(SymbolIcons::iconName(symbol).has_value());
        ASSERT_TRUE(QFile::exists(SymbolIcons::resourcePath(symbol)));
        QSvgRenderer renderer(SymbolIcons::svg(symbol, QBTheme::accent()));
        EXPECT_TRUE(renderer.isValid());
        const QImage image = SymbolIcons::pixmap(symbol, QBTheme::accent(), 24).toImage();
        bool drawn = false;
        // Stops at the first pixel that is not transparent. A valid SVG can still draw nothing,
        // which the renderer check alone would not show.
        for (int y = 0; y < image.height() && !drawn; ++y)
            for (int x = 0; x < image.width() && !drawn; ++x) drawn = image.pixelColor(x, y).alpha() > 0;
        EXPECT_TRUE(drawn);
    }
}

TEST(SymbolIconsTest, NamesTheSpecifiedSymbolsAndFallsBackForOthers) {
    EXPECT_EQ(SymbolIcons::iconName("exclamationmark.shield.fill"), QString("shield-alert"));
    EXPECT_EQ(SymbolIcons::iconName("lock.shield.fill"), QString("shield-lock"));
    EXPECT_EQ(SymbolIcons::iconName("shield.slash"), QString("shield-off"));
    // The two lookups treat an unknown symbol differently: iconName reports that there is none,
    // while resourcePath falls back to the plain shield, so a caller still has something to draw.
    EXPECT_FALSE(SymbolIcons::iconName("no.such.symbol").has_value());
    EXPECT_FALSE(SymbolIcons::iconName("").has_value());
    EXPECT_EQ(SymbolIcons::resourcePath("no.such.symbol"), QString(":/icons/shield.svg"));
}

TEST(SymbolIconsTest, DrawsInTheGivenColour) {
    const QByteArray svg = SymbolIcons::svg("power", QColor(255, 0, 0));
    // The colour has to be written into the SVG text in place of the currentColor keyword; both
    // checks together show that it was replaced and not just added.
    EXPECT_TRUE(svg.contains("#ff0000"));
    EXPECT_FALSE(svg.contains("currentColor"));
    const QImage image = SymbolIcons::pixmap("power", QColor(255, 0, 0), 48).toImage();
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Looks at fully opaque pixels alone, because antialiased edges can carry rounding
            // errors in their colour.
            if (c.alpha() == 255) {
                EXPECT_EQ(c.red(), 255);
                EXPECT_EQ(c.green(), 0);
                ++red;
            }
        }
    // Without this count the loop would pass on an empty image, since no pixel would ever be
    // compared.
    EXPECT_GT(red, 0);
}

}  // namespace
}  // namespace qb
