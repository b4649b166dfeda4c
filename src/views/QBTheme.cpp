/*
 * Supplies the theme's fixed colours, parses hex colours and adjusts tints until text on or in
 * them is readable. fillUnderWhiteText and textOnTintedGround work alike: starting from the tint,
 * they mix in more black or white until contrastRatio reaches the shared limit. contrastRatio
 * rests on luminance, which follows the WCAG formula for sRGB.
 */
#include "views/QBTheme.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "models/Unicode.h"

namespace qb {
namespace {

QColor rgb(double red, double green, double blue) { return QColor::fromRgbF(float(red), float(green), float(blue), 1.0f); }
QColor white(double opacity) { return QColor::fromRgbF(1.0f, 1.0f, 1.0f, float(opacity)); }

// Returns -1 for a character that is no hex digit; color() then falls back to the accent.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Function-local statics: made once, thread-safe, and never copied on a read.
const QColor& QBTheme::canvas() { static const QColor c = rgb(0.06, 0.07, 0.10); return c; }
const QColor& QBTheme::panel() { static const QColor c = rgb(0.10, 0.11, 0.16); return c; }
const QColor& QBTheme::panelElevated() { static const QColor c = rgb(0.13, 0.15, 0.21); return c; }
const QColor& QBTheme::glassBorder() { static const QColor c = white(0.11); return c; }
const QColor& QBTheme::hairline() { static const QColor c = white(0.08); return c; }
const QColor& QBTheme::accent() { static const QColor c = rgb(0.28, 0.54, 1.00); return c; }
const QColor& QBTheme::good() { static const QColor c = rgb(0.19, 0.82, 0.35); return c; }
const QColor& QBTheme::warning() { static const QColor c = rgb(1.00, 0.62, 0.04); return c; }
const QColor& QBTheme::critical() { static const QColor c = rgb(1.00, 0.27, 0.23); return c; }
const QColor& QBTheme::textPrimary() { static const QColor c = white(0.95); return c; }
// Secondary and muted text are brighter than white at 0.58 and 0.40: at those, captions read at
// under 4.5:1 on the cards. Muted at 0.55 reaches it on every card; secondary keeps its step above.
const QColor& QBTheme::textSecondary() { static const QColor c = white(0.70); return c; }
const QColor& QBTheme::textMuted() { static const QColor c = white(0.55); return c; }

// Malformed text gives the accent colour instead of an error, and so does the short form "#FFF".
// "#FF453A" splits into 255, 69 and 58, or about 1.00, 0.27 and 0.23.
QColor QBTheme::color(std::string_view fromHex) {
    std::string text = unicode::trimmed(fromHex);
    if (!text.empty() && text.front() == '#') text.erase(0, 1);
    // Six characters: an optional leading "+" (the unsigned parser's sign), the rest hex digits.
    if (text.size() != 6) return accent();
    // Six hex digits fill at most 24 bits, so the value cannot overflow.
    uint32_t value = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // The sign is skipped but counts towards the six characters: "+12345" reads as 0x012345,
        // with red 0x01.
        if (i == 0 && text[i] == '+') continue;
        const int digit = hexDigit(text[i]);
        if (digit < 0) return accent();
        value = value * 16 + uint32_t(digit);
    }
    return QColor::fromRgbF(float(((value >> 16) & 0xFF) / 255.0), float(((value >> 8) & 0xFF) / 255.0),
                            float((value & 0xFF) / 255.0), 1.0f);
}

namespace {

// Undoes the sRGB curve per channel, then weighs the channels. The weights add up to 1, so black
// gives 0 and white gives 1. Alpha is ignored.
double luminance(const QColor& color) {
    auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

// t is the share of b: 0 gives a, 1 gives b. The result is opaque whatever the alpha of the
// inputs.
QColor mixed(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

constexpr double readable = 4.6;  // 4.5:1 with a little room for rounding to 8 bits

}  // namespace

// The lighter colour goes on top, so the order of the arguments does not matter. White against
// black gives 1.05 / 0.05 = 21. A translucent colour counts as opaque here, so blend it onto its
// ground first.
double QBTheme::contrastRatio(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Each step mixes from the original tint, not from the last result, so t is the true share of
// black, growing by 0.02. A tint that is dark enough already keeps its colour. The limit is met
// well before t reaches 1, since white on near-black is far above it.
QColor QBTheme::fillUnderWhiteText(const QColor& tint) {
    QColor fill = tint.toRgb();
    for (double t = 0; t <= 1 && contrastRatio(Qt::white, fill) < readable; t += 0.02) fill = mixed(tint, Qt::black, t);
    return fill;
}

// The answer holds for a ground of the panel with 22% of the tint mixed in, so the caller's ground
// should match that share. Even a white tint leaves this ground dark enough for white text at
// about 8:1, so mixing towards white reaches the limit.
QColor QBTheme::textOnTintedGround(const QColor& tint) {
    const QColor ground = mixed(panel(), tint, 0.22);
    QColor text = tint.toRgb();
    for (double t = 0; t <= 1 && contrastRatio(text, ground) < readable; t += 0.02) text = mixed(tint, Qt::white, t);
    return text;
}

// Scales the alpha the colour already has: 0.5 applied to a colour at 0.70 gives 0.35, and 1
// leaves it as it was rather than making it opaque.
QColor QBTheme::withOpacity(const QColor& color, qreal opacity) {
    QColor c = color;
    c.setAlphaF(float(color.alphaF() * opacity));
    return c;
}

}  // namespace qb
