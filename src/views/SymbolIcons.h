#pragma once

#include <QByteArray>
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include <optional>
#include <string_view>
#include <vector>

namespace qb {

// The one table from the symbol names the views use ("lock.shield.fill", a vault's icon symbol)
// to the SVG icons kept in resources/icons/. An unknown name draws the plain shield.
struct SymbolIcons {
    SymbolIcons() = delete;

    // The icon file's name without ".svg", or nothing for an unknown symbol.
    static std::optional<QString> iconName(std::string_view symbol);
    // The Qt resource path of the icon drawn for the symbol.
    static QString resourcePath(std::string_view symbol);
    static std::vector<std::string_view> symbolNames();
    // The icon's SVG text drawn in `color`.
    static QByteArray svg(std::string_view symbol, const QColor& color);
    // A square pixmap `pixelSize` wide in logical pixels.
    static QPixmap pixmap(std::string_view symbol, const QColor& color, qreal pixelSize, qreal devicePixelRatio = 1);
    static QIcon icon(std::string_view symbol, const QColor& color, qreal pixelSize);
};

}  // namespace qb
