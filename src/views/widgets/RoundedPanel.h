#pragma once

#include <QColor>
#include <QWidget>

#include <optional>

namespace qb {

// A container that draws a rounded rectangle behind its children; the caller gives it a layout.
class RoundedPanel : public QWidget {
public:
    RoundedPanel(qreal radius, QColor fill, std::optional<QColor> border, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal radius_;
    QColor fill_;
    std::optional<QColor> border_;
};

}  // namespace qb
