/*
 * Draws a button by hand from its look and text, with icon, text and badge in a centred row. The
 * size hint and the paint event take their numbers from the same two helpers, so what is drawn
 * fits the size asked for. Changes of text, look or tooltip also rebuild the accessible name.
 */
#include "views/widgets/PaintedButton.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "views/SymbolIcons.h"
#include "views/widgets/Style.h"

namespace qb {

PaintedButton::PaintedButton(Look look, QWidget* parent) : QAbstractButton(parent), look_(std::move(look)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

// QAbstractButton keeps the text with every "&" doubled, so it makes no shortcut of it and its
// accessible name reads the text as drawn.
QString PaintedButton::text() const { return QAbstractButton::text().replace(QLatin1String("&&"), QLatin1String("&")); }

void PaintedButton::setText(const QString& text) {
    // "A & B" is stored as "A && B", and text() turns it back, so callers and the drawing code see
    // single ampersands.
    QAbstractButton::setText(QString(text).replace(QLatin1Char('&'), QLatin1String("&&")));
    nameForScreenReaders();
}

void PaintedButton::setLook(Look look) {
    look_ = std::move(look);
    nameForScreenReaders();
    // The size hint is computed from the look, so the layout has to ask for it again.
    updateGeometry();
    update();
}

void PaintedButton::nameForScreenReaders() {
    QStringList words;
    if (!text().isEmpty()) words << text();
    if (look_.badge) words << *look_.badge;
    setAccessibleName(words.isEmpty() ? toolTip() : words.join(QLatin1Char(' ')));
}

bool PaintedButton::event(QEvent* event) {
    // The tooltip has already changed when this event arrives, so an icon-only button can take its
    // name from it here.
    if (event->type() == QEvent::ToolTipChange) nameForScreenReaders();
    return QAbstractButton::event(event);
}

namespace {

// Sizes of the pieces in a row; an absent piece stays 0.
struct Parts {
    qreal icon = 0, text = 0, badgeWidth = 0, badgeHeight = 0, contentHeight = 0;
};

Parts measure(const PaintedButton::Look& look, const QString& text) {
    Parts p;
    const QFontMetricsF metrics(look.font);
    if (look.symbol) p.icon = look.iconSize;
    if (!text.isEmpty()) p.text = metrics.horizontalAdvance(text);
    if (look.badge) {
        const QFontMetricsF badge(look.badgeFont);
        p.badgeWidth = badge.horizontalAdvance(*look.badge) + 2 * look.badgePaddingX;
        p.badgeHeight = badge.height() + 2 * look.badgePaddingY;
    }
    p.contentHeight = std::max({p.icon, text.isEmpty() ? 0.0 : metrics.height(), p.badgeHeight});
    return p;
}

// Puts spacing only between pieces that have a width: an icon of 12 and a text of 30 with spacing
// 6 give 48, and a single piece gets none.
qreal contentWidth(const Parts& p, qreal spacing) {
    qreal width = 0;
    int pieces = 0;
    for (qreal w : {p.icon, p.text, p.badgeWidth})
        if (w > 0) {
            width += w;
            ++pieces;
        }
    return width + spacing * std::max(0, pieces - 1);
}

}  // namespace

QSize PaintedButton::sizeHint() const {
    const Parts p = measure(look_, text());
    return {int(std::ceil(contentWidth(p, look_.spacing) + 2 * look_.paddingX)),
            int(std::ceil(p.contentHeight + 2 * look_.paddingY))};
}

void PaintedButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, so background, icon, text and badge are all dimmed alike.
    if (!isEnabled()) painter.setOpacity(0.4);
    const QRectF bounds(rect());
    // Caps the radius at half the height, so a large value gives a capsule: 99 on a button 24 high
    // becomes 12.
    const qreal radius = std::min(look_.radius, bounds.height() / 2);
    if (look_.fill) Style::paintRoundedRect(painter, bounds, radius, *look_.fill, look_.border);
    else if (look_.border)
        Style::paintRoundedRect(painter, bounds, radius, Qt::transparent, look_.border);

    const QString shown = text();
    const Parts p = measure(look_, shown);
    // Half the spare width goes on the left. From here x moves past each piece by its width plus
    // the spacing, in the order contentWidth() adds them up.
    qreal x = (bounds.width() - contentWidth(p, look_.spacing)) / 2;
    const qreal midY = bounds.center().y();
    if (look_.symbol) {
        const QPixmap icon =
            SymbolIcons::pixmap(*look_.symbol, look_.foreground, look_.iconSize, devicePixelRatioF());
        painter.drawPixmap(QPointF(x, midY - look_.iconSize / 2), icon);
        x += look_.iconSize + look_.spacing;
    }
    if (!shown.isEmpty()) {
        painter.setFont(look_.font);
        painter.setPen(look_.foreground);
        // The text is clipped to this rectangle, so one extra unit leaves slack for the last
        // letter; x still advances by the measured width alone.
        painter.drawText(QRectF(x, 0, p.text + 1, bounds.height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
        x += p.text + look_.spacing;
    }
    if (look_.badge) {
        const QRectF badge(x, midY - p.badgeHeight / 2, p.badgeWidth, p.badgeHeight);
        Style::paintRoundedRect(painter, badge, p.badgeHeight / 2, look_.badgeFill);
        painter.setFont(look_.badgeFont);
        painter.setPen(look_.badgeForeground);
        painter.drawText(badge, Qt::AlignCenter, *look_.badge);
    }
}

}  // namespace qb
