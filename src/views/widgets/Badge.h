#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <optional>

#include "views/widgets/RoundedPanel.h"

class QLabel;

namespace qb {

// A short one-line text on a rounded background that never shrinks: `fill` inside, an optional
// 1-pt border inside its edge, the text padded. A radius of half the height or more draws a capsule.
class Badge : public RoundedPanel {
public:
    struct Look {
        QFont font = {};
        QColor foreground = {};
        QColor fill = {};
        std::optional<QColor> border = std::nullopt;
        qreal radius = 6;
        int paddingX = 8;
        int paddingY = 3;
    };

    Badge(const QString& text, const Look& look, QWidget* parent = nullptr);

    QLabel* label() const { return label_; }

private:
    QLabel* label_;
};

}  // namespace qb
