#pragma once

// What a user sees, checked on a real display: one walker over a window's widget tree (and its
// menus and combo-box popups) that reads the texts each widget paints, a grab of the window behind
// them, and what a screen reader is told. It fails a window when
//   - a visible button, toggle, tab or menu item shows no words (an icon-only one needs a tooltip
//     and an accessible name),
//   - an "&" would show as a mnemonic underline,
//   - a text is painted wider or taller than the room it is drawn in without an ellipsis,
//   - a text's contrast against the pixels behind it is below 4.5:1 (WCAG),
//   - a window, popup, dialog or a field, list or scroll bar in it is drawn light,
//   - a widget paints words that its accessible name does not carry.
#include <QColor>
#include <QImage>
#include <QRectF>
#include <QSet>
#include <QString>

#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

class QMenu;
class QWidget;

namespace qb::test {

// One text a widget painted, in that widget's coordinates.
struct PaintedText {
    QString text;
    QRectF box;       // ascent to descent, the advance wide
    QRectF ink;       // where its glyphs draw
    QRectF room;      // where it may show: the widget, narrowed by the painter's clip
    QColor color;     // the pen, with the painter's opacity in its alpha
};

// The texts `widget` paints itself (not its children), as a user sees them.
std::vector<PaintedText> paintedTexts(QWidget& widget);

// WCAG 2 relative luminance and contrast ratio.
double relativeLuminance(const QColor& color);
double contrastRatio(const QColor& a, const QColor& b);
// The colour seen where `over` is drawn on `under`.
QColor composite(const QColor& over, const QColor& under);
// The most frequent colour of the image inside `area`, or on its edge only.
QColor dominantColor(const QImage& image, const QRect& area, bool edgeOnly);

// True when Qt would swallow a plain "&" of `text` as a mnemonic: a single "&" before a space,
// a sign or the end. One before a letter is taken as a deliberate accelerator (Qt's own dialogs
// have them); a doubled "&&" shows one "&".
bool showsMnemonic(const QString& text);

class ScreenWalker {
public:
    struct Finding {
        QString window;
        QString rule;
        QString detail;
        friend bool operator<(const Finding& a, const Finding& b) {
            return std::tie(a.window, a.rule, a.detail) < std::tie(b.window, b.rule, b.detail);
        }
    };

    // Screenshots go to `shotDir` as <name>.png.
    explicit ScreenWalker(QString shotDir);

    // Checks `window` as it is on screen now and saves its grab; then opens, checks and closes
    // each menu of its buttons and each combo box's popup. `name` names the findings and files.
    void checkWindow(QWidget& window, const QString& name);
    // The same, scrolled through: each scroll area of the window is moved a page at a time from
    // its top to its end, and every position is checked and shot (name-1, name-2, ...).
    void checkScrolledThrough(QWidget& window, const QString& name);
    // A menu that is open now, and its open submenus' items' texts.
    void checkMenu(QMenu& menu, const QString& name);
    // Runs `open`, which shows a popup or a modal dialog (and may block in its own event loop
    // until it is closed), checks that popup or dialog once it is on screen, and closes it
    // (`close`, else `close()` on it). False when nothing appeared.
    bool checkWhileOpen(const std::function<void()>& open, const QString& name,
                        const std::function<void(QWidget&)>& close = {});

    const std::set<Finding>& findings() const { return findings_; }
    // Every finding, one per line.
    std::string report() const;
    // How many windows and popups were checked, for the test's own sanity.
    int checkedCount() const { return checked_; }

private:
    void walk(QWidget& window, const QImage& grab, const QString& name);
    void checkWidget(QWidget& widget, QWidget& window, const QImage& grab, const QString& name);
    void checkPopupsOf(QWidget& window, const QString& name);
    void add(const QString& window, const QString& rule, const QString& detail);
    QImage shoot(QWidget& window, const QString& name);

    QString shotDir_;
    std::set<Finding> findings_;
    QSet<QString> keys_;
    int checked_ = 0;
};

}  // namespace qb::test
