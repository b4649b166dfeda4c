/*
 * Paints an on/off capsule straight from the button's own checked and enabled state, so no
 * separate flag can drift from what is drawn.
 */
#include "views/widgets/ToggleSwitch.h"

#include <QPainter>

#include "views/QBTheme.h"

namespace qb {

ToggleSwitch::ToggleSwitch(const QString& name, QWidget* parent) : QAbstractButton(parent) {
    setAccessibleName(name);
    setCheckable(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // At the hinted 38 by 22, the track is 36 by 20 from (1, 1) and the knob is 16 wide: its left
    // edge sits at 3 when off and at 37 - 2 - 16 = 19 when on.
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const qreal radius = track.height() / 2;
    QColor fill = isChecked() ? QBTheme::good() : QColor::fromRgbF(1, 1, 1, 0.16);
    if (!isEnabled()) fill = QBTheme::withOpacity(fill, 0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(QColor::fromRgbF(1, 1, 1, isEnabled() ? 0.95 : 0.6));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

}  // namespace qb
