/*
 * Paints a gradient card with an inner outline and keeps finished drawings in one process-wide
 * list, so cards of equal look and size share a pixmap. A card's paint event passes its modifier,
 * size and pixel ratio to the cache, which finds a match or has the modifier draw one, then copies
 * the front entry to the widget.
 */
#include "views/widgets/GlassCard.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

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
    // The corner shrinks with the outline, 14 becoming 13.5, and a radius of 0.5 or less becomes 0
    // instead of going negative.
    const qreal radius = cornerRadius > 0.5 ? cornerRadius - 0.5 : 0;
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(borderTint, 1));
    painter.drawRoundedRect(inner, radius, radius);
    painter.restore();
}

namespace {

struct CachedBackground {
    QSize pixels;
    qreal devicePixelRatio;
    qreal cornerRadius;
    QRgb borderTint;
    QPixmap pixmap;
};

// Newest first; main thread only, as all painting is.
std::vector<CachedBackground>& cachedBackgrounds() {
    static std::vector<CachedBackground> cache;
    return cache;
}

}  // namespace

void GlassCardBackground::paint(QPainter& painter, const GlassCardModifier& modifier, QSize size,
                                qreal devicePixelRatio) {
    const QSize pixels = (QSizeF(size) * devicePixelRatio).toSize();
    auto& cache = cachedBackgrounds();
    // The ratio is compared besides the pixels: 100 by 40 at ratio 2 and 200 by 80 at ratio 1 are
    // both 200 by 80 pixels, yet their corners and outlines differ.
    const auto found = std::find_if(cache.begin(), cache.end(), [&](const CachedBackground& c) {
        return c.pixels == pixels && c.devicePixelRatio == devicePixelRatio &&
               c.cornerRadius == modifier.cornerRadius && c.borderTint == modifier.borderTint.rgba();
    });
    if (found != cache.end()) {
        // Moves the match to the front and the entries before it back by one, so the list is
        // ordered by last use.
        std::rotate(cache.begin(), found, found + 1);
    } else {
        QPixmap pixmap(pixels);
        pixmap.setDevicePixelRatio(devicePixelRatio);
        pixmap.fill(Qt::transparent);
        {
            // The inner scope ends this painter before the pixmap is moved into the cache.
            QPainter drawn(&pixmap);
            modifier.paint(drawn, QRectF(QPointF(0, 0), QSizeF(size)));
        }
        cache.insert(cache.begin(), CachedBackground{pixels, devicePixelRatio, modifier.cornerRadius,
                                                     modifier.borderTint.rgba(), std::move(pixmap)});
        size_t bytes = 0;
        for (auto it = cache.begin(); it != cache.end(); ++it) {
            bytes += size_t(it->pixels.width()) * size_t(it->pixels.height()) * 4;
            // Drops the entry that passes the limit and those after it: of two 1000 by 300
            // pixmaps, 1,200,000 bytes each, only the newer stays. The front entry is exempt
            // because it is drawn below.
            if (bytes > cacheBytes && it != cache.begin()) {
                cache.erase(it, cache.end());
                break;
            }
        }
    }
    painter.drawPixmap(0, 0, cache.front().pixmap);
}

GlassCard::GlassCard(GlassCardModifier modifier, QWidget* parent) : QWidget(parent), modifier_(std::move(modifier)) {}

void GlassCard::setModifier(GlassCardModifier modifier) {
    modifier_ = std::move(modifier);
    update();
}

void GlassCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    GlassCardBackground::paint(painter, modifier_, size(), devicePixelRatioF());
}

GlassCard* qbGlassCard(QWidget* content, qreal cornerRadius, const QColor& borderTint) {
    // The card takes over the content's parent, then adding the content to the layout makes it a
    // child of the card. Null content gives an empty card with no parent.
    auto* card = new GlassCard(GlassCardModifier{cornerRadius, borderTint}, content ? content->parentWidget() : nullptr);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (content) layout->addWidget(content);
    return card;
}

}  // namespace qb
