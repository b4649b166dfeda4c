/*
 * Draws a symbol centred on a rounded square tinted with the symbol's own colour. The look is held
 * in one struct that each paint reads afresh, so a change of symbol needs only a repaint, while
 * the side is fixed at construction.
 */
#include "views/widgets/IconTile.h"

#include <QPainter>

#include "views/QBTheme.h"
#include "views/SymbolIcons.h"

namespace qb {

IconTile::IconTile(Look look, QWidget* parent) : QWidget(parent), look_(std::move(look)) {
    setFixedSize(look_.side, look_.side);
    setProperty("symbol", QString::fromStdString(look_.symbol));
}

void IconTile::setSymbol(const std::string& symbol, const QColor& tint, std::optional<QColor> border) {
    if (symbol == look_.symbol && tint == look_.tint && border == look_.border) return;
    look_.symbol = symbol;
    look_.tint = tint;
    look_.border = std::move(border);
    setProperty("symbol", QString::fromStdString(look_.symbol));
    update();
}

void IconTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF shape(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(QBTheme::withOpacity(look_.tint, look_.fillOpacity));
    painter.drawRoundedRect(shape, look_.radius, look_.radius);
    if (look_.border) {
        // A pen straddles its path, so half its width inward keeps the line inside the tile: width
        // 1 and radius 10 give an inset of 0.5 and a radius of 9.5.
        const qreal inset = look_.borderWidth / 2;
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(*look_.border, look_.borderWidth));
        painter.drawRoundedRect(shape.adjusted(inset, inset, -inset, -inset), look_.radius - inset, look_.radius - inset);
    }
    const qreal side = look_.symbolSize;
    const QPixmap icon = SymbolIcons::pixmap(look_.symbol, look_.tint, side, devicePixelRatioF());
    painter.drawPixmap(QRectF((width() - side) / 2, (height() - side) / 2, side, side), icon, icon.rect());
}

}  // namespace qb
