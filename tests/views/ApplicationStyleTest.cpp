// The application's style on a menu: dark, and a checkable item shows a mark when on and nothing
// at all when off (Fusion's own draws a box for both).
#include <gtest/gtest.h>

#include <QMenu>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyleFactory>
#include <QToolButton>

#include <memory>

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

// A style sheet gives each paint a palette of its own. A menu button painted again and again
// draws the same arrow as Fusion and leaves the shared pixmap cache to the icons kept in it.
TEST(ApplicationStyleTest, AStyledMenuButtonDrawsFusionsArrowAndKeepsThePixmapCache) {
    ApplicationStyle style;
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    auto button = [](QStyle& base) {
        auto b = std::make_unique<QToolButton>();
        b->setStyle(&base);
        b->setText(QStringLiteral("STRICT"));
        b->setPopupMode(QToolButton::InstantPopup);
        b->setMenu(new QMenu(b.get()));
        b->setStyleSheet(QStringLiteral("QToolButton { color: #f0f0f0; background: #202020; border: 1px solid #555;"
                                        " border-radius: 6px; padding: 4px 9px; padding-right: 16px; }"));
        b->resize(b->sizeHint());
        return b;
    };
    const auto ours = button(style);
    const auto theirs = button(*fusion);
    EXPECT_EQ(ours->grab().toImage(), theirs->grab().toImage());

    const int limit = QPixmapCache::cacheLimit();
    QPixmapCache::setCacheLimit(64);
    QPixmap icon(64, 64);
    icon.fill(Qt::red);
    const QPixmapCache::Key kept = QPixmapCache::insert(icon);
    for (int i = 0; i < 300; ++i) ours->grab();
    QPixmap found;
    EXPECT_TRUE(QPixmapCache::find(kept, &found));
    QPixmapCache::setCacheLimit(limit);
}

}  // namespace
}  // namespace qb
