/*
 * Gathers the fonts, labels and small painting and building helpers that the widgets share. Fonts
 * are sized in layout pixels, and the ink margins measured from a font make room in labels for
 * tall accents and deep letters. The builders return widgets owned by the parent they are given,
 * with colours set through palettes or, for the search text, a style sheet.
 */
#include "views/widgets/Style.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>

#include <cmath>

#include "views/QBTheme.h"
#include "views/SymbolIcons.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/RoundedPanel.h"

namespace qb {

namespace Style {


QString localized(std::string_view english, std::string_view polish, ResolvedLanguage lang) {
    return QString::fromStdString(L10n::tr(english, polish, lang));
}

QFont font(qreal size, QFont::Weight weight) {
    QFont f;
    // A size of 12 becomes 9 pt, which is 9 * 96 / 72 = 12 pixels.
    f.setPointSizeF(size * 0.75);  // one point of the layout is one pixel at 96 dpi
    f.setWeight(weight);
    return f;
}

QFont mono(qreal size, QFont::Weight weight) {
    QFont f(QStringLiteral("monospace"));
    f.setStyleHint(QFont::Monospace);
    f.setPointSizeF(size * 0.75);
    f.setWeight(weight);
    return f;
}

QMargins inkOverhang(const QFont& font) {
    const QFontMetricsF metrics(font);
    // The tallest and deepest letters either language writes.
    const QRectF ink = metrics.tightBoundingRect(QStringLiteral("ĄĆĘŁŃÓŚŹŻÅÉgjpqy_()"));
    // The ink's top is negative above the baseline, so ink reaching 13 up in a font with an ascent
    // of 12 gives a top margin of 1. Ink that stays within the ascent and descent gives 0.
    return {0, std::max(0, int(std::ceil(-ink.top() - metrics.ascent()))), 0,
            std::max(0, int(std::ceil(ink.bottom() - metrics.descent())))};
}

QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    l->setContentsMargins(inkOverhang(font));
    // Plain text shows any markup in the string as typed.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(false);
    setLabelColor(l, color);
    return l;
}

// Caps the height and leaves shorter texts free to take less. With a line spacing of 16.5, two
// lines and ink margins of 1 and 1, the cap is 33 + 2 = 35. It is worked out from the label's
// present font and margins, so set those first.
void wrapLines(QLabel* label, int lines) {
    label->setWordWrap(true);
    const QMargins ink = label->contentsMargins();
    label->setMaximumHeight(int(std::ceil(QFontMetricsF(label->font()).lineSpacing() * lines)) + ink.top() + ink.bottom());
}

ElidedLabel* shrinkingLabel(const QFont& font, const QColor& color, qreal minimumScale, QWidget* parent) {
    auto* label = new ElidedLabel(font, color, Qt::ElideRight, parent);
    label->setMinimumScale(minimumScale);
    return label;
}

void setLabelColor(QLabel* label, const QColor& color) {
    // A label inside a button (a tappable row) inherits the button's ButtonText role unless it
    // has one of its own, and would then draw in the application's button text colour.
    label->setForegroundRole(QPalette::WindowText);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    label->setPalette(palette);
}

void paintRoundedRect(QPainter& painter, const QRectF& rect, qreal radius, const QColor& fill,
                      const std::optional<QColor>& border) {
    // Saving and restoring leaves the caller's pen, brush and hints as they were, while an opacity
    // the caller has set still applies to the shape.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(rect, radius, radius);
    if (border) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(*border, 1));
        // Half the pen's width inward keeps the 1-unit line inside the rectangle, and the corner
        // shrinks by the same amount.
        painter.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
    }
    painter.restore();
}

// Qt reads a doubled "&" as a literal one, so "A & B" becomes "A && B".
QString mnemonicFree(const QString& text) { return QString(text).replace(QLatin1Char('&'), QLatin1String("&&")); }

QString cssRgba(const QColor& c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// The edit, the icon and the row belong to the panel, so they go when it goes. The returned struct
// only points at them, and its row lets the caller add more after the edit.
SearchField makeSearchField(int width, QWidget* parent) {
    SearchField field;
    auto* panel = new RoundedPanel(9, QColor(255, 255, 255, qRound(255 * 0.05)), QBTheme::glassBorder(), parent);
    panel->setFixedSize(width, 34);
    field.panel = panel;
    field.row = new QHBoxLayout(panel);
    field.row->setContentsMargins(11, 0, 11, 0);
    field.row->setSpacing(8);
    auto* glass = new QLabel(panel);
    glass->setPixmap(SymbolIcons::pixmap("magnifyingglass", QBTheme::textMuted(), 12, panel->devicePixelRatioF()));
    field.row->addWidget(glass);
    field.edit = new QLineEdit(panel);
    field.edit->setFrame(false);
    field.edit->setFont(mono(12));
    field.edit->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; color: %1; }")
                                  .arg(cssRgba(QBTheme::textPrimary())));
    QPalette palette = field.edit->palette();
    // The style sheet above colours the typed text; the placeholder takes its colour from this
    // palette role.
    palette.setColor(QPalette::PlaceholderText, QBTheme::textMuted());
    field.edit->setPalette(palette);
    // The stretch of 1 gives the edit the width that the icon leaves.
    field.row->addWidget(field.edit, 1);
    return field;
}

QScrollArea* scrollArea(QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content is resized with the viewport, so it follows the width instead of scrolling
    // sideways.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // An unfilled viewport lets the background behind the scroll area show through.
    scroll->viewport()->setAutoFillBackground(false);
    return scroll;
}

}  // namespace Style

}  // namespace qb
