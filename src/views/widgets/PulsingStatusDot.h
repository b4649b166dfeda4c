#pragma once

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QWidget>

class QPainter;

namespace qb {

// A status light: a dot of `size` on a halo twice as wide at 24 % opacity, centred in a square
// of 2.3 × `size`. It does not animate.
class PulsingStatusDot : public QWidget {
public:
    static constexpr qreal defaultSize = 8;

    struct Geometry {
        qreal frame;  // side of the square the dot occupies
        qreal halo;   // diameter of the halo
        qreal dot;    // diameter of the dot
    };
    static Geometry geometry(qreal size);
    // Draws the dot centred on `centre`, for views that paint it themselves.
    static void paint(QPainter& painter, const QPointF& centre, const QColor& color, qreal size = defaultSize);

    explicit PulsingStatusDot(QColor color, qreal size = defaultSize, QWidget* parent = nullptr);

    QColor color() const { return color_; }
    qreal dotSize() const { return size_; }
    void setColor(const QColor& color);
    // The frame is fractional; the widget takes the next whole pixel and centres the drawing.
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
    qreal size_;
};

}  // namespace qb
