#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QMargins>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <optional>
#include <string_view>

#include "models/Localization.h"

class QHBoxLayout;
class QScrollArea;
class QLineEdit;
class QPainter;

namespace qb {

class ElidedLabel;

// Sizes of the layout are points, drawn here as pixels.
namespace Style {

// The system font, or its monospaced design, at `size` with the weight given.
QFont font(qreal size, QFont::Weight weight = QFont::Normal);
QFont mono(qreal size, QFont::Weight weight = QFont::Normal);

// How far the glyphs of the font reach beyond its ascent and descent: the accents of Polish
// capitals ("Ż", "Ś", "Ó") rise above the ascent of small monospaced fonts, and a line only that
// high cuts them off.
QMargins inkOverhang(const QFont& font);

// A one-line label in the font and colour given, with room for its accents.
QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
void setLabelColor(QLabel* label, const QColor& color);
// Wraps the label's text at words, at most `lines` lines high (with the room for its accents).
void wrapLines(QLabel* label, int lines);
// One line that shrinks down to `minimumScale` of its font before it is cut at its end.
ElidedLabel* shrinkingLabel(const QFont& font, const QColor& color, qreal minimumScale, QWidget* parent = nullptr);

// A rounded rectangle filled, and outlined by a 1-pt stroke inside its edge when a border is given.
void paintRoundedRect(QPainter& painter, const QRectF& rect, qreal radius, const QColor& fill,
                      const std::optional<QColor>& border = std::nullopt);

// A text for a menu item, tool button, push button or check box, which read a single "&" as a
// mnemonic: every "&" doubled, so it is shown as written and read so by a screen reader.
QString mnemonicFree(const QString& text);

// A colour as a style-sheet rgba() value.
QString cssRgba(const QColor& color);

// The English or the Polish text, as the language reads.
QString localized(std::string_view english, std::string_view polish, ResolvedLanguage lang);

// The tabs' search field: a 34-high rounded panel `width` wide with the magnifying glass and a
// frameless monospaced line edit; `row` is the panel's layout, for a trailing button.
struct SearchField {
    QWidget* panel = nullptr;
    QHBoxLayout* row = nullptr;
    QLineEdit* edit = nullptr;
};
SearchField makeSearchField(int width, QWidget* parent);

// A tab's scrolling column: no frame, no horizontal scroll bar, a vertical one when needed, and the
// window drawn through its viewport.
QScrollArea* scrollArea(QWidget* parent = nullptr);

}  // namespace Style

}  // namespace qb
