#pragma once

#include <QPalette>
#include <QProxyStyle>

#include <map>
#include <mutex>

namespace qb {

// The style of the whole application: Fusion in the dark palette of QBTheme, so that what Qt draws
// itself (menus, scroll bars, combo-box popups, message boxes, the file dialog) matches the
// windows drawn by hand. A checkable menu item shows a check mark when it is on and nothing when
// it is off, never a box.
class ApplicationStyle final : public QProxyStyle {
public:
    ApplicationStyle();

    QPalette standardPalette() const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override;

    // Sets this style and its palette on the running application; call once, after the
    // QApplication exists.
    static void install();

private:
    // A palette holding only `color` as its window text, the same object for each colour.
    QPalette arrowPalette(const QColor& color) const;

    mutable std::mutex mutex_;
    mutable std::map<QRgb, QPalette> arrowPalettes_;
};

}  // namespace qb
