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
class QLineEdit;
class QPainter;

namespace qb {

// Sizes of the layout are points, drawn here as pixels.
namespace ControlCenterStyle {

// The system font, or its monospaced design, at `size` with the weight given.
QFont font(qreal size, QFont::Weight weight = QFont::Normal);
QFont mono(qreal size, QFont::Weight weight = QFont::Normal);

// A one-line label in the font and colour given.
QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
void setLabelColor(QLabel* label, const QColor& color);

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

}  // namespace ControlCenterStyle

// A one-point line in the hairline colour, as wide as its layout makes it.
class Hairline : public QWidget {
public:
    explicit Hairline(QWidget* parent = nullptr) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A container that draws a rounded rectangle behind its children; the caller gives it a layout.
class RoundedPanel : public QWidget {
public:
    RoundedPanel(qreal radius, QColor fill, std::optional<QColor> border, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal radius_;
    QColor fill_;
    std::optional<QColor> border_;
};

// One line of text that shrinks down to `minimumScale` of its font before it is cut at its end.
class ShrinkingLabel : public QWidget {
public:
    ShrinkingLabel(QFont font, QColor color, qreal minimumScale, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QFont font_;
    QColor color_;
    qreal minimumScale_;
};

}  // namespace qb
