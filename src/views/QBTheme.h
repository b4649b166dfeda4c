#pragma once

#include <QColor>

#include <string_view>

namespace qb {

// The one palette of every surface. Each colour is made once on first use and shared afterwards.
struct QBTheme {
    QBTheme() = delete;

    static const QColor& canvas();
    static const QColor& panel();
    static const QColor& panelElevated();
    static const QColor& glassBorder();
    static const QColor& hairline();
    static const QColor& accent();
    static const QColor& good();
    static const QColor& warning();
    static const QColor& critical();
    static const QColor& textPrimary();
    static const QColor& textSecondary();
    static const QColor& textMuted();

    // "#4A8AFF", "4a8aff" and such; anything else (three or eight digits, a sign other than one
    // leading "+", inner white space, "0x") is the accent colour.
    static QColor color(std::string_view fromHex);

    // The same colour at another opacity.
    static QColor withOpacity(const QColor& color, qreal opacity);

    // Text at 4.5:1 or better (WCAG), the tone kept. A prominent button's fill under white text:
    // the tint darkened as far as needed. A status word in its tint on a ground of the same tint
    // (a badge on a row tinted alike, up to about 22 % over a card): the tint lightened as far as
    // needed. A tint that already reads is returned as it is.
    static QColor fillUnderWhiteText(const QColor& tint);
    static QColor textOnTintedGround(const QColor& tint);

    // WCAG 2 contrast ratio of two opaque colours.
    static double contrastRatio(const QColor& a, const QColor& b);
};

}  // namespace qb
