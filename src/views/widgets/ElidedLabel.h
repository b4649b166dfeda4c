#pragma once

#include <QColor>
#include <QFont>
#include <QMargins>
#include <QString>
#include <QWidget>

namespace qb {

// A label that cuts what does not fit with an ellipsis where `elideMode` says (tail, middle). One
// line never wraps, and may first shrink its font down to `minimumScale` of its size; more lines
// wrap at words and the last one is cut at the tail, its height following its width. text() is the
// whole text and the accessible name; shownText() is what is drawn.
class ElidedLabel : public QWidget {
    Q_OBJECT

public:
    ElidedLabel(QString text, QFont font, QColor color, Qt::TextElideMode elideMode = Qt::ElideRight,
                QWidget* parent = nullptr);
    ElidedLabel(QFont font, QColor color, Qt::TextElideMode elideMode = Qt::ElideRight, QWidget* parent = nullptr)
        : ElidedLabel(QString(), std::move(font), std::move(color), elideMode, parent) {}

    const QString& text() const { return text_; }
    void setText(const QString& text);
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    // Up to `lines` wrapped lines; one by default.
    void setMaxLines(int lines);
    // A one-line text shrinks its font down to this scale before it is cut; 1 by default.
    void setMinimumScale(qreal scale);

    // What is drawn at the current width, lines joined by "\n".
    QString shownText() const { return shownText(width()); }
    QString shownText(int width) const;
    // The font the one line is drawn in at `width`.
    QFont shownFont(int width) const;

    bool hasHeightForWidth() const override { return maxLines_ > 1; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList lines(int width) const;

    QString text_;
    QFont font_;
    // The room its font's accents and descenders need above and below, measured once.
    QMargins ink_;
    QColor color_;
    Qt::TextElideMode elideMode_;
    int maxLines_ = 1;
    qreal minimumScale_ = 1;
};

}  // namespace qb
