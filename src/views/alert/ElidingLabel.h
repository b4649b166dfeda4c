#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

namespace qb {

// A label that shows at most `maxLines` lines of its text and cuts what does not fit with an
// ellipsis where `elideMode` says (tail, middle). One line never wraps; more lines wrap at words
// and the last one is cut at the tail. Its height follows its width.
class ElidingLabel : public QWidget {
    Q_OBJECT

public:
    ElidingLabel(QFont font, QColor color, Qt::TextElideMode elideMode, int maxLines = 1, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text);
    // What is drawn at the current width, lines joined by "\n".
    QString shownText() const { return shownText(width()); }
    QString shownText(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList lines(int width) const;

    QString text_;
    QFont font_;
    QColor color_;
    Qt::TextElideMode elideMode_;
    int maxLines_;
};

}  // namespace qb
