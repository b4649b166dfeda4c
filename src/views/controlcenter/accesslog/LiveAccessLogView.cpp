/*
 * Lays out the access log as a header with search, a bar of filter chips and tools, a list whose
 * rows are built in batches, and an inspector for one event. Changes to search, filter, grouping
 * or selection are stored in state_ and followed by refresh(), which sets the labels and rebuilds
 * the list from a model made on the spot. rebuildList() keeps rows that still match, retires the
 * rest and passes the selected event to rebuildInspector(). The build methods must run before the
 * first refresh(), which uses their widgets. Coordinator signals lead to the same refresh(), and a
 * newly focused event is also revealed and scrolled to.
 */
#include "views/controlcenter/accesslog/LiveAccessLogView.h"

#include <QAction>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

#include "coordinator/ProtectionCoordinator.h"
#include "platform/AtomicFile.h"
#include "views/CoordinatorSignals.h"
#include "views/QBTheme.h"
#include "views/SymbolIcons.h"
#include "views/ViewRefresh.h"
#include "views/controlcenter/accesslog/AccessLogRow.h"
#include "views/controlcenter/accesslog/ForensicInspector.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/GlassCard.h"
#include "views/widgets/Hairline.h"
#include "views/widgets/PaintedButton.h"
#include "views/widgets/Style.h"

namespace qb {

namespace {

using Style::makeSearchField;
using Style::mono;

// Rows are built this many at a time, as the list scrolls towards its end.
constexpr size_t rowBatch = 40;

// Opacity runs from 0 to 1 and becomes an 8-bit alpha: 0.13 gives 33, 0.03 gives 8.
QColor white(qreal opacity) { return QColor(255, 255, 255, qRound(255 * opacity)); }

QString text(std::string_view english, std::string_view polish, ResolvedLanguage lang) {
    return QString::fromStdString(L10n::tr(english, polish, lang));
}

// The base the other looks start from: fill, border, radius and padding stay at the defaults of
// PaintedButton::Look unless a caller sets them.
PaintedButton::Look plainLook(std::optional<std::string> symbol, const QFont& font, const QColor& foreground) {
    PaintedButton::Look look;
    look.symbol = std::move(symbol);
    look.iconSize = 11;
    look.font = font;
    look.foreground = foreground;
    look.spacing = 5;
    return look;
}

// Font and padding are the same in both states. The fixed height of the chip strip in
// buildFilterBar() repeats this font and the vertical padding of 5, so a change to either must be
// made in both places.
PaintedButton::Look chipLook(bool selected) {
    PaintedButton::Look look = plainLook(std::nullopt, mono(11.5, QFont::DemiBold),
                                         selected ? QBTheme::textPrimary() : QBTheme::textSecondary());
    look.fill = white(selected ? 0.13 : 0.03);
    if (selected) look.border = QBTheme::glassBorder();
    look.radius = 7;
    look.paddingX = 10;
    look.paddingY = 5;
    return look;
}

// The look shows the state now in force, not the one a click would bring: a folder in the good
// tone while grouping is on, a list in the secondary tone while it is off.
PaintedButton::Look groupingLook(bool grouped) {
    const QColor tone = grouped ? QBTheme::good() : QBTheme::textSecondary();
    PaintedButton::Look look = plainLook(grouped ? "folder.fill" : "list.bullet", mono(11, QFont::DemiBold), tone);
    look.iconSize = 10.5;
    look.fill = grouped ? QBTheme::withOpacity(QBTheme::good(), 0.1) : white(0.1);
    look.radius = 7;
    look.paddingX = 9;
    look.paddingY = 5;
    return look;
}


}  // namespace

LiveAccessLogView::LiveAccessLogView(const ControlCenterContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 24, 24, 24);
    root->setSpacing(16);
    buildHeader(root);
    buildFilterBar(root);
    buildColumns(root);

    // Delayed steps go through this member, so it must be set before applyFocusAndScroll() below
    // uses it. With the view as the timer's context, a step still pending when the view is
    // destroyed is dropped, and its captured this is not used afterwards.
    schedule_ = [this](int milliseconds, std::function<void()> step) {
        QTimer::singleShot(milliseconds, this, std::move(step));
    };
    // Log and language changes share one ViewRefresh that is given refresh() as its work. The
    // focus signal calls its handler directly, because that handler also has to compare the new
    // focus with lastFocusedID_.
    auto* coalesced = new ViewRefresh(*this, [this] { refresh(); });
    for (auto signal : {&CoordinatorSignals::accessLogChanged, &CoordinatorSignals::activeLanguageChanged})
        connect(context_.signals, signal, this, [coalesced] { coalesced->request(); });
    connect(context_.signals, &CoordinatorSignals::focusedEventIDChanged, this, [this] { focusedEventChanged(); });
    refresh();
    // The list comes on screen: a focus still set is applied again.
    lastFocusedID_ = context_.coordinator->focusedEventID.get();
    // lastFocusedID_ is already set here, so a later signal carrying the same id counts as
    // unchanged and does not scroll the list a second time.
    if (lastFocusedID_) applyFocusAndScroll(*lastFocusedID_);
}

LiveAccessLogView::~LiveAccessLogView() = default;

// English has two forms: 1 gives "attempt", while 0 and 2 give "attempts". Polish needs three (1
// próba, 3 próby, 5 prób), so there the whole phrase is chosen by the count, not just an ending.
QString LiveAccessLogView::headerSentence(int count, ResolvedLanguage lang) {
    const std::string digits = std::to_string(count);
    if (lang == ResolvedLanguage::polish)
        return QString::fromStdString(
            digits + " " +
            L10n::polishPlural(count, "nieautoryzowana próba wstrzymana lub zablokowana dzisiaj",
                               "nieautoryzowane próby wstrzymane lub zablokowane dzisiaj",
                               "nieautoryzowanych prób wstrzymanych lub zablokowanych dzisiaj") +
            " · Pełny nadzór nad dostępem do sekretów");
    return QString::fromStdString(digits + " unauthorized attempt" + (count == 1 ? "" : "s") +
                                  " held or stopped today · Every process reaching for a protected secret");
}

// The model refers to the coordinator's log and to state_ instead of owning them, so callers use
// it at once and do not store it. It also takes lang_, which refresh() must have set beforehand.
LiveAccessLogModel LiveAccessLogView::model() const {
    const auto& coordinator = *context_.coordinator;
    return LiveAccessLogModel(coordinator.accessLog.get(), coordinator.focusedEventID.get(), state_, lang_);
}

// Widgets are created here without their texts; refresh() fills those in, so that a language
// change needs no new widgets.
void LiveAccessLogView::buildHeader(QVBoxLayout* root) {
    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    auto* titleBlock = new QVBoxLayout;
    titleBlock->setSpacing(4);
    title_ = Style::label(QString(), Style::font(23, QFont::Bold), QBTheme::textPrimary(), this);
    headerSentence_ = Style::shrinkingLabel(mono(12), QBTheme::textSecondary(), 0.88, this);
    titleBlock->addWidget(title_);
    titleBlock->addWidget(headerSentence_);
    header->addLayout(titleBlock, 1);

    PaintedButton::Look simulate = plainLook("bolt.shield.fill", mono(11.5, QFont::DemiBold), QBTheme::textPrimary());
    simulate.iconSize = 11.5;
    simulate.spacing = 6;
    simulate.fill = QBTheme::withOpacity(QBTheme::accent(), 0.22);
    simulate.border = QBTheme::withOpacity(QBTheme::accent(), 0.5);
    simulate.radius = 9;
    simulate.paddingX = 12;
    simulate.paddingY = 8;
    simulate_ = new PaintedButton(simulate, this);
    connect(simulate_, &QAbstractButton::clicked, this, [this] { context_.coordinator->runLiveProtectionSelfTest(); });
    header->addWidget(simulate_);

    const auto search = makeSearchField(285, this);
    searchField_ = search.edit;
    // textChanged fires for typing and for setText() alike, so the clear button only has to empty
    // the field to reach this handler. The scroll flag is set before refresh() because
    // rebuildList() reads and resets it during that call.
    connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& typed) {
        state_.searchQuery = typed.toStdString();
        scrollToTop_ = true;
        refresh();
    });
    PaintedButton::Look clear = plainLook("xmark.circle.fill", mono(12), QBTheme::textMuted());
    clear.iconSize = 12;
    // The button sits inside the search panel's own row, and refresh() shows it only while there
    // is a query to clear.
    clearSearch_ = new PaintedButton(clear, search.panel);
    connect(clearSearch_, &QAbstractButton::clicked, this, [this] { searchField_->setText(QString()); });
    search.row->addWidget(clearSearch_);
    header->addWidget(search.panel);
    root->addLayout(header);
}

void LiveAccessLogView::buildFilterBar(QVBoxLayout* root) {
    auto* bar = new QHBoxLayout;
    bar->setSpacing(8);

    auto* chipScroll = Style::scrollArea(this);
    chipScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chipScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* chipStrip = new QWidget;
    chipStrip->setAutoFillBackground(false);
    auto* chips = new QHBoxLayout(chipStrip);
    chips->setContentsMargins(0, 0, 0, 0);
    chips->setSpacing(6);
    // chips_ is indexed by the enum's numeric value, here and in refresh(). The kinds must
    // therefore stay numbered from zero without gaps, and chips_ must have a slot for each.
    for (LogFilterKind kind : allCases<LogFilterKind>()) {
        auto* chip = new PaintedButton(chipLook(false), chipStrip);
        connect(chip, &QAbstractButton::clicked, this, [this, kind] {
            state_.filter = kind;
            scrollToTop_ = true;
            refresh();
        });
        chips_[size_t(kind)] = chip;
        chips->addWidget(chip);
    }
    chips->addStretch();
    chipScroll->setWidget(chipStrip);
    chipStrip->setAutoFillBackground(false);  // setWidget turns it on
    // The chips' own height: one line of their font and their padding; the strip never wraps.
    chipScroll->setFixedHeight(int(std::ceil(QFontMetricsF(mono(11.5, QFont::DemiBold)).height() + 2 * 5)) + 1);
    bar->addWidget(chipScroll, 1);

    auto* toolbar = new QHBoxLayout;
    toolbar->setSpacing(6);
    // The initial look matches the default of groupAllowedFolders; refresh() replaces it with the
    // look for the actual state.
    groupingToggle_ = new PaintedButton(groupingLook(true), this);
    connect(groupingToggle_, &QAbstractButton::clicked, this, [this] { toggleGrouping(); });
    collapseAll_ = new PaintedButton(plainLook(std::nullopt, mono(11), QBTheme::accent()), this);
    connect(collapseAll_, &QAbstractButton::clicked, this, [this] { collapseAll(); });
    export_ = new PaintedButton(plainLook("square.and.arrow.up", mono(11), QBTheme::textSecondary()), this);
    connect(export_, &QAbstractButton::clicked, this, [this] { exportJSON(); });
    clear_ = new PaintedButton(plainLook("trash", mono(11), QBTheme::textSecondary()), this);
    connect(clear_, &QAbstractButton::clicked, this, [this] { clearLog(); });
    const auto separator = [this] {
        return Style::label(QStringLiteral("·"), mono(11), QBTheme::textMuted(), this);
    };
    toolbar->addWidget(groupingToggle_);
    toolbar->addWidget(collapseAll_);
    toolbar->addWidget(separator());
    toolbar->addWidget(export_);
    toolbar->addWidget(separator());
    toolbar->addWidget(clear_);
    bar->addLayout(toolbar);
    root->addLayout(bar);
}

void LiveAccessLogView::buildColumns(QVBoxLayout* root) {
    auto* columns = new QHBoxLayout;
    columns->setSpacing(14);

    auto* listColumn = new QWidget;
    auto* listStack = new QVBoxLayout(listColumn);
    listStack->setContentsMargins(0, 0, 0, 0);
    listScroll_ = Style::scrollArea(listColumn);
    listContent_ = new QWidget;
    listContent_->setAutoFillBackground(false);
    listLayout_ = new QVBoxLayout(listContent_);
    listLayout_->setContentsMargins(0, 6, 0, 6);
    listLayout_->setSpacing(0);
    // This stretch stays the last layout item for good. It pushes a short list to the top,
    // rebuildList() stops emptying the layout when only it is left, and rows are inserted at
    // count() - 1, just before it.
    listLayout_->addStretch();
    listScroll_->setWidget(listContent_);
    listContent_->setAutoFillBackground(false);  // setWidget turns it on
    // The bar's maximum is the content height less the viewport height, so the test already holds
    // one viewport before the end. With 2000 px of content and a 500 px viewport the maximum is
    // 1500, and the next batch is built from position 1000 on.
    const auto more = [this] {
        const QScrollBar* bar = listScroll_->verticalScrollBar();
        if (rows_.size() < items_.size() && bar->value() + listScroll_->viewport()->height() >= bar->maximum())
            buildMoreRows();
    };
    connect(listScroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, more);
    // The range is watched as well as the value: if a batch does not fill the viewport, or the
    // window grows, there may be no scrolling to set off the next batch. A batch that lengthens
    // the content changes the range and so repeats the test, until enough rows exist or none are
    // left.
    connect(listScroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, more);
    listStack->addWidget(listScroll_);

    // The placeholder shares the column with the list; rebuildList() shows exactly one of the two,
    // depending on whether there are items.
    placeholder_ = new QWidget(listColumn);
    auto* empty = new QVBoxLayout(placeholder_);
    empty->setContentsMargins(32, 32, 32, 32);
    empty->setSpacing(12);
    empty->addStretch();
    auto* shield = new QLabel(placeholder_);
    shield->setPixmap(SymbolIcons::pixmap("shield.lefthalf.filled.badge.checkmark",
                                          QBTheme::withOpacity(QBTheme::accent(), 0.8), 36, devicePixelRatioF()));
    empty->addWidget(shield, 0, Qt::AlignHCenter);
    placeholderTitle_ = Style::label(QString(), Style::font(15, QFont::Bold),
                                                  QBTheme::textPrimary(), placeholder_);
    empty->addWidget(placeholderTitle_, 0, Qt::AlignHCenter);
    placeholderText_ = Style::label(QString(), mono(12), QBTheme::textSecondary(), placeholder_);
    placeholderText_->setAlignment(Qt::AlignHCenter);
    empty->addWidget(placeholderText_, 0, Qt::AlignHCenter);
    PaintedButton::Look prominent = plainLook("bolt.shield.fill", mono(12, QFont::DemiBold), Qt::white);
    prominent.iconSize = 12;
    prominent.fill = QBTheme::fillUnderWhiteText(QBTheme::accent());
    prominent.radius = 6;
    prominent.paddingX = 12;
    prominent.paddingY = 6;
    runSimulation_ = new PaintedButton(prominent, placeholder_);
    connect(runSimulation_, &QAbstractButton::clicked, this,
            [this] { context_.coordinator->runLiveProtectionSelfTest(); });
    empty->addSpacing(4);
    empty->addWidget(runSimulation_, 0, Qt::AlignHCenter);
    empty->addStretch();
    listStack->addWidget(placeholder_);

    listCard_ = qbGlassCard(listColumn, 14, QBTheme::glassBorder());
    columns->addWidget(listCard_, 1);

    inspectorScroll_ = Style::scrollArea(nullptr);
    inspectorScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    inspectorCard_ = qbGlassCard(inspectorScroll_, 14, QBTheme::glassBorder());
    inspectorCard_->setFixedWidth(inspectorWidth);
    columns->addWidget(inspectorCard_);
    root->addLayout(columns, 1);
}

// Sets every text again, since the language may have changed, and rebuilds the list last. lang_ is
// stored first because model(), rowFor() and rebuildInspector() read it further down the same
// call.
void LiveAccessLogView::refresh() {
    lang_ = context_.l10n->activeLanguage.get();
    const auto& coordinator = *context_.coordinator;
    const ResolvedLanguage lang = lang_;

    title_->setText(text("Access log", "Dziennik dostępu", lang));
    headerSentence_->setText(headerSentence(coordinator.threatsBlockedTodayCount(), lang));
    simulate_->setText(text("Simulate Attack", "Symuluj atak", lang));
    searchField_->setPlaceholderText(text("Search process, vault, PID, path…", "Szukaj procesu, sejfu, PID, ścieżki…", lang));
    clearSearch_->setVisible(!state_.searchQuery.empty());
    for (LogFilterKind kind : allCases<LogFilterKind>()) {
        auto* chip = chips_[size_t(kind)];
        chip->setLook(chipLook(kind == state_.filter));
        chip->setText(QString::fromStdString(localizedTitle(kind, lang)));
    }
    groupingToggle_->setLook(groupingLook(state_.groupAllowedFolders));
    groupingToggle_->setText(state_.groupAllowedFolders ? text("Grouped Folders", "Grupowanie", lang)
                                                        : text("Flat List", "Płaska lista", lang));
    groupingToggle_->setToolTip(
        text("Group repetitive allowed application accesses into collapsible folder rows",
             "Grupuj powtarzające się dozwolone odczyty aplikacji w zwijane wiersze folderów", lang));
    collapseAll_->setText(text("Collapse All", "Zwiń", lang));
    // With grouping off or no folder open there is nothing to collapse, so the button is hidden.
    collapseAll_->setVisible(state_.groupAllowedFolders && !state_.expandedFolderIDs.empty());
    // Export and Clear depend on the whole log, not on the filtered list: neither action passes
    // the filter or the search on, so both stay usable when the filter matches nothing.
    const bool logEmpty = coordinator.accessLog.get().empty();
    export_->setText(text("Export JSON", "Eksport JSON", lang));
    export_->setEnabled(!logEmpty);
    clear_->setText(text("Clear", "Wyczyść", lang));
    clear_->setEnabled(!logEmpty);
    placeholderTitle_->setText(
        text("Live Guard Active — No Matching Events Yet", "Ochrona na żywo aktywna — brak pasujących zdarzeń", lang));
    placeholderText_->setText(text(
        "Monitoring Firefox, Chrome, 1Password, Proton Pass, GNOME Keyring & KWallet,\nand ~/.ssh, ~/.aws, ~/.s3cfg, "
        "~/.azure, ~/.kube, ~/.gnupg, registry tokens in real time.",
        "Monitorowanie Firefox, Chrome, 1Password, Proton Pass, bazy kluczy GNOME i KWallet\noraz ~/.ssh, ~/.aws, "
        "~/.s3cfg, ~/.azure, ~/.kube, ~/.gnupg i tokenów w czasie rzeczywistym.",
        lang));
    runSimulation_->setText(text("Run Benign Attack Simulation", "Uruchom bezpieczną symulację ataku", lang));

    rebuildList();
}

// A row or inspector may be the sender of the click that rebuilt the list: it goes at the next turn.
void LiveAccessLogView::retire(QWidget* widget) {
    // Null is accepted because takeWidget() returns null while the inspector's scroll area is
    // empty.
    if (!widget) return;
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

// Sets the present rows aside in reusable_ by item id, derives the items anew, and lets rowFor()
// take back the rows that still fit. Whatever is left over is retired once the list is as long as
// it has to be.
void LiveAccessLogView::rebuildList() {
    // A new search, chip or grouping starts at the top; other redraws (a click, a new or rewritten
    // entry, the language) keep the list where it is.
    const bool keepPlace = !std::exchange(scrollToTop_, false);
    // Position and row count are read before anything is taken apart, since the steps below empty
    // rows_ and move the bar to zero.
    const int place = listScroll_->verticalScrollBar()->value();
    const size_t built = rows_.size();
    for (QWidget* widget : rows_) {
        auto* row = static_cast<AccessLogRow*>(widget);
        reusable_.emplace(row->item().id(), row);
    }
    rows_.clear();
    // The rows and dividers kept go back into the layout in their new order below.
    while (listLayout_->count() > 1) delete listLayout_->takeAt(0);
    // Deleting a layout item does not delete its widget, so the dividers made so far are still
    // there and are handed out again from the first.
    dividersShown_ = 0;
    const LiveAccessLogModel current = model();
    // The filter runs once, and both the rows and the selection come from this one result, so they
    // cannot disagree about which events are shown.
    const AccessEventList filtered = current.filteredEvents();
    items_ = current.displayItems(filtered);
    const auto selected = current.selectedEvent(filtered);
    // This is the event the model settled on, which may be a fallback and not
    // state_.selectedEventID. It must be set before buildMoreRows(), because rowFor() compares and
    // highlights rows by it.
    rowSelectedID_ = selected ? std::optional<Uuid>(selected->id) : std::nullopt;
    const bool empty = items_.empty();
    listScroll_->setVisible(!empty);
    placeholder_->setVisible(empty);
    // When the place is to be kept, this is only temporary: the saved position is put back at the
    // end.
    listScroll_->verticalScrollBar()->setValue(0);
    buildMoreRows();
    // Restores as many rows as were built before, otherwise the old position could lie beyond the
    // content. With 80 rows built and 200 items, a second batch follows; if only 50 items remain,
    // the loop stops at 50.
    if (keepPlace)
        while (rows_.size() < std::min(built, items_.size())) buildMoreRows();
    // Must come after the batches above, which may still claim these rows. Rows that scrolling
    // adds later find reusable_ empty and are made new.
    for (const auto& [id, row] : reusable_) retire(row);
    reusable_.clear();
    // Dividers beyond those in use are surplus from a longer list; the resize then drops their
    // pointers, so that nextDivider() cannot hand out a retired one.
    for (size_t i = dividersShown_; i < dividers_.size(); ++i) retire(dividers_[i]);
    dividers_.resize(dividersShown_);
    // Comes before the early return below, so the inspector follows the selection whether or not
    // the place is kept.
    rebuildInspector(selected);
    if (!keepPlace) return;
    // A scroll bar clamps its value to its range, and the range follows the content's height.
    // Layout would normally run later in the event loop, so it is forced here and the content is
    // enlarged to match; otherwise the saved position could be cut short.
    listLayout_->activate();
    listContent_->resize(listContent_->width(), std::max(listContent_->height(), listLayout_->sizeHint().height()));
    listScroll_->verticalScrollBar()->setValue(place);
}

// Returns the row for an item, reusing the earlier one if it would look the same. A kept row
// leaves reusable_ either way, so one that no longer fits is retired here and not a second time by
// rebuildList().
AccessLogRow* LiveAccessLogView::rowFor(size_t index) {
    const AccessLogDisplayItem& item = items_[index];
    const bool open = item.isAllowedFolder() && state_.expandedFolderIDs.contains(item.group().id);
    if (const auto kept = reusable_.find(item.id()); kept != reusable_.end()) {
        AccessLogRow* row = kept->second;
        reusable_.erase(kept);
        if (row->showsSameAs(item, open, rowSelectedID_, lang_)) return row;
        retire(row);
    }
    // The hooks fix the selection and the open state as of now. A row is therefore replaced when
    // either changes for it, and toggleFolder() is told the state the row was built with.
    AccessLogRow::Hooks hooks{
        .selectedEventID = rowSelectedID_,
        .folderOpen = open,
        .select = [this](const Uuid& id) { selectRow(id); },
        .toggleFolder = [this](const AllowedAccessGroup& group, bool wasOpen) { toggleFolder(group, wasOpen); },
        .contextMenu = [this](const AccessEvent& event, const QPoint& at) { showContextMenu(event, at); },
    };
    return new AccessLogRow(context_, item, lang_, std::move(hooks), listContent_);
}

// Takes the next divider from the pool and makes one only when all are in use: with 3 in the pool
// and 3 shown, a fourth is added. dividersShown_ never exceeds the pool's size.
QWidget* LiveAccessLogView::nextDivider() {
    if (dividersShown_ == dividers_.size()) dividers_.push_back(new Hairline(listContent_));
    return dividers_[dividersShown_++];
}

// Continues where rows_ ends: 100 items are built as 40, 40 and 20 rows, and a further call does
// nothing. The invariant is that rows_[i] shows items_[i].
void LiveAccessLogView::buildMoreRows() {
    const size_t end = std::min(items_.size(), rows_.size() + rowBatch);
    for (size_t i = rows_.size(); i < end; ++i) {
        AccessLogRow* row = rowFor(i);
        listLayout_->insertWidget(listLayout_->count() - 1, row);
        rows_.push_back(row);
        // The test is against all items, not the batch. The last row of a batch thus already has
        // its divider when more are to come, and only the very last item goes without.
        if (i + 1 < items_.size()) listLayout_->insertWidget(listLayout_->count() - 1, nextDivider());
    }
}

// Null while the scroll area holds no inspector, which is the case whenever no event is selected;
// callers must check.
ForensicInspector* LiveAccessLogView::inspector() const {
    return dynamic_cast<ForensicInspector*>(inspectorScroll_->widget());
}

void LiveAccessLogView::rebuildInspector(AccessEventList::Shared selected) {
    // The same event (events are immutable) in the same language shows the same inspector.
    if (auto* shown = inspector(); shown && selected && shown->event() == selected && shown->language() == lang_) {
        inspectorCard_->show();
        return;
    }
    // The old inspector is taken out first because setWidget() would delete it on the spot, even
    // when the click being handled came from it.
    retire(inspectorScroll_->takeWidget());
    if (!selected) {
        inspectorCard_->hide();
        return;
    }
    ForensicInspector::Hooks hooks{
        .copiedFeedbackLabel = state_.copiedFeedbackLabel,
        .copy = [this](const QString& text, const QString& feedback) { copyToPasteboard(text, feedback); },
    };
    auto* inspector = new ForensicInspector(context_, std::move(selected), lang_, std::move(hooks));
    inspectorScroll_->setWidget(inspector);
    inspector->setAutoFillBackground(false);  // setWidget turns it on
    inspectorCard_->show();
}

// The choice is stored before the focus is cleared. The model prefers a chosen event to a focused
// one, so the refresh that the focus signal may cause still shows this event.
void LiveAccessLogView::selectRow(const Uuid& id) {
    setSelectedEventID(id);
    context_.coordinator->focusedEventID.set(std::nullopt);
}

// wasOpen is the state the row showed when it was clicked, and the set is changed to its opposite.
// The folder's first event becomes the selection, so a group must hold at least one event.
void LiveAccessLogView::toggleFolder(const AllowedAccessGroup& group, bool wasOpen) {
    if (wasOpen)
        state_.expandedFolderIDs.erase(group.id);
    else
        state_.expandedFolderIDs.insert(group.id);
    state_.selectedEventID = group.events.front().id;
    refresh();
    context_.coordinator->focusedEventID.set(std::nullopt);
}

// Scrolls only for a different, non-null focus. When selectRow() clears the focus, this merely
// refreshes and the list stays where the user clicked.
void LiveAccessLogView::focusedEventChanged() {
    const auto focused = context_.coordinator->focusedEventID.get();
    const bool changed = focused != lastFocusedID_;
    lastFocusedID_ = focused;
    refresh();
    if (changed && focused) applyFocusAndScroll(*focused);
}

// Makes sure the event has a visible row before scrolling to it: loosens the filter if it hides
// the event, opens its folder, selects it and rebuilds. An id that is not in the log returns early
// and leaves filter, search and selection untouched.
void LiveAccessLogView::applyFocusAndScroll(const Uuid& id) {
    const auto& log = context_.coordinator->accessLog.get();
    if (!std::any_of(log.begin(), log.end(), [&](const AccessEvent& e) { return e.id == id; })) return;
    const auto shown = [&](const AccessEventList& events) {
        return std::any_of(events.begin(), events.end(), [&](const AccessEvent& e) { return e.id == id; });
    };
    // Filter and search are dropped only when they hide the event; if it already passes, the
    // user's settings stay.
    if (!shown(model().filteredEvents())) {
        state_.filter = LogFilterKind::all;
        state_.searchQuery.clear();
        // Without the blocker, emptying the field would run the search handler, which refreshes
        // too early and asks for a jump to the top. The query in state_ is already cleared by
        // hand, and one refresh() below covers all the changes.
        const QSignalBlocker quiet(searchField_);
        searchField_->setText(QString());
    }
    if (state_.groupAllowedFolders) {
        // The folders of the rows as shown: a folder id carries its oldest event, so one made from
        // the whole log need not be among the rows.
        for (const auto& item : AccessLogGrouping::group(model().filteredEvents())) {
            // A row inside a closed folder does not exist in the list, so the folder is opened
            // before the refresh. The first folder holding the event is enough.
            if (item.isAllowedFolder() && shown(item.group().events)) {
                state_.expandedFolderIDs.insert(item.group().id);
                break;
            }
        }
    }
    state_.selectedEventID = id;
    refresh();
    // The delay lets the event loop lay out the new rows first. The id is captured by value
    // because the caller's reference may be gone by then.
    schedule_(50, [this, id] { scrollToEvent(id); });
}

// Looks for the event row by row, building further batches as it goes, so an event far down can be
// reached without scrolling there first. If the event has left the list in the meantime, nothing
// moves.
void LiveAccessLogView::scrollToEvent(const Uuid& id) {
    for (size_t i = 0; i < items_.size(); ++i) {
        while (rows_.size() <= i && rows_.size() < items_.size()) buildMoreRows();
        // The loop above has built rows up to index i, so this access is within range.
        auto* row = dynamic_cast<AccessLogRow*>(rows_[i]);
        AccessLogRowSurface* target = row ? row->rowForEvent(id) : nullptr;
        if (!target) continue;
        // Both layouts are brought up to date before positions are read, the list's for the row's
        // place and the row's own for the place of the event within it.
        listLayout_->activate();
        row->layout()->activate();
        const int centre = target->mapTo(listContent_, QPoint(0, target->height() / 2)).y();
        QScrollBar* bar = listScroll_->verticalScrollBar();
        // Puts the event in the middle of the viewport as far as the range allows: a centre at
        // 1200 in a 600 px viewport gives 900, while one at 100 gives -200 and is clamped to the
        // top.
        bar->setValue(std::clamp(centre - listScroll_->viewport()->height() / 2, bar->minimum(), bar->maximum()));
        return;
    }
}

// The feedback goes straight to the inspector on screen, without a refresh. It is kept in state_
// too, so that an inspector built while it is showing starts with it.
void LiveAccessLogView::copyToPasteboard(const QString& text, const QString& feedback) {
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    const std::string label = feedback.toStdString();
    state_.copiedFeedbackLabel = label;
    if (auto* shown = inspector()) shown->setCopiedFeedbackLabel(state_.copiedFeedbackLabel);
    // The label is compared because another copy may have replaced it. If "Copied Path" follows
    // "Copied Report" after 1000 ms, the first timer finds a different label at 1600 ms and leaves
    // it; the second removes it at 2600 ms.
    schedule_(1600, [this, label] {
        if (state_.copiedFeedbackLabel != label) return;
        state_.copiedFeedbackLabel.reset();
        if (auto* shown = inspector()) shown->setCopiedFeedbackLabel(std::nullopt);
    });
}

// Builds the menu without showing it. Every entry takes its text from the masked copy, so a new
// entry must read event and not logged.
std::unique_ptr<QMenu> LiveAccessLogView::eventContextMenu(const AccessEvent& logged) {
    const ResolvedLanguage lang = context_.l10n->activeLanguage.get();
    // Shown and copied with the secrets of its command line masked.
    const AccessEvent event = ForensicInspector::maskedForDisplay(logged);
    auto menu = std::make_unique<QMenu>(this);
    const auto item = [&](const char* symbol, std::string_view english, std::string_view polish, const std::string& copied,
                          std::string_view englishFeedback, std::string_view polishFeedback) {
        // In the menu's own text colour: readable on whichever palette the menu is drawn in.
        QAction* action = menu->addAction(SymbolIcons::icon(symbol, menu->palette().color(QPalette::Text), 14),
                                          Style::mnemonicFree(text(english, polish, lang)));
        action->setIconVisibleInMenu(true);  // also where the desktop's theme hides menu icons
        // Text and feedback are captured by value, since the action fires after this function and
        // its locals are gone.
        connect(action, &QAction::triggered, this,
                [this, copied = QString::fromStdString(copied), feedback = text(englishFeedback, polishFeedback, lang)] {
                    copyToPasteboard(copied, feedback);
                });
    };
    item("doc.on.doc", "Copy Forensic Summary", "Kopiuj raport analizy", event.formattedForensicReport(lang),
         "Copied Report", "Skopiowano raport");
    item("folder", "Copy Touched Path", "Kopiuj ścieżkę zasobu", event.touchedPath, "Copied Path",
         "Skopiowano ścieżkę");
    // An event without arguments gets no entry for its command line.
    if (!event.actor.arguments.empty())
        item("terminal", "Copy Command Line", "Kopiuj wiersz poleceń", event.actor.commandLineDisplay(),
             "Copied Command", "Skopiowano polecenie");
    // The JSON is optional; if none could be made, both the separator and the entry are left out.
    if (const auto json = event.singleEventJSONString()) {
        menu->addSeparator();
        item("curlybraces", "Copy Raw Event JSON", "Kopiuj surowe JSON zdarzenia", *json, "Copied JSON",
             "Skopiowano JSON");
    }
    return menu;
}

void LiveAccessLogView::showContextMenu(const AccessEvent& event, const QPoint& globalPos) {
    // Not exec: a nested loop could delete the row that asked while the menu is open.
    QMenu* menu = eventContextMenu(event).release();
    // After release() no smart pointer owns the menu any more, so it deletes itself on closing;
    // otherwise each one opened would stay a child of the view for as long as the view lives.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPos);
}

void LiveAccessLogView::setExpandedFolderIDs(std::set<std::string> ids) {
    state_.expandedFolderIDs = std::move(ids);
    refresh();
}

// Passing no id is allowed: the model then falls back to the focused event and its further rules.
void LiveAccessLogView::setSelectedEventID(std::optional<Uuid> id) {
    state_.selectedEventID = id;
    refresh();
}

// Turning grouping off also forgets the open folders, so that turning it on again starts with all
// of them closed.
void LiveAccessLogView::toggleGrouping() {
    state_.groupAllowedFolders = !state_.groupAllowedFolders;
    if (!state_.groupAllowedFolders) state_.expandedFolderIDs.clear();
    scrollToTop_ = true;
    refresh();
}

// Only the folders close; the selected event stays selected, and the inspector keeps showing it as
// long as it passes the filter.
void LiveAccessLogView::collapseAll() {
    state_.expandedFolderIDs.clear();
    scrollToTop_ = true;
    refresh();
}

// The ids of open folders refer to events that were in the log, so they are dropped along with it.
void LiveAccessLogView::clearLog() {
    context_.coordinator->clearAccessLog();
    state_.expandedFolderIDs.clear();
    scrollToTop_ = true;
    refresh();
}

// Writes what the coordinator exports, regardless of the filter and search in force here.
void LiveAccessLogView::exportJSON() {
    // Taken before the dialog opens: events logged while it is open are not in the file.
    const auto bytes = context_.coordinator->exportAccessLogJSON();
    // Without data the method ends before the dialog, so the user is not asked for a file that
    // could not be written.
    if (!bytes) return;
    const QString path = QFileDialog::getSaveFileName(this, QString(), QString::fromLatin1(defaultExportFileName),
                                                      QStringLiteral("JSON (*.json)"));
    // An empty path means the dialog was cancelled.
    if (path.isEmpty()) return;
    // Replaced whole or not at all; a failure is not reported.
    (void)AtomicFile::write(path.toStdString(), *bytes, 0644);
}

}  // namespace qb
