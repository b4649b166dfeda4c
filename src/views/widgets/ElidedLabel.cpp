#include "views/widgets/ElidedLabel.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "views/widgets/Style.h"

namespace qb {

ElidedLabel::ElidedLabel(QString text, QFont font, QColor color, Qt::TextElideMode elideMode, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), font_(std::move(font)), ink_(Style::inkOverhang(font_)),
      color_(std::move(color)), elideMode_(elideMode) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFont(font_);
    setAccessibleName(text_);
}

void ElidedLabel::setText(const QString& text) {
    if (text == text_) return;
    // One line of the same width (a new time of day) asks for no new layout.
    const QSize before = sizeHint();
    text_ = text;
    setAccessibleName(text_);
    if (maxLines_ > 1 || sizeHint() != before) updateGeometry();
    update();
}

void ElidedLabel::setColor(const QColor& color) {
    color_ = color;
    update();
}

void ElidedLabel::setMaxLines(int lines) {
    maxLines_ = std::max(1, lines);
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(maxLines_ > 1);
    setSizePolicy(policy);
    updateGeometry();
}

void ElidedLabel::setMinimumScale(qreal scale) {
    minimumScale_ = std::clamp(scale, 0.1, 1.0);
    update();
}

QFont ElidedLabel::shownFont(int width) const {
    QFont f = font_;
    if (minimumScale_ >= 1) return f;
    const qreal full = font_.pointSizeF();
    // The largest size from the full one down to the minimum scale at which the text fits.
    for (qreal scale = 1.0; scale >= minimumScale_ - 1e-9; scale -= 0.02) {
        f.setPointSizeF(full * scale);
        if (QFontMetricsF(f).horizontalAdvance(text_) <= width) return f;
    }
    f.setPointSizeF(full * minimumScale_);
    return f;
}

QStringList ElidedLabel::lines(int width) const {
    if (width <= 0) return {text_};
    // Text from elsewhere may hold line breaks; they would break the one-line rule.
    QString text = text_;
    text.replace(QChar('\n'), QChar(' '));
    if (maxLines_ == 1) {
        // A text that fits by the measure its size hint is made of is never cut: elidedText
        // may round a hair differently and cut a text given exactly its own width.
        const QFontMetricsF metrics(shownFont(width));
        if (metrics.horizontalAdvance(text) <= width) return {text};
        return {metrics.elidedText(text, elideMode_, width)};
    }

    const QFontMetrics metrics(font_);
    QStringList out;
    QTextLayout layout(text, font_);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        if (out.size() == maxLines_ - 1) {
            // The last allowed line takes the rest of the text, cut at the tail.
            out << metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        out << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    if (out.isEmpty()) out << QString();
    return out;
}

QString ElidedLabel::shownText(int width) const { return lines(width).join('\n'); }

int ElidedLabel::heightForWidth(int width) const {
    const QFontMetrics metrics(font_);
    if (maxLines_ == 1) return int(std::ceil(QFontMetricsF(font_).height())) + ink_.top() + ink_.bottom();
    return int(lines(width).size()) * metrics.lineSpacing() - metrics.leading() + ink_.top() + ink_.bottom();
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetricsF metrics(font_);
    const int width = int(std::ceil(metrics.horizontalAdvance(text_)));
    return {width, heightForWidth(width)};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, heightForWidth(0)}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(color_);
    // Within the room kept for accents and descenders; a line's ink may reach into its
    // neighbour's, so lines are not clipped to their own boxes.
    const QRect inner = rect().marginsRemoved(ink_);
    if (maxLines_ == 1) {
        painter.setFont(shownFont(width()));
        painter.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, shownText());
        return;
    }
    painter.setFont(font_);
    const QFontMetrics metrics(font_);
    int y = inner.top();
    for (const QString& line : lines(width())) {
        painter.drawText(QRect(0, y, width(), metrics.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip,
                         line);
        y += metrics.lineSpacing();
    }
}

}  // namespace qb
