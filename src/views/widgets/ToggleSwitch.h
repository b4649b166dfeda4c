#pragma once

#include <QAbstractButton>

namespace qb {

// An on/off switch drawn as a capsule with a knob, without a label. A click toggles it and emits
// `clicked`; `setChecked` from code emits no `clicked`. `name`, the setting it switches as its row
// shows it, is what a screen reader reads for it.
class ToggleSwitch : public QAbstractButton {
public:
    explicit ToggleSwitch(const QString& name, QWidget* parent = nullptr);

    QSize sizeHint() const override { return {38, 22}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace qb
