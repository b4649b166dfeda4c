#include "views/ApplicationStyle.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>

#include "views/QBTheme.h"

namespace qb {
namespace {

// An opaque colour: `over` as it shows on `under` (palette roles must not be translucent, or
// Qt's own drawing shows what lies behind a popup).
QColor on(const QColor& over, const QColor& under) {
    const qreal a = over.alphaF();
    return QColor::fromRgbF(float(over.redF() * a + under.redF() * (1 - a)),
                            float(over.greenF() * a + under.greenF() * (1 - a)),
                            float(over.blueF() * a + under.blueF() * (1 - a)));
}

void drawCheckMark(QPainter& painter, const QRectF& box, const QColor& color) {
    const qreal side = std::min(box.width(), box.height()) * 0.7;
    const QRectF r(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    QPainterPath mark;
    mark.moveTo(r.left(), r.top() + r.height() * 0.55);
    mark.lineTo(r.left() + r.width() * 0.38, r.bottom() - r.height() * 0.1);
    mark.lineTo(r.right(), r.top() + r.height() * 0.12);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, std::max<qreal>(1.6, side / 6), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(mark);
    painter.restore();
}

}  // namespace

ApplicationStyle::ApplicationStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

QPalette ApplicationStyle::standardPalette() const {
    const QColor canvas = QBTheme::canvas();
    const QColor panel = QBTheme::panel();
    const QColor raised = QBTheme::panelElevated();
    const QColor text = on(QBTheme::textPrimary(), panel);
    const QColor secondary = on(QBTheme::textSecondary(), panel);
    const QColor muted = on(QBTheme::textMuted(), panel);

    QPalette palette(text, raised, raised.lighter(150), canvas, raised.darker(120), text, text, panel, canvas);
    palette.setColor(QPalette::Window, panel);
    palette.setColor(QPalette::Base, canvas);
    palette.setColor(QPalette::AlternateBase, raised);
    palette.setColor(QPalette::Button, raised);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, raised);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, secondary);
    palette.setColor(QPalette::Highlight, QBTheme::accent().darker(130));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QBTheme::accent());
    palette.setColor(QPalette::LinkVisited, QBTheme::accent());
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Shadow, Qt::black);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, muted);
    palette.setColor(QPalette::Disabled, QPalette::Highlight, raised);
    // Fusion etches disabled text with this colour under it: on a dark ground that is a second,
    // unreadable copy of the text.
    palette.setColor(QPalette::Disabled, QPalette::Light, Qt::transparent);
    return palette;
}

void ApplicationStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                     const QWidget* widget) const {
    // Fusion draws a menu's checkable item as a check box (or a radio button): a mark alone reads
    // as the current choice.
    if ((element == PE_IndicatorCheckBox || element == PE_IndicatorRadioButton) && qobject_cast<const QMenu*>(widget)) {
        if (option->state & State_On) {
            const bool selected = option->state & State_Selected;
            drawCheckMark(*painter, QRectF(option->rect),
                          option->palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        }
        return;
    }
    // Fusion keeps each arrow it draws in the shared pixmap cache under a key that holds the
    // option's palette, and a style sheet hands every paint a palette of its own: each paint of a
    // styled menu button added a pixmap, until the cache was full of them and pushed the icons
    // out. The arrow reads only the window text colour; a palette kept per colour keeps one key.
    if (element == PE_IndicatorArrowUp || element == PE_IndicatorArrowDown || element == PE_IndicatorArrowLeft ||
        element == PE_IndicatorArrowRight) {
        QStyleOption stable(*option);
        stable.type = QStyleOption::SO_Default;  // a plain option now: no cast may reach past it
        stable.palette = arrowPalette(option->palette.windowText().color());
        QProxyStyle::drawPrimitive(element, &stable, painter, widget);
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

QPalette ApplicationStyle::arrowPalette(const QColor& color) const {
    static constexpr size_t maxColours = 32;
    const std::lock_guard lock(mutex_);
    const auto found = arrowPalettes_.find(color.rgba());
    if (found != arrowPalettes_.end()) return found->second;
    if (arrowPalettes_.size() >= maxColours) arrowPalettes_.clear();
    QPalette palette;
    palette.setColor(QPalette::WindowText, color);
    return arrowPalettes_.emplace(color.rgba(), palette).first->second;
}

void ApplicationStyle::install() {
    auto* style = new ApplicationStyle;
    QApplication::setStyle(style);  // the application owns it
    QApplication::setPalette(style->standardPalette());
}

}  // namespace qb
