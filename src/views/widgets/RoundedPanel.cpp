/*
 * Keeps a radius, a fill and an optional border, and hands them with the widget's full rectangle
 * to the shared painter in Style.
 */
#include "views/widgets/RoundedPanel.h"

#include <QPainter>

#include "views/widgets/Style.h"

namespace qb {

RoundedPanel::RoundedPanel(qreal radius, QColor fill, std::optional<QColor> border, QWidget* parent)
    : QWidget(parent), radius_(radius), fill_(std::move(fill)), border_(std::move(border)) {}

void RoundedPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    Style::paintRoundedRect(painter, QRectF(rect()), radius_, fill_, border_);
}

}  // namespace qb
