#pragma once

#include <QColor>
#include <QPixmap>
#include <QRectF>
#include <QWidget>

#include "views/QBTheme.h"

class QPainter;

namespace qb {

// The glass-card look: a rounded rectangle filled with the raised-to-panel gradient and outlined
// inside its border. No padding, shadow or clipping: the caller pads its content.
struct GlassCardModifier {
    qreal cornerRadius = 14;
    QColor borderTint = QBTheme::glassBorder();

    void paint(QPainter& painter, const QRectF& rect) const;
};

// The glass card drawn once for each look and size and kept, shared by every card: a card built
// again in the same place (a new log row) or one whose rows changed copies it instead of filling
// and outlining the rounded shape again. The newest few are kept, at most `cacheBytes` in all.
struct GlassCardBackground {
    static constexpr size_t cacheBytes = 2 * 1024 * 1024;
    static void paint(QPainter& painter, const GlassCardModifier& modifier, QSize size, qreal devicePixelRatio);
};

// A container that draws the glass card behind its children; the caller gives it a layout.
class GlassCard : public QWidget {
public:
    explicit GlassCard(GlassCardModifier modifier = {}, QWidget* parent = nullptr);

    const GlassCardModifier& modifier() const { return modifier_; }
    void setModifier(GlassCardModifier modifier);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    GlassCardModifier modifier_;
};

// Wraps `content` in a glass card with no margins of its own and returns the card.
GlassCard* qbGlassCard(QWidget* content, qreal cornerRadius, const QColor& borderTint);

}  // namespace qb
