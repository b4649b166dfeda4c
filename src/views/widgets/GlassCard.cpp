#include "views/widgets/GlassCard.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace qb {

void GlassCardModifier::paint(QPainter& painter, const QRectF& rect) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
    gradient.setColorAt(0, QBTheme::withOpacity(QBTheme::panelElevated(), 0.92));
    gradient.setColorAt(1, QBTheme::withOpacity(QBTheme::panel(), 0.95));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRoundedRect(rect, cornerRadius, cornerRadius);
    // A 1-pixel line inside the border: its centre runs half a pixel in.
    const QRectF inner = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = cornerRadius > 0.5 ? cornerRadius - 0.5 : 0;
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(borderTint, 1));
    painter.drawRoundedRect(inner, radius, radius);
    painter.restore();
}

GlassCard::GlassCard(GlassCardModifier modifier, QWidget* parent) : QWidget(parent), modifier_(std::move(modifier)) {}

void GlassCard::setModifier(GlassCardModifier modifier) {
    modifier_ = std::move(modifier);
    update();
}

void GlassCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    modifier_.paint(painter, QRectF(rect()));
}

GlassCard* qbGlassCard(QWidget* content, qreal cornerRadius, const QColor& borderTint) {
    auto* card = new GlassCard(GlassCardModifier{cornerRadius, borderTint}, content ? content->parentWidget() : nullptr);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (content) layout->addWidget(content);
    return card;
}

}  // namespace qb
