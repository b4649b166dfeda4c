/*
 * Turns a symbol name and a colour into something a view can draw. The name is looked up in a
 * sorted table, which gives the file in the Qt resources; its SVG text is recoloured, rendered
 * into a square pixmap and kept in the application's pixmap cache, and an icon is built from two
 * such pixmaps. Nothing here reports an error: an unknown name falls back to one icon, and a
 * resource that cannot be opened ends as a transparent pixmap.
 */
#include "views/SymbolIcons.h"

#include <QFile>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>

// Stands outside namespace qb because Q_INIT_RESOURCE declares the resource's init function where
// it is used, and inside a namespace that name would not link. Icons linked in from a static
// library need this call to be registered.
static void initIconResources() { Q_INIT_RESOURCE(icons); }

namespace qb {
namespace {

// Symbol name -> icon file (without ".svg"), sorted by symbol name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 81> table{{
    {"antenna.radiowaves.left.and.right.slash", "radio-off"},
    {"arrow.clockwise", "rotate-cw"},
    {"arrow.down.circle.fill", "circle-arrow-down"},
    {"arrow.up.right", "arrow-up-right"},
    {"bolt.shield.fill", "zap"},
    {"checkmark", "check"},
    {"checkmark.circle", "circle-check"},
    {"checkmark.circle.fill", "circle-check"},
    {"checkmark.seal", "badge-check"},
    {"checkmark.seal.fill", "badge-check"},
    {"checkmark.shield.fill", "shield-check"},
    {"chevron.down", "chevron-down"},
    {"chevron.right", "chevron-right"},
    {"circle", "circle"},
    {"clock.arrow.circlepath", "history"},
    {"clock.badge.checkmark", "clock-check"},
    {"clock.badge.checkmark.fill", "clock-check"},
    {"clock.badge.exclamationmark.fill", "clock-alert"},
    {"cloud.fill", "cloud"},
    {"cpu.fill", "cpu"},
    {"curlybraces", "braces"},
    {"doc.on.clipboard.fill", "clipboard-copy"},
    {"doc.on.doc", "copy"},
    {"doc.on.doc.fill", "copy"},
    {"doc.text.fill", "file-text"},
    {"ellipsis.circle", "circle-ellipsis"},
    {"exclamationmark.shield.fill", "shield-alert"},
    {"exclamationmark.triangle.fill", "triangle-alert"},
    {"externaldrive.fill.badge.checkmark", "hard-drive"},
    {"externaldrive.fill.badge.exclamationmark", "hard-drive"},
    {"eye.trianglebadge.exclamationmark.fill", "eye"},
    {"flame.fill", "flame"},
    {"folder", "folder"},
    {"folder.fill", "folder"},
    {"folder.fill.badge.gearshape", "folder-cog"},
    {"globe", "globe"},
    {"globe.americas.fill", "globe"},
    {"hand.raised.fill", "hand"},
    {"icloud.and.arrow.up.fill", "cloud-upload"},
    {"key.fill", "key"},
    {"key.horizontal.fill", "key-round"},
    {"key.radiowaves.forward.fill", "radio-tower"},
    {"key.viewfinder", "scan-search"},
    {"ladybug.fill", "bug"},
    {"link.badge.plus", "link"},
    {"list.bullet", "list"},
    {"list.bullet.rectangle.portrait.fill", "clipboard-list"},
    {"lock.doc.fill", "file-lock"},
    {"lock.fill", "lock"},
    {"lock.open", "lock-open"},
    {"lock.open.trianglebadge.exclamationmark.fill", "lock-keyhole-open"},
    {"lock.shield.fill", "shield-lock"},
    {"macwindow", "app-window-mac"},
    {"magnifyingglass", "search"},
    {"message.badge.filled.fill", "message-circle"},
    {"note.text", "sticky-note"},
    {"pause.circle.fill", "circle-pause"},
    {"person.badge.key.fill", "user-key"},
    {"play.fill", "play"},
    {"plus.circle.fill", "circle-plus"},
    {"power", "power"},
    {"rectangle.and.hand.point.up.left", "mouse-pointer-click"},
    {"rectangle.and.hand.point.up.left.filled", "mouse-pointer-click"},
    {"safari.fill", "compass"},
    {"sensor.tag.radiowaves.forward.fill", "radar"},
    {"server.rack", "server"},
    {"shield.lefthalf.filled.badge.checkmark", "shield-half"},
    {"shield.slash", "shield-off"},
    {"shield.slash.fill", "shield-off"},
    {"shippingbox.and.arrow.backward.fill", "package-open"},
    {"shippingbox.fill", "package"},
    {"slider.horizontal.3", "sliders-horizontal"},
    {"square.and.arrow.up", "share"},
    {"terminal", "terminal"},
    {"terminal.fill", "terminal"},
    {"trash", "trash-2"},
    {"waveform.path.ecg", "activity"},
    {"waveform.path.ecg.rectangle.fill", "activity-square"},
    {"xmark", "x"},
    {"xmark.circle.fill", "circle-x"},
    {"xmark.octagon.fill", "octagon-x"},
}};
// The binary search in iconName() works only on sorted names, so an entry put in the wrong place
// stops the build instead of becoming unfindable.
static_assert(std::is_sorted(table.begin(), table.end()));

constexpr std::string_view fallbackIcon = "shield";

}  // namespace

std::optional<QString> SymbolIcons::iconName(std::string_view symbol) {
    const auto it = std::lower_bound(table.begin(), table.end(), symbol,
                                     [](const auto& entry, std::string_view key) { return entry.first < key; });
    // The search stops at the first name not less than the one asked, which need not be the same:
    // "circle.fill" stops at "clock.arrow.circlepath" and is therefore unknown.
    if (it == table.end() || it->first != symbol) return std::nullopt;
    return QString::fromLatin1(it->second.data(), qsizetype(it->second.size()));
}

// With the table above, "folder.fill" gives ":/icons/folder.svg" and an unlisted name
// ":/icons/shield.svg".
QString SymbolIcons::resourcePath(std::string_view symbol) {
    const QString name = iconName(symbol).value_or(QString::fromLatin1(fallbackIcon.data(), qsizetype(fallbackIcon.size())));
    return QStringLiteral(":/icons/") + name + QStringLiteral(".svg");
}

// The views point at string literals, so they stay valid for the whole run; they come in the
// table's order.
std::vector<std::string_view> SymbolIcons::symbolNames() {
    std::vector<std::string_view> names;
    for (const auto& entry : table) names.push_back(entry.first);
    return names;
}

QByteArray SymbolIcons::svg(std::string_view symbol, const QColor& color) {
    // The comma expression makes the static's initialisation register the resources, once, before
    // the first file is opened.
    static const bool initialised = (initIconResources(), true);
    (void)initialised;
    QFile file(resourcePath(symbol));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QByteArray data = file.readAll();
    // The icons draw in "currentColor"; the renderer is given the colour itself.
    data.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    // HexRgb leaves the alpha out, so a translucent colour puts it on the root element: alpha 128
    // becomes opacity 0.501961.
    if (color.alpha() != 255) data.replace("<svg", "<svg opacity=\"" + QByteArray::number(color.alphaF()) + "\"");
    return data;
}

QPixmap SymbolIcons::pixmap(std::string_view symbol, const QColor& color, qreal pixelSize, qreal devicePixelRatio) {
    // Rounded up to whole device pixels: 11 at a ratio of 1.25 is 13.75, so 14. The lower bound of
    // 1 avoids a null pixmap, which cannot be painted on.
    const int side = std::max(1, int(std::ceil(pixelSize * devicePixelRatio)));
    const QString key = QStringLiteral("qb-symbol:%1:%2:%3")
                            .arg(QString::fromUtf8(symbol.data(), qsizetype(symbol.size())))
                            .arg(color.rgba())
                            .arg(side);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached)) return cached;
    QPixmap image(side, side);
    // A new pixmap's content is undefined; the transparent fill is also what remains when the SVG
    // does not load.
    image.fill(Qt::transparent);
    QSvgRenderer renderer(svg(symbol, color));
    if (renderer.isValid()) {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, side, side));
    }
    // Set only after painting: until then the painter counts in device pixels, and the square of
    // `side` fills the image.
    image.setDevicePixelRatio(devicePixelRatio);
    QPixmapCache::insert(key, image);
    return image;
}

QIcon SymbolIcons::icon(std::string_view symbol, const QColor& color, qreal pixelSize) {
    QIcon icon;
    icon.addPixmap(pixmap(symbol, color, pixelSize, 1));
    icon.addPixmap(pixmap(symbol, color, pixelSize, 2));
    return icon;
}

}  // namespace qb
