/*
 * Draws a text cut to the widget's width, on one line or wrapped over several. A single private
 * method splits the text for a given width, and the painting, the shown text and the multi-line
 * height all come from it, so they agree on where the text breaks. Nothing is cached: the split is
 * redone on each call.
 */
#include "views/alert/ElidingLabel.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace qb {

ElidingLabel::ElidingLabel(QFont font, QColor color, Qt::TextElideMode elideMode, int maxLines, QWidget* parent)
    : QWidget(parent), font_(std::move(font)), color_(std::move(color)), elideMode_(elideMode),
      maxLines_(std::max(1, maxLines)) {
    // An ignored horizontal policy lets a layout make the label narrower than its text, which is
    // when eliding takes effect.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(maxLines_ > 1);
    setSizePolicy(policy);
    setFont(font_);
}

void ElidingLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

QStringList ElidingLabel::lines(int width) const {
    const QFontMetrics metrics(font_);
    // Without a width there is nothing to fit, so the whole text comes back uncut as one entry.
    if (width <= 0) return {text_};
    // Text from elsewhere may hold line breaks; they would break the one-line rule.
    QString text = text_;
    text.replace(QChar('\n'), QChar(' '));
    if (maxLines_ == 1) return {metrics.elidedText(text, elideMode_, width)};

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
        // With `maxLines_` 3, two lines are wrapped normally; once `out` holds 2, the third takes
        // everything from its start onward and ends the loop.
        if (out.size() == maxLines_ - 1) {
            // The last allowed line takes the rest of the text, cut at the tail.
            out << metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        out << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    // Callers can count on at least one line, which keeps the height from dropping below one line.
    if (out.isEmpty()) out << QString();
    return out;
}

QString ElidingLabel::shownText(int width) const { return lines(width).join('\n'); }

int ElidingLabel::heightForWidth(int width) const {
    const QFontMetrics metrics(font_);
    const int count = maxLines_ == 1 ? 1 : int(lines(width).size());
    // Leading counts only between lines: 3 lines with spacing 18 and leading 2 need 3 * 18 - 2 =
    // 52.
    return count * metrics.lineSpacing() - metrics.leading();
}

QSize ElidingLabel::sizeHint() const {
    const QFontMetrics metrics(font_);
    const int width = metrics.horizontalAdvance(text_);
    return {width, maxLines_ == 1 ? metrics.height() : heightForWidth(width)};
}

QSize ElidingLabel::minimumSizeHint() const { return {0, QFontMetrics(font_).height()}; }

void ElidingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font_);
    painter.setPen(color_);
    const QFontMetrics metrics(font_);
    if (maxLines_ == 1) {
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
        return;
    }
    int y = 0;
    for (const QString& line : lines(width())) {
        painter.drawText(QRect(0, y, width(), metrics.height()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += metrics.lineSpacing();
    }
}

}  // namespace qb
