#pragma once

#include <QWidget>

namespace qb {

// A one-point line in the hairline colour, as wide as its layout makes it.
class Hairline : public QWidget {
public:
    explicit Hairline(QWidget* parent = nullptr) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace qb
