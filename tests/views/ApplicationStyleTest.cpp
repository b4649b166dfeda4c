// The application's style on a menu: dark, and a checkable item shows a mark when on and nothing
// at all when off (Fusion's own draws a box for both).
#include <gtest/gtest.h>

#include <QMenu>

#include "views/ApplicationStyle.h"
#include "views/QtWaiting.h"

namespace qb {
namespace {

// How many pixels of the area differ from `ground`.
int marked(const QImage& image, const QRect& area, QRgb ground) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixel(x, y) != ground) ++count;
    return count;
}

TEST(ApplicationStyleTest, ACheckableMenuItemShowsAMarkWhenOnAndNoBoxWhenOff) {
    ApplicationStyle style;
    QMenu menu;
    menu.setStyle(&style);
    menu.setPalette(style.standardPalette());
    QAction* on = menu.addAction(QStringLiteral("Armed"));
    QAction* off = menu.addAction(QStringLiteral("Watch Only"));
    for (QAction* action : {on, off}) action->setCheckable(true);
    on->setChecked(true);
    menu.popup(QPoint(0, 0));
    ASSERT_TRUE(test::runUntil([&] { return menu.isVisible(); }));
    test::settle(50);
    const QImage image = menu.grab().toImage().convertToFormat(QImage::Format_RGB32);

    const QRgb ground = image.pixel(menu.width() - 3, menu.actionGeometry(off).center().y());
    EXPECT_LT(qGray(ground), 50);  // the dark palette, not Fusion's light one
    // The indicator column: left of where the text starts.
    auto column = [&](QAction* action) {
        const QRect item = menu.actionGeometry(action);
        return QRect(item.left() + 2, item.top() + 2, 22, item.height() - 4);
    };
    EXPECT_EQ(marked(image, column(off), ground), 0);
    EXPECT_GT(marked(image, column(on), ground), 10);
}

}  // namespace
}  // namespace qb
