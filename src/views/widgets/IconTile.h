#pragma once

#include <QColor>
#include <QWidget>

#include <optional>
#include <string>

namespace qb {

// A square tile tinted by its symbol's colour: the fill at an opacity of the tint, an optional
// border inside its edge, the symbol centred. Its `symbol` property names the symbol shown.
class IconTile : public QWidget {
public:
    struct Look {
        std::string symbol = {};
        QColor tint = {};
        int side = 38;
        qreal radius = 10;
        qreal symbolSize = 17;
        qreal fillOpacity = 0.16;
        std::optional<QColor> border = std::nullopt;
        qreal borderWidth = 1;
    };

    explicit IconTile(Look look, QWidget* parent = nullptr);

    // A new symbol and tint; repaints only when they changed.
    void setSymbol(const std::string& symbol, const QColor& tint, std::optional<QColor> border);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Look look_;
};

}  // namespace qb
