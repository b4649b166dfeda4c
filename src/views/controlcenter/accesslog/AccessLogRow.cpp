/*
 * Builds an access-log row in one go: either an event row, or a folder header followed, when the
 * folder is open, by a line for each of its events. Each of these sits on an AccessLogRowSurface,
 * which paints the background and turns mouse events into callbacks. The callbacks pass clicks and
 * menu requests on to the row's hooks, while the Allow and Kill buttons call the coordinator
 * directly. Selection, folder state and language are fixed at construction, and showsSameAs()
 * tells a caller whether an existing row still fits or has to be replaced.
 */
#include "views/controlcenter/accesslog/AccessLogRow.h"

#include <QContextMenuEvent>
#include <QDateTime>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "coordinator/ProtectionCoordinator.h"
#include "models/StoredTextTranslation.h"
#include "views/QBTheme.h"
#include "views/SymbolIcons.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/IconTile.h"
#include "views/widgets/PaintedButton.h"
#include "views/widgets/RoundedPanel.h"
#include "views/widgets/Style.h"
#include "views/widgets/VerdictChip.h"

namespace qb {

namespace {

using Style::localized;
using Style::mono;

// Opacity runs from 0 to 1 and becomes an 8-bit alpha: 0.07 gives qRound(17.85) = 18.
QColor white(qreal opacity) { return QColor(255, 255, 255, qRound(255 * opacity)); }
QColor black(qreal opacity) { return QColor(0, 0, 0, qRound(255 * opacity)); }

// These two verdicts alone give an event row the critical tint, on its badge and, unless it is
// selected, on its background.
bool isThreat(const AccessEvent& event) {
    return event.verdict == AccessVerdict::held || event.verdict == AccessVerdict::stopped;
}

// One line of text cut in the middle when it does not fit.
ElidedLabel* middleCut(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new ElidedLabel(text, font, color, Qt::ElideMiddle, parent);
    // Expanding claims spare width but still counts the label's size hint, whereas the Ignored
    // policy in oneLine() makes the layout disregard it.
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return label;
}

// A rounded 26-pt square badge with a symbol centred on it.
IconTile::Look iconBadge(std::string symbol, QColor tint, std::optional<QColor> border) {
    return {.symbol = std::move(symbol), .tint = std::move(tint), .side = 26, .radius = 7, .symbolSize = 13,
            .fillOpacity = 0.16, .border = std::move(border), .borderWidth = 1};
}

// One line that gives way to its row, cut at its end with an ellipsis.
ElidedLabel* oneLine(const QString& text, const QFont& f, const QColor& color, QWidget* parent) {
    auto* l = new ElidedLabel(text, f, color, Qt::ElideRight, parent);
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return l;
}

// A label held at its hinted width. Fixed keeps the layout from squeezing it, so the elastic texts
// next to it give way instead.
QLabel* fullWidth(const QString& text, const QFont& f, const QColor& color, QWidget* parent) {
    auto* l = Style::label(text, f, color, parent);
    l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    return l;
}

// An empty box whose width does not depend on what is put in it, so that the column after it
// starts at the same place in rows built alike.
QWidget* fixedBox(int width, QWidget* parent) {
    auto* box = new QWidget(parent);
    box->setFixedWidth(width);
    return box;
}

PaintedButton* heldButton(const QString& label, const QColor& tint, QWidget* parent) {
    PaintedButton::Look look;
    look.font = mono(10.5, QFont::DemiBold);
    look.foreground = Qt::white;
    // The caption is white on whatever tint the caller picks, so the tint goes through
    // fillUnderWhiteText() first.
    look.fill = QBTheme::fillUnderWhiteText(tint);
    look.radius = 5;
    look.paddingX = 8;
    look.paddingY = 2;
    auto* button = new PaintedButton(look, parent);
    button->setText(label);
    return button;
}

// What beginTopRow() hands back. `identity` has been created but is not yet in `row`: the caller
// fills `identityRow` and then adds `identity` before the parts that stand to its right.
struct TopRow {
    QHBoxLayout* row;
    QWidget* identity;
    QHBoxLayout* identityRow;
};

// An event row or a folder header: the time column, then the 235-wide identity block to fill.
TopRow beginTopRow(QWidget* surface, Date time) {
    auto* row = new QHBoxLayout(surface);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);
    auto* timeLabel = fullWidth(AccessLogRow::timeText(time), mono(11.5, QFont::Medium), QBTheme::textMuted(), surface);
    // The same width and left margin as in childRow(), so a folder's time and those of its
    // children share one column despite their different fonts.
    timeLabel->setFixedWidth(64);
    row->addWidget(timeLabel);
    auto* identity = fixedBox(235, surface);
    auto* identityRow = new QHBoxLayout(identity);
    identityRow->setContentsMargins(0, 0, 0, 0);
    identityRow->setSpacing(8);
    return {row, identity, identityRow};
}


}  // namespace

// A folder header passes no id, since it stands for no single event; rowForEvent() can then never
// take it for one.
AccessLogRowSurface::AccessLogRowSurface(std::optional<Uuid> eventID, QColor background, bool selectionBar,
                                         QWidget* parent)
    : QWidget(parent), eventID_(eventID), background_(std::move(background)), selectionBar_(selectionBar) {}

// The bar is painted second because the background covers the full width, the bar's 3 pixels
// included.
void AccessLogRowSurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (background_.alpha() > 0) painter.fillRect(rect(), background_);
    if (selectionBar_) painter.fillRect(QRect(0, 0, 3, height()), QBTheme::accent());
}

// A click counts on release, and only if the pointer is still inside, so dragging off the row
// before letting go cancels it. An unset callback makes the click do nothing.
void AccessLogRowSurface::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick) onClick();
}

void AccessLogRowSurface::contextMenuEvent(QContextMenuEvent* event) {
    if (onContextMenu) onContextMenu(event->globalPos());
}

// floor() always goes to the earlier millisecond, also before 1970: -0.0005 s becomes -1 ms and so
// falls in the second before, where a plain cast would cut it to 0. The result is in local time.
QString AccessLogRow::timeText(Date date) {
    const auto millis = qint64(std::floor(date.unixSeconds() * 1000));
    return QDateTime::fromMSecsSinceEpoch(millis).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

// Trailing slashes are dropped before the last part is taken, so a directory still gets a name:
// "/a/b/" is trimmed to "/a/b" and gives "b". A path without a slash is returned whole, one made
// of slashes alone gives "/", and an empty one stays empty.
QString AccessLogRow::childFileName(const std::string& touchedPath) {
    if (touchedPath.empty()) return QString();
    const size_t end = touchedPath.find_last_not_of('/');
    if (end == std::string::npos) return QStringLiteral("/");
    const std::string_view trimmed = std::string_view(touchedPath).substr(0, end + 1);
    const size_t slash = trimmed.rfind('/');
    return QString::fromStdString(std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1)));
}

// The Polish word is an abbreviation, which spares the code the plural forms that full Polish
// nouns need: 2 poz., 5 poz.
QString AccessLogRow::folderCountText(size_t count, ResolvedLanguage lang) {
    return QString::number(count) + (lang == ResolvedLanguage::polish ? QStringLiteral(" poz.") : QStringLiteral(" items"));
}

// Selection is tested first, so a selected held event shows the accent and not the critical tint.
// The transparent result has alpha 0, which makes the surface skip its fill.
QColor AccessLogRow::rowBackground(const AccessEvent& event, bool selected) {
    if (selected) return QBTheme::withOpacity(QBTheme::accent(), 0.16);
    if (isThreat(event)) return QBTheme::withOpacity(QBTheme::critical(), 0.05);
    return Qt::transparent;
}

AccessLogRow::AccessLogRow(const ControlCenterContext& context, AccessLogDisplayItem item, ResolvedLanguage lang,
                           Hooks hooks, QWidget* parent)
    : QWidget(parent), context_(context), item_(std::move(item)), lang_(lang), hooks_(std::move(hooks)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Both builders are given references into item_, as the parameter `item` has been moved from.
    if (item_.isSingle())
        buildEventRow(item_.event());
    else
        buildFolder(item_.group());
}

bool AccessLogRow::isSelected(const AccessEvent& event) const {
    return hooks_.selectedEventID && *hooks_.selectedEventID == event.id;
}

namespace {

// Returns addresses, not copies, so comparing two of these lists asks whether they hold the very
// same event objects. The item must outlive the result.
std::vector<const AccessEvent*> eventsOf(const AccessLogDisplayItem& item) {
    if (item.isSingle()) return {&item.event()};
    std::vector<const AccessEvent*> events;
    for (const auto& event : item.group().events) events.push_back(&event);
    return events;
}

}  // namespace

// Tells whether a row built now from these arguments would look like this one. A row showing event
// A can stay when the selection moves from B to C, but not when it moves from A to B or from B to
// A, because its highlight would change.
bool AccessLogRow::showsSameAs(const AccessLogDisplayItem& item, bool folderOpen,
                               const std::optional<Uuid>& selectedEventID, ResolvedLanguage lang) const {
    if (lang != lang_ || folderOpen != hooks_.folderOpen || item.id() != item_.id()) return false;
    const auto events = eventsOf(item_);
    // Addresses are compared in order, so an event stored as a new object counts as changed even
    // when its id is the same. Equal contents at another address cost a needless rebuild at worst.
    if (events != eventsOf(item)) return false;
    if (selectedEventID == hooks_.selectedEventID) return true;
    // Another selection changes nothing in a row that shows neither the old nor the new one.
    return std::none_of(events.begin(), events.end(), [&](const AccessEvent* event) {
        // An empty optional equals no id, so when there was or is no selection that half of the
        // test is simply false.
        return event->id == selectedEventID || event->id == hooks_.selectedEventID;
    });
}

// Tries the main surface first, then the child lines. A closed folder has no child lines and its
// header has no id, so an event inside a closed folder gives null.
AccessLogRowSurface* AccessLogRow::rowForEvent(const Uuid& id) const {
    if (surface_->eventID() == id) return surface_;
    for (auto* child : children_)
        if (child->eventID() == id) return child;
    return nullptr;
}

// Fills the row from left to right: time, identity, what was done to which target, the buttons for
// a held process, and the verdict. The phrase in the middle is the only part with a stretch
// factor, so it takes the width the others leave, and its target text is what gets cut.
void AccessLogRow::buildEventRow(const AccessEvent& event) {
    const bool selected = isSelected(event);
    const QColor tint = isThreat(event) ? QBTheme::critical() : QBTheme::accent();
    surface_ = new AccessLogRowSurface(event.id, rowBackground(event, selected), selected, this);
    layout()->addWidget(surface_);
    auto [row, identity, identityRow] = beginTopRow(surface_, event.timestamp);
    identityRow->addWidget(new IconTile(iconBadge(std::string(symbolName(event.threatKind)), tint, std::nullopt), identity));
    auto* lines = new QVBoxLayout;
    lines->setSpacing(1);
    lines->addWidget(oneLine(QString::fromStdString(event.actor.displayChain()), Style::font(12.5, QFont::DemiBold),
                             QBTheme::textPrimary(), identity));
    lines->addWidget(oneLine(QStringLiteral("pid %1 · ").arg(event.actor.pid) +
                                 QString::fromStdString(event.actor.codeSignature.localizedStatusBadge(lang_)),
                             mono(10), QBTheme::textMuted(), identity));
    // The stretch gives the two lines whatever the badge leaves of the 235 pixels. It is needed
    // because their Ignored policy asks for no width of its own.
    identityRow->addLayout(lines, 1);
    row->addWidget(identity);

    auto* phrase = new QHBoxLayout;
    phrase->setSpacing(5);
    phrase->addWidget(fullWidth(QString::fromStdString(L10n::localizedOperationVerb(event.operation, lang_)),
                                mono(11.5), QBTheme::textSecondary(), surface_));
    phrase->addWidget(middleCut(QString::fromStdString(event.localizedTargetSummary(lang_)),
                                Style::font(12.5, QFont::Bold), QBTheme::textPrimary(), surface_),
                      1);
    row->addLayout(phrase, 1);

    if (event.isProcessCurrentlyHeld) {
        // The buttons act on the row's copy of the event; the coordinator rewrites the entry.
        const AccessEvent copy = event;
        allow_ = heldButton(localized("Allow", "Zezwól", lang_), QBTheme::accent(), surface_);
        kill_ = heldButton(localized("Kill", "Zakończ", lang_), QBTheme::critical(), surface_);
        // The lambdas below capture this shared pointer and the copy by value and never touch the
        // row, so they do not depend on its members while the coordinator works.
        const auto coordinator = context_.coordinator;
        connect(allow_, &QAbstractButton::clicked, this,
                [coordinator, copy] { coordinator->allowEvent(copy, RuleDuration::once, false); });
        connect(kill_, &QAbstractButton::clicked, this,
                [coordinator, copy] { coordinator->denyAndKillEvent(copy, false); });
        auto* held = new QHBoxLayout;
        held->setSpacing(5);
        held->addWidget(allow_);
        held->addWidget(kill_);
        row->addLayout(held);
    }
    row->addWidget(new VerdictChip(event.verdict, context_.l10n, surface_));

    const Uuid id = event.id;
    surface_->onClick = [this, id] {
        if (hooks_.select) hooks_.select(id);
    };
    // The menu hook wants the whole event, so it is copied once into shared storage; copies of the
    // callback then share that one event.
    const auto shared = std::make_shared<const AccessEvent>(event);
    surface_->onContextMenu = [this, shared](const QPoint& at) {
        if (hooks_.contextMenu) hooks_.contextMenu(*shared, at);
    };
}

// Builds the header and, for an open folder, the child lines under it. Opening or closing is not
// handled by changing this row: the click only calls the hook, and showsSameAs() rejects a row
// whose folder state differs.
void AccessLogRow::buildFolder(const AllowedAccessGroup& group) {
    const bool open = hooks_.folderOpen;
    bool holdsSelection = false;
    for (const auto& event : group.events)
        if (isSelected(event)) holdsSelection = true;
    // A closed folder hides its selected event, so the header takes a light accent in its place.
    // Once the folder is open, the child line shows the selection and the header stays neutral.
    const QColor background = holdsSelection && !open ? QBTheme::withOpacity(QBTheme::accent(), 0.10) : white(0.02);
    surface_ = new AccessLogRowSurface(std::nullopt, background, false, this);
    layout()->addWidget(surface_);
    auto [row, identity, identityRow] = beginTopRow(surface_, group.latestTimestamp);
    auto* chevron = new QLabel(identity);
    chevron->setFixedWidth(12);
    chevron->setAlignment(Qt::AlignCenter);
    chevron->setPixmap(SymbolIcons::pixmap(open ? "chevron.down" : "chevron.right", QBTheme::textSecondary(), 11,
                                           devicePixelRatioF()));
    identityRow->addWidget(chevron);
    identityRow->addWidget(new IconTile(iconBadge(open ? "folder.fill.badge.gearshape" : "folder.fill", QBTheme::good(),
                                                  QBTheme::withOpacity(QBTheme::good(), 0.35)),
                                        identity));
    auto* lines = new QVBoxLayout;
    lines->setSpacing(1);
    lines->addWidget(oneLine(QString::fromStdString(group.localizedActorTitle(lang_)), Style::font(12.5, QFont::DemiBold),
                             QBTheme::textPrimary(), identity));
    lines->addWidget(oneLine(QString::fromStdString(group.localizedActorSubtitle(lang_)), mono(10),
                             QBTheme::textMuted(), identity));
    identityRow->addLayout(lines, 1);
    row->addWidget(identity);

    auto* description = new QVBoxLayout;
    description->setSpacing(2);
    auto* accessed = new QHBoxLayout;
    accessed->setSpacing(5);
    accessed->addWidget(fullWidth(localized("accessed", "odczytał", lang_), mono(11.5), QBTheme::textSecondary(), surface_));
    accessed->addWidget(oneLine(QString::fromStdString(L10n::localizedVaultName(group.vaultID, group.vaultName, lang_)),
                                Style::font(12.5, QFont::Bold), QBTheme::textPrimary(), surface_),
                        1);
    description->addLayout(accessed);
    description->addWidget(middleCut(QString::fromStdString(group.localizedFilesPreviewText(lang_)), mono(10.5),
                                     QBTheme::textMuted(), surface_));
    row->addLayout(description, 1);

    PaintedButton::Look pill;
    pill.symbol = "doc.on.doc.fill";
    pill.iconSize = 9.5;
    pill.font = mono(10.5, QFont::Bold);
    pill.foreground = QBTheme::textSecondary();
    pill.fill = white(0.07);
    pill.border = QBTheme::glassBorder();
    pill.radius = 100;
    pill.paddingX = 8;
    pill.paddingY = 3;
    pill.spacing = 4;
    auto* count = new PaintedButton(pill, surface_);
    // The object name lets findChild() pick out this pill among the row's other widgets.
    count->setObjectName(QStringLiteral("folderCount"));
    count->setText(folderCountText(group.events.size(), lang_));
    // The pill is a button for its looks only. Letting mouse events through hands a click on it to
    // the surface beneath, which toggles the folder as elsewhere on the header.
    count->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(count);
    row->addWidget(new VerdictChip(AccessVerdict::allowed, context_.l10n, surface_));

    const auto shared = std::make_shared<const AllowedAccessGroup>(group);
    // The hook receives the state the folder has now, open or not, and not the one wanted. No menu
    // callback is set, so a right click on the header does nothing.
    surface_->onClick = [this, shared, open] {
        if (hooks_.toggleFolder) hooks_.toggleFolder(*shared, open);
    };

    // A closed folder creates no widgets for its events, so even a long one costs a single header.
    if (!open) return;
    // Testing i + 1 against the size marks the last line: with 3 events, i = 2 gives 3 == 3 and
    // the closing corner. An empty group never enters the loop.
    for (size_t i = 0; i < group.events.size(); ++i)
        children_.push_back(childRow(group.events.shared(i), i + 1 == group.events.size()));
}

// Builds the line for one event of an open folder. It adds the line to the row's layout itself, so
// the order of calls is the order on screen; the caller keeps the returned pointer so that
// rowForEvent() can find it.
AccessLogRowSurface* AccessLogRow::childRow(const AccessEventList::Shared& event, bool isLast) {
    const bool selected = isSelected(*event);
    auto* child = new AccessLogRowSurface(
        event->id, selected ? QBTheme::withOpacity(QBTheme::accent(), 0.16) : black(0.16), selected, this);
    layout()->addWidget(child);
    auto* row = new QHBoxLayout(child);
    row->setContentsMargins(16, 6, 16, 6);
    row->setSpacing(10);

    auto* time = fullWidth(timeText(event->timestamp), mono(10.5), QBTheme::textMuted(), child);
    time->setFixedWidth(64);
    row->addWidget(time);

    auto* tree = fixedBox(235, child);
    auto* treeRow = new QHBoxLayout(tree);
    // The indent comes out of the fixed 235 pixels, leaving 217 for the guide, the branch, the
    // name and the pid.
    treeRow->setContentsMargins(18, 0, 0, 0);
    treeRow->setSpacing(6);
    auto* guide = new RoundedPanel(0, QBTheme::withOpacity(QBTheme::good(), 0.32), std::nullopt, tree);
    guide->setFixedSize(2, 22);
    treeRow->addWidget(guide);
    treeRow->addWidget(fullWidth(isLast ? QStringLiteral("└─") : QStringLiteral("├─"), mono(10.5), QBTheme::textMuted(), tree));
    auto* name = oneLine(QString::fromStdString(event->actor.processName), Style::font(11.5, QFont::Medium),
                         QBTheme::textSecondary(), tree);
    // Replaces the Ignored policy set by oneLine(), so the name's own width counts again when the
    // tree column is shared out. The branch and the pid are fixed, which leaves the name to be cut
    // when space runs short.
    name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    name->setMinimumWidth(0);
    treeRow->addWidget(name, 1);
    treeRow->addWidget(fullWidth(QStringLiteral("pid %1").arg(event->actor.pid), mono(10), QBTheme::textMuted(), tree));
    row->addWidget(tree);

    auto* doc = new QLabel(child);
    doc->setPixmap(SymbolIcons::pixmap("doc.text.fill", QBTheme::textMuted(), 10, devicePixelRatioF()));
    auto* file = new QHBoxLayout;
    file->setSpacing(5);
    file->addWidget(doc);
    file->addWidget(oneLine(childFileName(event->touchedPath), mono(11.5, QFont::DemiBold), QBTheme::textPrimary(), child), 1);
    row->addLayout(file, 1);
    row->addSpacing(8);
    row->addWidget(fullWidth(QString::fromStdString(L10n::localizedDetectionLayer(event->detectionLayer, lang_)), mono(10), QBTheme::textMuted(), child));

    const Uuid id = event->id;
    child->onClick = [this, id] {
        if (hooks_.select) hooks_.select(id);
    };
    // The capture copies the shared handle although `event` is a reference parameter, so the event
    // stays alive for the callback without the deep copy that buildEventRow() makes.
    child->onContextMenu = [this, event](const QPoint& at) {
        if (hooks_.contextMenu) hooks_.contextMenu(*event, at);
    };
    return child;
}

}  // namespace qb
