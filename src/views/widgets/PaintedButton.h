#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QString>

#include <optional>
#include <string>

namespace qb {

// A plain button drawn only as its look: an optional icon, an optional text and an optional count
// badge side by side on an optional rounded background. Disabled, it is drawn dimmed.
class PaintedButton : public QAbstractButton {
public:
    struct Look {
        std::optional<std::string> symbol;  // icon, by symbol name
        qreal iconSize = 12;
        QFont font;
        QColor foreground;
        std::optional<QColor> fill;
        std::optional<QColor> border;  // 1 pt inside the edge
        qreal radius = 0;              // a radius of half the height or more draws a capsule
        qreal paddingX = 0;
        qreal paddingY = 0;
        qreal spacing = 6;
        // The badge after the text: its own text, font, colours and padding, on a capsule.
        std::optional<QString> badge;
        QFont badgeFont;
        QColor badgeForeground = Qt::black;
        QColor badgeFill;
        qreal badgePaddingX = 5;
        qreal badgePaddingY = 1;
    };

    explicit PaintedButton(Look look, QWidget* parent = nullptr);

    const Look& look() const { return look_; }
    void setLook(Look look);
    // The one text the button has: what it draws, its size and its accessible name. An "&" in it is
    // plain text, never a mnemonic. These hide QAbstractButton's, which would read "&" as one.
    QString text() const;
    void setText(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    // What a screen reader reads: the text and the badge as drawn, or for an icon alone its tooltip.
    void nameForScreenReaders();

    Look look_;
};

}  // namespace qb
