/*
 * Draws a live window's widgets into a paint device that records text, then compares those texts
 * with a grab of the same window and with the accessible names, gathering broken rules as
 * findings. A check keeps a fixed order: let the screen settle, grab and save, walk the widget
 * tree against that one image, then open the menus and combo lists hanging off it. Recorded texts
 * are in widget coordinates, so they are shifted by the widget's offset in the window before
 * pixels of the grab are read. Findings sit in a sorted set, with a second set of keys that drops
 * repeats.
 */
#include "views/ScreenWalker.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFontMetricsF>
#include <QHash>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTextItem>
#include <QTimer>
#include <QToolButton>

#include <climits>
#include <cmath>
#include <sstream>

#include "views/QtWaiting.h"

namespace qb::test {

namespace {

// A paint device that keeps the texts drawn on it and nothing else.
class TextRecorder final : public QPaintDevice {
public:
    // Size and DPI come from the widget, so text is laid out and measured here as it is on the
    // widget itself. The engine gets a reference to this device and stores it for later.
    explicit TextRecorder(const QWidget& widget)
        : size_(widget.size()), dpiX_(widget.logicalDpiX()), dpiY_(widget.logicalDpiY()), engine_(*this) {}

    QPaintEngine* paintEngine() const override { return &engine_; }
    std::vector<PaintedText> texts;

protected:
    // Answers what QPainter asks about the device. The millimetre sizes follow from pixels and
    // DPI: 960 pixels at 96 DPI are 10 inches, so 254 mm.
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
        case PdmWidth: return size_.width();
        case PdmHeight: return size_.height();
        case PdmWidthMM: return int(size_.width() * 25.4 / dpiX_);
        case PdmHeightMM: return int(size_.height() * 25.4 / dpiY_);
        case PdmNumColors: return INT_MAX;
        case PdmDepth: return 32;
        case PdmDpiX:
        case PdmPhysicalDpiX: return dpiX_;
        case PdmDpiY:
        case PdmPhysicalDpiY: return dpiY_;
        // A ratio of 1 keeps recorded positions in the widget's logical pixels on a high-DPI
        // screen too. The scaled form below has to state the same ratio.
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return int(devicePixelRatioFScale());
        default: return 0;
        }
    }

private:
    class Engine final : public QPaintEngine {
    public:
        // Claims all features, so that QPainter hands its drawing over instead of emulating parts
        // of it.
        explicit Engine(TextRecorder& device) : QPaintEngine(AllFeatures), device_(device) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        // Nothing is tracked here because drawTextItem asks the painter for its pen, clip, opacity
        // and transform at the moment of drawing.
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
        void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override {}
        void drawPath(const QPainterPath&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
        Type type() const override { return User; }

        // Qt passes the baseline point, so the box starts an ascent above it: a baseline at y 20
        // with ascent 11 and descent 3 gives a box from 9 to 23. Box, ink and clip go through the
        // same device transform, which makes them comparable with each other.
        void drawTextItem(const QPointF& at, const QTextItem& item) override {
            QPainter* p = painter();
            const QTransform toDevice = p->deviceTransform();
            const QRectF box = toDevice.mapRect(
                QRectF(at.x(), at.y() - item.ascent(), item.width(), item.ascent() + item.descent()));
            // The ink: accents above capitals reach past the font's ascent.
            const QRectF ink = toDevice.mapRect(
                QFontMetricsF(item.font()).tightBoundingRect(item.text()).translated(at));
            // The room starts as the whole widget and shrinks to the bounds of the clip, if one is
            // set. A text drawn under a narrow clip is thus judged against the clip, not the
            // widget.
            QRectF room(QPointF(0, 0), QSizeF(device_.size_));
            if (p->hasClipping()) room &= toDevice.mapRect(p->clipBoundingRect());
            // Folds the painter's opacity into the pen's alpha: a pen at 0.7 under opacity 0.5 is
            // kept as 0.35, which the contrast check later blends with the background.
            QColor color = p->pen().color();
            color.setAlphaF(float(color.alphaF() * p->opacity()));
            device_.texts.push_back({.text = item.text(),
                                     .box = box,
                                     .ink = ink,
                                     .room = room,
                                     .color = color});
        }

    private:
        TextRecorder& device_;
    };

    QSize size_;
    int dpiX_, dpiY_;
    // Mutable because paintEngine() is const but has to return a pointer through which the painter
    // can change the engine.
    mutable Engine engine_;
};

// Either form of ellipsis, anywhere in the text, exempts it from the cut check.
bool elided(const QString& text) { return text.contains(QChar(0x2026)) || text.contains(QLatin1String("...")); }

// Widgets whose painted texts are items of their own (rows, entries, fields), read elsewhere or
// scrolled by design.
bool holdsItems(const QWidget& widget) {
    // For these the accessible name is not compared with the painted words. The last case is a
    // scroll area's viewport, a plain child widget on which item views paint their rows.
    return qobject_cast<const QMenu*>(&widget) || qobject_cast<const QAbstractScrollArea*>(&widget) ||
           qobject_cast<const QLineEdit*>(&widget) || qobject_cast<const QComboBox*>(&widget) ||
           qobject_cast<const QTabBar*>(&widget) || qobject_cast<const QAbstractSpinBox*>(&widget) ||
           (widget.parentWidget() && qobject_cast<const QAbstractScrollArea*>(widget.parentWidget()) &&
            static_cast<const QAbstractScrollArea*>(widget.parentWidget())->viewport() == &widget);
}

// True for the child widget that a scroll area shows its content on. Such a widget is judged for
// light colours, but not for texts cut at the top or bottom.
bool isViewport(const QWidget& widget) {
    auto* area = widget.parentWidget() ? qobject_cast<const QAbstractScrollArea*>(widget.parentWidget()) : nullptr;
    return area && area->viewport() == &widget;
}

// The widgets that take the palette's base or button colours: drawn light, they are the light theme.
bool takesPaletteColors(const QWidget& widget) {
    // A flat push button paints no ground of its own at rest, so its pixels would show whatever
    // lies behind it.
    if (auto* button = qobject_cast<const QPushButton*>(&widget)) return !button->isFlat();
    return qobject_cast<const QScrollBar*>(&widget) || qobject_cast<const QLineEdit*>(&widget) ||
           qobject_cast<const QComboBox*>(&widget) || qobject_cast<const QAbstractSpinBox*>(&widget) ||
           isViewport(widget);
}

// Asks for the name the way assistive technology gets it, including the defaults Qt derives from a
// label. Qt owns the returned interface, so it is not deleted here; a widget without one gives an
// empty name.
QString accessibleName(QWidget& widget) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&widget);
    return face ? face->text(QAccessible::Name) : QString();
}

// Turns a label's markup into what is seen. Doubled ampersands are parked as a private-use
// character while the single ones are removed, then come back as one: "Save && E&xit" becomes
// "Save & Exit".
QString visibleText(const QString& text) {
    QString shown = text;
    return shown.replace(QLatin1String("&&"), QString(QChar(0xE000))).remove(QLatin1Char('&')).replace(QChar(0xE000), QLatin1Char('&'));
}

// Builds the widget's label for findings, such as QPushButton#ok "Save". The words are the
// accessible name, else the painted texts, else the tooltip, so a nameless widget can still be
// found.
QString describe(QWidget& widget, const std::vector<PaintedText>& texts) {
    QString what = QString::fromLatin1(widget.metaObject()->className());
    if (!widget.objectName().isEmpty()) what += QLatin1Char('#') + widget.objectName();
    QString words = accessibleName(widget);
    if (words.isEmpty())
        for (const auto& t : texts) words += t.text + QLatin1Char(' ');
    if (words.isEmpty()) words = widget.toolTip();
    words = words.simplified();
    // Caps the words at 48 characters: a name of 60 keeps its first 47 and gains the ellipsis.
    if (words.size() > 48) words = words.left(47) + QChar(0x2026);
    if (!words.isEmpty()) what += QLatin1String(" \"") + words + QLatin1Char('"');
    return what;
}

QString hex(const QColor& color) { return color.name(QColor::HexRgb); }

// Replaces what could break a path, such as slashes, spaces and quotes, since names are partly
// built from labels: "main-menu-Open file" becomes "main-menu-Open_file".
QString fileName(const QString& name) {
    QString file;
    for (QChar c : name) file += c.isLetterOrNumber() || c == QLatin1Char('-') ? c : QLatin1Char('_');
    return file;
}

}  // namespace

// Renders with no flags at all, which leaves out the children that render() would draw by default.
// Their texts would otherwise be charged to the parent. An empty region stands for the whole
// widget.
std::vector<PaintedText> paintedTexts(QWidget& widget) {
    TextRecorder recorder(widget);
    widget.render(&recorder, QPoint(), QRegion(), QWidget::RenderFlags());
    std::vector<PaintedText> texts;
    // Blank and fully transparent texts are dropped, as a user sees neither; without this an
    // icon-only button could pass as one with words.
    for (auto& t : recorder.texts)
        if (!t.text.trimmed().isEmpty() && t.color.alpha() > 0) texts.push_back(std::move(t));
    return texts;
}

double relativeLuminance(const QColor& color) {
    // Undoes the sRGB curve before weighting, because luminance adds up in linear light: a channel
    // of 0.5 counts as about 0.214. The weights sum to 1, so white gives 1 and black 0.
    auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    const QColor rgb = color.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

// The order of the two colours does not matter. The added 0.05 keeps the divisor above zero: white
// against black is 1.05 / 0.05 = 21.
double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Blends by the upper colour's alpha alone and returns an opaque colour, so the lower one is taken
// as opaque. White at alpha 0.5 over black gives mid grey.
QColor composite(const QColor& over, const QColor& under) {
    const double a = over.alphaF();
    auto mix = [a](double o, double u) { return o * a + u * (1 - a); };
    return QColor::fromRgbF(float(mix(over.redF(), under.redF())), float(mix(over.greenF(), under.greenF())),
                            float(mix(over.blueF(), under.blueF())));
}

QColor dominantColor(const QImage& image, const QRect& area, bool edgeOnly) {
    // Colours in bins of 8 levels a channel, so that a gradient counts as one colour; the
    // answer is the mean of the fullest bin.
    struct Bin {
        int count = 0;
        qint64 r = 0, g = 0, b = 0;
    };
    QHash<QRgb, Bin> bins;
    // Clipping to the image keeps pixel() within its bounds. An area wholly outside leaves no
    // bins, and the result is then an invalid colour.
    const QRect inside = area & image.rect();
    auto count = [&](int x, int y) {
        const QRgb pixel = image.pixel(x, y);
        // The mask drops the alpha and the low three bits of each channel: reds of 74 and 79 both
        // fall into bin 72, while 80 starts the next. The sums use the full values, so the mean is
        // finer than the bin.
        Bin& bin = bins[pixel & 0xf8f8f8u];
        ++bin.count;
        bin.r += qRed(pixel);
        bin.g += qGreen(pixel);
        bin.b += qBlue(pixel);
    };
    // With edgeOnly just the one-pixel outline counts: 28 of the 60 pixels in a 10 x 6 area.
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            if (!edgeOnly || y == inside.top() || y == inside.bottom() || x == inside.left() || x == inside.right())
                count(x, y);
    const Bin* best = nullptr;
    // On a tie the bin met first wins, and a QHash promises no order, so callers should not depend
    // on which of two equally common colours comes back.
    for (const Bin& bin : bins)
        if (!best || bin.count > best->count) best = &bin;
    if (!best) return {};
    return QColor(int(best->r / best->count), int(best->g / best->count), int(best->b / best->count));
}

bool showsMnemonic(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i)
        if (text[i] == QLatin1Char('&')) {
            // Steps over the second half of a pair so that it is not read as a single "&". In "A
            // &&& B" the first two are skipped as a pair and the third, before a space, gives
            // true; "R&D" and "R&&D" give false.
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) ++i;
            else if (i + 1 == text.size() || !text[i + 1].isLetterOrNumber()) return true;
        }
    return false;
}

// Creates the folder with any missing parents up front, because saving an image does not create
// folders. It reads the member, as the parameter has been moved from.
ScreenWalker::ScreenWalker(QString shotDir) : shotDir_(std::move(shotDir)) { QDir().mkpath(shotDir_); }

void ScreenWalker::add(const QString& window, const QString& rule, const QString& detail) {
    // One finding a text and rule in each window: the same label in ten rows is one fault.
    const QString key = window + QLatin1Char('|') + rule + QLatin1Char('|') + detail.section(QLatin1String(" is "), 0, 0);
    // The key ends at the detail's first " is ", so measured values do not take part: the same
    // text at 3.10:1 and later at 3.20:1 is one finding, and the first measurement stays.
    if (keys_.contains(key)) return;
    keys_.insert(key);
    findings_.insert({.window = window, .rule = rule, .detail = detail});
}

// The returned image is the one written to disk, so a finding can be checked against the picture
// it was judged by. RGB32 gives opaque pixels for the colour checks.
QImage ScreenWalker::shoot(QWidget& window, const QString& name) {
    const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    image.save(shotDir_ + QLatin1Char('/') + fileName(name) + QLatin1String(".png"));
    return image;
}

// The grab and walk come before the popups, so that the window is judged before opening and
// closing them can change its state.
void ScreenWalker::checkWindow(QWidget& window, const QString& name) {
    settle(250);
    const QImage grab = shoot(window, name);
    walk(window, grab, name);
    checkPopupsOf(window, name);
}

void ScreenWalker::checkScrolledThrough(QWidget& window, const QString& name) {
    checkWindow(window, name);
    // Counts on across all scroll areas, so a second area's pictures do not overwrite those of the
    // first.
    int step = 0;
    for (QAbstractScrollArea* area : window.findChildren<QAbstractScrollArea*>()) {
        // Item views are left out, as are areas that are hidden or fully covered.
        if (!area->isVisible() || area->visibleRegion().isEmpty() || qobject_cast<QAbstractItemView*>(area)) continue;
        QScrollBar* bar = area->verticalScrollBar();
        if (bar->maximum() <= bar->minimum()) continue;
        // Each move is clamped to the end: with a range of 0 to 250 and a page of 100 the stops
        // are 100, 200 and 250. The unclamped value, 300 by then, ends the loop after the last
        // stop was checked.
        for (int value = bar->minimum() + bar->pageStep(); ; value += bar->pageStep()) {
            bar->setValue(std::min(value, bar->maximum()));
            checkWindow(window, name + QLatin1Char('-') + QString::number(++step));
            if (value >= bar->maximum()) break;
        }
        // Back to the top, so the next area is checked with this one in its starting position.
        bar->setValue(bar->minimum());
    }
}

// Expects the menu to be open already. Items are actions, not widgets, so the walk cannot judge
// them one by one and the loop below reads their texts instead.
void ScreenWalker::checkMenu(QMenu& menu, const QString& name) {
    settle(250);
    const QImage grab = shoot(menu, name);
    walk(menu, grab, name);
    for (QAction* action : menu.actions()) {
        if (!action->isVisible() || action->isSeparator()) continue;
        const QString where = QLatin1String("menu item \"") + action->text() + QLatin1Char('"');
        if (action->text().trimmed().isEmpty())
            add(name, QStringLiteral("no words"), QStringLiteral("a menu item shows no text"));
        if (showsMnemonic(action->text()))
            add(name, QStringLiteral("mnemonic"), where + QStringLiteral(" shows its \"&\" as an underline"));
        if (QMenu* sub = action->menu()) {
            // Opened by hand at the item's top right corner, then checked by recursion, so deeper
            // levels are covered too. The name grows with the path: "File" with a submenu
            // "&Recent" gives "File-Recent". Each submenu is closed before the next item.
            sub->popup(menu.mapToGlobal(menu.actionGeometry(action).topRight()));
            checkMenu(*sub, name + QLatin1Char('-') + visibleText(action->text()).left(24));
            sub->close();
        }
    }
}

bool ScreenWalker::checkWhileOpen(const std::function<void()>& open, const QString& name,
                                  const std::function<void(QWidget&)>& close) {
    // Windows that are visible before the call are remembered, so that one of them is not mistaken
    // for what `open` shows.
    QSet<QWidget*> before;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible()) before.insert(w);
    bool done = false;
    QElapsedTimer seen;
    QTimer poll;
    // The check runs from a timer because `open` may block in a nested event loop, which still
    // delivers timeouts. The lambda captures locals by reference; that holds because the timer is
    // itself a local and dies with them.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Looks for an active popup first, then a modal dialog, then any other new top-level
        // window. Menus are skipped in that last search, since an open one is found as the active
        // popup.
        QWidget* shown = QApplication::activePopupWidget();
        if (!shown) shown = QApplication::activeModalWidget();
        if (!shown)
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && !before.contains(w) && !qobject_cast<QMenu*>(w)) shown = w;
        if (!shown || before.contains(shown)) return;
        // The clock starts at the first sighting and is not restarted, so later 20 ms polls
        // measure from there.
        if (!seen.isValid()) seen.start();
        if (seen.elapsed() < 300) return;  // placed and painted
        // Stopped before the check, so that no later tick checks the same window again.
        poll.stop();
        if (auto* menu = qobject_cast<QMenu*>(shown)) checkMenu(*menu, name);
        else checkWindow(*shown, name);
        QPointer<QWidget> guard(shown);
        // Closing is also what lets a blocking `open` return, so it has to happen here inside the
        // timeout and not after open().
        if (close) close(*shown);
        else shown->close();
        done = true;
        Q_UNUSED(guard);
    });
    poll.start(20);
    open();
    // If `open` blocked, the check is done by now and this has nothing left to wait for. If it
    // returned at once, the timer still needs the event loop to run.
    runUntil([&] { return done; }, 15000);
    poll.stop();
    if (!done) add(name, QStringLiteral("not shown"), QStringLiteral("nothing opened"));
    return done;
}

// Opens the popups that a plain walk would not see, one at a time, and closes each before the next
// widget.
void ScreenWalker::checkPopupsOf(QWidget& window, const QString& name) {
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (!widget->isVisible() || widget->visibleRegion().isEmpty()) continue;
        QMenu* menu = nullptr;
        if (auto* tool = qobject_cast<QToolButton*>(widget)) menu = tool->menu();
        else if (auto* push = qobject_cast<QPushButton*>(widget)) menu = push->menu();
        const QString label = visibleText(accessibleName(*widget)).left(24);
        if (menu) {
            // popup() returns at once, where a click on the button could block in the menu's own
            // loop. The point is the button's lower left corner.
            menu->popup(widget->mapToGlobal(QPoint(0, widget->height())));
            checkMenu(*menu, name + QStringLiteral("-menu-") + label);
            menu->close();
            settle(50);
        } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            combo->showPopup();
            // The list lives in a top-level container of its own; the view's window() is that
            // container, which is what has to be grabbed.
            QWidget* popup = combo->view()->window();
            settle(250);
            const QString popupName = name + QStringLiteral("-list-") + visibleText(combo->currentText()).left(24);
            walk(*popup, shoot(*popup, popupName), popupName);
            combo->hidePopup();
            settle(50);
        }
    }
}

void ScreenWalker::walk(QWidget& window, const QImage& grab, const QString& name) {
    ++checked_;
    const QColor ground = dominantColor(grab, grab.rect(), false);
    // The limit lies between dark and light greys: a grey of 159 has luminance 0.347 and passes,
    // 160 has 0.351 and is reported.
    if (relativeLuminance(ground) > 0.35)
        add(name, QStringLiteral("light palette"),
            QStringLiteral("%1 is drawn light (%2)").arg(describe(window, {}), hex(ground)));
    checkWidget(window, window, grab, name);
    // Children that are windows themselves, such as dialogs and menus, are not part of this grab
    // and would be measured against the wrong pixels.
    for (QWidget* widget : window.findChildren<QWidget*>())
        if (widget->isVisible() && !widget->isWindow()) checkWidget(*widget, window, grab, name);
}

void ScreenWalker::checkWidget(QWidget& widget, QWidget& window, const QImage& grab, const QString& name) {
    auto* button = qobject_cast<QAbstractButton*>(&widget);
    // Has to come before the visibility test: a button of zero width has an empty visible region
    // and would otherwise slip out unreported.
    if (button && (widget.width() < 4 || widget.height() < 4)) {
        add(name, QStringLiteral("no size"),
            QStringLiteral("%1 is %2 x %3 and cannot be clicked")
                .arg(describe(widget, {}))
                .arg(widget.width())
                .arg(widget.height()));
        return;
    }
    const QRegion visible = widget.visibleRegion();
    if (visible.isEmpty()) return;
    const std::vector<PaintedText> texts = paintedTexts(widget);
    const QString who = describe(widget, texts);
    // Shifts widget coordinates to those of the grab: a text at x 5 in a widget at x 100 is looked
    // up at 105.
    const QPoint offset = widget.mapTo(&window, QPoint(0, 0));

    if (button) {
        // A button may be composed of labels, so words painted by visible children count as its
        // own.
        bool childWords = false;
        for (QWidget* child : widget.findChildren<QWidget*>())
            if (child->isVisible() && !paintedTexts(*child).empty()) childWords = true;
        if (texts.empty() && !childWords) {
            // A checkable button with neither text nor icon is taken as a drawn toggle. It still
            // needs an accessible name but no tooltip.
            const bool isSwitch = button->isCheckable() && button->text().isEmpty() && button->icon().isNull() &&
                                  !qobject_cast<QToolButton*>(button);
            if (accessibleName(widget).trimmed().isEmpty())
                add(name, QStringLiteral("no words"),
                    QStringLiteral("%1 shows no text and has no accessible name").arg(who));
            if (!isSwitch && widget.toolTip().trimmed().isEmpty())
                add(name, QStringLiteral("no words"), QStringLiteral("%1 shows no text and has no tooltip").arg(who));
        }
        if (showsMnemonic(button->text()) && !qobject_cast<QMenu*>(&widget)) {
            // If an "&" was really painted, the widget draws its text literally and nothing was
            // swallowed.
            bool ampersandShown = false;
            for (const auto& t : texts) ampersandShown |= t.text.contains(QLatin1Char('&'));
            if (!ampersandShown)
                add(name, QStringLiteral("mnemonic"),
                    QStringLiteral("%1 shows the \"&\" of \"%2\" as an underline").arg(who, button->text()));
        }
    }
    // Tabs are painted by the bar and are not widgets, so they are asked for by index. A tooltip
    // is enough for a tab without text.
    if (auto* bar = qobject_cast<QTabBar*>(&widget))
        for (int i = 0; i < bar->count(); ++i)
            if (bar->isTabVisible(i) && bar->tabText(i).trimmed().isEmpty() && bar->tabToolTip(i).isEmpty())
                add(name, QStringLiteral("no words"), QStringLiteral("tab %1 shows no text").arg(i));

    if (takesPaletteColors(widget)) {
        const QColor ground = dominantColor(grab, widget.rect().translated(offset), false);
        if (relativeLuminance(ground) > 0.35)
            add(name, QStringLiteral("light palette"), QStringLiteral("%1 is drawn light (%2)").arg(who, hex(ground)));
    }

    const bool items = holdsItems(widget);
    const QString spoken = accessibleName(widget);
    for (const PaintedText& t : texts) {
        // Width goes by the advance box with 1.5 pixels of slack: in a room ending at 80, a right
        // edge of 81.4 passes and 82 counts as cut.
        if (!elided(t.text)) {
            // A pixel of slack: antialiasing reaches past the outline.
            const bool wide = t.box.left() < t.room.left() - 1.5 || t.box.right() > t.room.right() + 1.5;
            // Height goes by the ink, since a box can overhang the room while its glyphs still
            // fit. Viewports are exempt because rows may be scrolled halfway out.
            const bool tall =
                !isViewport(widget) && (t.ink.top() < t.room.top() - 1 || t.ink.bottom() > t.room.bottom() + 1);
            if (wide || tall)
                add(name, QStringLiteral("cut"),
                    QStringLiteral("%1 cuts \"%2\" (%3 wide, %4 high in %5 x %6) without an ellipsis")
                        .arg(who, t.text)
                        .arg(t.box.width(), 0, 'f', 0)
                        .arg(t.box.height(), 0, 'f', 0)
                        .arg(t.room.width(), 0, 'f', 0)
                        .arg(t.room.height(), 0, 'f', 0));
        }
        // Disabled widgets are skipped; WCAG exempts inactive controls from its contrast minimum.
        if (widget.isEnabled()) {
            // Behind the text: the pixels around its ink, where no glyph is.
            const QRect area = t.ink.toAlignedRect().adjusted(-2, -2, 2, 2) & t.room.toAlignedRect() &
                               visible.boundingRect();
            if (!area.isEmpty()) {
                // Just the outline of the widened ink area is sampled, so the glyphs do not
                // outvote their background. The pen is then blended with that colour, as a
                // translucent text looks fainter than its pen.
                const QColor behind = dominantColor(grab, area.translated(offset), true);
                const QColor seen = composite(t.color, behind);
                const double ratio = contrastRatio(seen, behind);
                if (ratio < 4.5)
                    add(name, QStringLiteral("contrast"),
                        QStringLiteral("%1: \"%2\" is %3:1 (%4 on %5)")
                            .arg(who, t.text)
                            .arg(ratio, 0, 'f', 2)
                            .arg(hex(seen), hex(behind)));
            }
        }
        if (!items) {
            // The parts around an ellipsis are looked up separately: "Report…pdf" passes against
            // the name "Report final.pdf" because both parts occur in it. The comparison is
            // case-sensitive.
            for (const QString& piece : t.text.split(QChar(0x2026))) {
                const QString words = piece.trimmed();
                if (!words.isEmpty() && !spoken.contains(words))
                    add(name, QStringLiteral("accessible name"),
                        QStringLiteral("%1 shows \"%2\" but tells a screen reader \"%3\"").arg(who, words, spoken));
            }
        }
    }
}

// The set is ordered by window, rule and detail, so the lines do not depend on the order of
// discovery. No findings give an empty string.
std::string ScreenWalker::report() const {
    std::ostringstream out;
    for (const Finding& f : findings_)
        out << f.window.toStdString() << " | " << f.rule.toStdString() << " | " << f.detail.toStdString() << "\n";
    return out.str();
}

}  // namespace qb::test
