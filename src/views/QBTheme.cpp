#include "views/QBTheme.h"

#include <cstdint>
#include <string>

#include "models/Unicode.h"

namespace qb {
namespace {

QColor rgb(double red, double green, double blue) { return QColor::fromRgbF(float(red), float(green), float(blue), 1.0f); }
QColor white(double opacity) { return QColor::fromRgbF(1.0f, 1.0f, 1.0f, float(opacity)); }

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

QColor QBTheme::color(std::string_view fromHex) {
    std::string text = unicode::trimmed(fromHex);
    if (!text.empty() && text.front() == '#') text.erase(0, 1);
    // Six characters: an optional leading "+" (the unsigned parser's sign), the rest hex digits.
    if (text.size() != 6) return accent();
    uint32_t value = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 0 && text[i] == '+') continue;
        const int digit = hexDigit(text[i]);
        if (digit < 0) return accent();
        value = value * 16 + uint32_t(digit);
    }
    return QColor::fromRgbF(float(((value >> 16) & 0xFF) / 255.0), float(((value >> 8) & 0xFF) / 255.0),
                            float((value & 0xFF) / 255.0), 1.0f);
}

QColor QBTheme::withOpacity(const QColor& color, qreal opacity) {
    QColor c = color;
    c.setAlphaF(float(color.alphaF() * opacity));
    return c;
}

}  // namespace qb
