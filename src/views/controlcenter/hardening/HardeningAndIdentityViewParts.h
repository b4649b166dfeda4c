#pragma once

// Small pieces the four cards of the Identity & Hardening tab share.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>

#include <optional>
#include <string>
#include <string_view>

#include "models/Localization.h"
#include "views/widgets/PaintedButton.h"
#include "views/widgets/Style.h"

namespace qb {
class ElidedLabel;
}

namespace qb::hardeningview {

inline QString text(std::string_view english, std::string_view polish, ResolvedLanguage lang) {
    return QString::fromStdString(L10n::tr(english, polish, lang));
}

inline QColor white(qreal opacity) { return QColor(255, 255, 255, qRound(255 * opacity)); }

// A card's title face: 10.5 bold monospaced, letter spacing 1.
QFont cardTitleFont();

// A label that names its icon, so a test can tell which one is shown.
QLabel* iconLabel(const std::string& symbol, const QColor& color, qreal size, QWidget* parent);

// A one-line label on a rounded background: `fill` inside, an optional inner border, padded.
QWidget* badge(const QString& text, const QFont& font, const QColor& color, const QColor& fill,
               const std::optional<QColor>& border, qreal radius, int paddingX, int paddingY, QWidget* parent);

// One line cut at its end or in its middle, taking the room its row has.
ElidedLabel* elidedLine(const QString& text, const QFont& font, const QColor& color, Qt::TextElideMode mode,
                        QWidget* parent);

// A 1-pt hairline across its row.
QWidget* divider(QWidget* parent);

// Bordered buttons: the tint fills them lightly and colours the label; a prominent one is filled
// with the tint and labelled in white.
PaintedButton::Look borderedLook(const std::optional<std::string>& symbol, const QFont& font,
                                 const std::optional<QColor>& tint);
PaintedButton::Look prominentLook(const std::optional<std::string>& symbol, const QFont& font, const QColor& tint);

}  // namespace qb::hardeningview
