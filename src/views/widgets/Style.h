#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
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

// A one-line label in the font and colour given.
QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
void setLabelColor(QLabel* label, const QColor& color);
// One line that shrinks down to `minimumScale` of its font before it is cut at its end.
ElidedLabel* shrinkingLabel(const QFont& font, const QColor& color, qreal minimumScale, QWidget* parent = nullptr);

// A rounded rectangle filled, and outlined by a 1-pt stroke inside its edge when a border is given.
void paintRoundedRect(QPainter& painter, const QRectF& rect, qreal radius, const QColor& fill,
                      const std::optional<QColor>& border = std::nullopt);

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
