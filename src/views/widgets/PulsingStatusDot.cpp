/*
 * Paints a dot over a translucent halo, either in its own widget or through the static paint
 * function on a painter that the caller owns. Both take their proportions from one geometry
 * function.
 */
#include "views/widgets/PulsingStatusDot.h"

#include <QPainter>

#include <cmath>

#include "views/QBTheme.h"

namespace qb {

// A size of 8 gives a frame of 18.4, a halo of 16 and a dot of 8.
PulsingStatusDot::Geometry PulsingStatusDot::geometry(qreal size) { return {2.3 * size, 2 * size, size}; }

void PulsingStatusDot::paint(QPainter& painter, const QPointF& centre, const QColor& color, qreal size) {
    const auto g = geometry(size);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QBTheme::withOpacity(color, 0.24));
    painter.drawEllipse(centre, g.halo / 2, g.halo / 2);
    painter.setBrush(color);
    painter.drawEllipse(centre, g.dot / 2, g.dot / 2);
    painter.restore();
}

PulsingStatusDot::PulsingStatusDot(QColor color, qreal size, QWidget* parent)
    : QWidget(parent), color_(std::move(color)), size_(size) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
}

void PulsingStatusDot::setColor(const QColor& color) {
    color_ = color;
    update();
}

QSize PulsingStatusDot::sizeHint() const {
    // Rounding up keeps the whole frame inside the widget: 18.4 becomes 19.
    const int side = int(std::ceil(geometry(size_).frame));
    return {side, side};
}

void PulsingStatusDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()).center(), color_, size_);
}

}  // namespace qb
