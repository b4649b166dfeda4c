/*
 * Builds the popover's content as a column of parts: header, update banner, held-process card,
 * tiles, recent log, separator and footer. Coordinator signals ask ViewRefresh for a rebuild,
 * which works out a text key for each part; place replaces a part only when its key has changed,
 * and the log rows are refilled in place. Clicks go to the coordinator or to the two callbacks and
 * don't alter the view themselves; what they change comes back as a signal. So a value shown by a
 * part has to be in that part's key, or be written after place, as the log's text is.
 */
#include "views/tray/TrayPopoverView.h"

#include <QAction>
#include <QDateTime>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "coordinator/ControlCenterTab.h"
#include "coordinator/ProtectionCoordinator.h"
#include "models/AccessLogGrouping.h"
#include "models/Localization.h"
#include "models/StoredTextTranslation.h"
#include "services/AutoUpdateStatus.h"
#include "views/CoordinatorSignals.h"
#include "views/QBTheme.h"
#include "views/SymbolIcons.h"
#include "views/ViewRefresh.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/GlassCard.h"
#include "views/widgets/Hairline.h"
#include "views/widgets/PaintedButton.h"
#include "views/widgets/PulsingStatusDot.h"
#include "views/widgets/RoundedPanel.h"
#include "views/widgets/Style.h"
#include "views/widgets/VerdictChip.h"
#include "views/ViewTexts.h"

namespace qb {

namespace {

QFont systemFont(qreal size, QFont::Weight weight = QFont::Normal) { return Style::font(size, weight); }
using Style::label;
using Style::localized;
using Style::mono;

QString q(const std::string& text) { return QString::fromStdString(text); }
using Style::mnemonicFree;

// Opacity runs from 0 to 1: 0.08 gives an alpha of qRound(20.4) = 20.
QColor white(qreal opacity) { return QColor(255, 255, 255, qRound(255 * opacity)); }

// A one-line label that cuts its text instead of widening the panel.
ElidedLabel* cutLabel(const QString& text, const QFont& font, const QColor& color, Qt::TextElideMode mode,
                      QWidget* parent) {
    // The small minimum width lets a layout squeeze the label to 10 pixels. With its full text as
    // the minimum, a long name would push its neighbours out of the fixed-width panel.
    auto* label = new ElidedLabel(text, font, color, mode, parent);
    label->setMinimumWidth(10);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    return label;
}

// The four numbers at the end are corner radius, horizontal padding, vertical padding and the gap
// between symbol and text. Without a fill the button has no background, as with "Inspect →".
PaintedButton::Look filledLook(std::optional<std::string> symbol, const QFont& f, QColor foreground,
                               std::optional<QColor> fill, qreal radius, qreal padX, qreal padY, qreal spacing) {
    PaintedButton::Look look;
    look.symbol = std::move(symbol);
    // The symbol follows the text size. A font set in pixels reports a point size of -1, and 11 is
    // used then.
    look.iconSize = f.pointSizeF() > 0 ? f.pointSizeF() : 11;
    look.font = f;
    look.foreground = foreground;
    look.fill = fill;
    look.radius = radius;
    look.paddingX = padX;
    look.paddingY = padY;
    look.spacing = spacing;
    return look;
}

PaintedButton* button(PaintedButton::Look look, const QString& text, QWidget* parent) {
    auto* b = new PaintedButton(std::move(look), parent);
    b->setText(text);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Shows local time without a date, so an entry from yesterday looks like one from today. The
// seconds are turned into whole milliseconds; a fraction beyond that is dropped.
QString timeOfDay(Date date) {
    return QDateTime::fromMSecsSinceEpoch(qint64(date.unixSeconds() * 1000)).toLocalTime().toString(
        QStringLiteral("HH:mm:ss"));
}

// Installs the layout on the parent, which must not have one yet. Margins start at 0; the update
// banner sets its own afterwards.
QHBoxLayout* row(QWidget* parent, int spacing) {
    auto* layout = new QHBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

}  // namespace

// StatTile

StatTile::StatTile(QString value, QString caption, QColor tint, QWidget* parent)
    : QAbstractButton(parent), value_(std::move(value)), caption_(std::move(caption)), tint_(std::move(tint)) {
    // The texts are painted, not held in labels, so a screen reader learns them from this name,
    // for example "3 Vaults Guarded".
    setAccessibleName(value_ + QLatin1Char(' ') + caption_);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize StatTile::sizeHint() const {
    const QFontMetrics valueMetrics(mono(16, QFont::Bold));
    const QFontMetrics captionMetrics(systemFont(10.5, QFont::Medium));
    const int w = std::max(valueMetrics.horizontalAdvance(value_), captionMetrics.horizontalAdvance(caption_));
    return {w + 22, valueMetrics.height() + 3 + captionMetrics.height() + 16};
}

// The caption keeps its ideal width: the tile never gets narrower than its texts.
QSize StatTile::minimumSizeHint() const { return sizeHint(); }

// Draws the card first and the texts over it. The caption starts below the value at 8 + value
// height + 3, the same sum that sizeHint reserves.
void StatTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    GlassCardBackground::paint(painter, GlassCardModifier{.cornerRadius = 9, .borderTint = QBTheme::glassBorder()},
                               size(), devicePixelRatioF());
    const QFont valueFont = mono(16, QFont::Bold);
    const QFont captionFont = systemFont(10.5, QFont::Medium);
    const QFontMetrics valueMetrics(valueFont);
    painter.setFont(valueFont);
    painter.setPen(tint_);
    painter.drawText(QRect(11, 8, width() - 22, valueMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, value_);
    painter.setFont(captionFont);
    painter.setPen(QBTheme::textSecondary());
    painter.drawText(QRect(11, 8 + valueMetrics.height() + 3, width() - 22, QFontMetrics(captionFont).height()),
                     Qt::AlignLeft | Qt::AlignVCenter, caption_);
}

// TrayLogRow

TrayLogRow::TrayLogRow(std::shared_ptr<LocalizationManager> l10n, QWidget* parent) : QAbstractButton(parent) {
    // Makes the widgets for both kinds of row, a single event and a group. fill decides which of
    // them are visible, so a row can change its kind without being rebuilt.
    setCursor(Qt::PointingHandCursor);
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(11, 7, 11, 7);
    line->setSpacing(8);
    // Never cut, and a new time of the same width asks for no new layout.
    time_ = new ElidedLabel(mono(10), QBTheme::textMuted(), Qt::ElideRight, this);
    time_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    line->addWidget(time_);
    folder_ = new QLabel(this);
    folder_->setPixmap(SymbolIcons::pixmap("folder.fill", QBTheme::good(), 10.5, devicePixelRatioF()));
    line->addWidget(folder_);
    name_ = cutLabel(QString(), systemFont(11.5, QFont::DemiBold), QBTheme::textPrimary(), Qt::ElideRight, this);
    line->addWidget(name_);
    vault_ = cutLabel(QString(), mono(10.5), QBTheme::textSecondary(), Qt::ElideRight, this);
    line->addWidget(vault_);
    count_ = new PaintedButton(
        filledLook(std::nullopt, mono(10, QFont::Bold), QBTheme::textSecondary(), white(0.08), 1000, 5, 1, 0), this);
    // The counter is a button by class but just a badge here. Without this attribute it would
    // swallow clicks meant for the row.
    count_->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(count_);
    line->addStretch(1);
    line->addSpacing(6);
    chip_ = new VerdictChip(AccessVerdict::allowed, std::move(l10n), this);
    line->addWidget(chip_);
}

// Writes one log entry into an existing row. A single event shows its time, process, vault and
// verdict; a group shows the folder, its process name, the latest time and the number of events,
// such as "12×".
void TrayLogRow::fill(const AccessLogDisplayItem& item, ResolvedLanguage lang) {
    const bool single = item.isSingle();
    const AccessEvent& shown = item.representativeEvent();
    setObjectName(q(item.id()));
    // Kept for the click. For a group it is the representative event, so a click on the group
    // leads to that one event in the log.
    eventID_ = shown.id;
    // Visibility is set on each fill, in both directions, because the row may have held the other
    // kind before.
    folder_->setVisible(!single);
    vault_->setVisible(single);
    count_->setVisible(!single);
    if (single) {
        time_->setText(timeOfDay(shown.timestamp));
        name_->setText(q(shown.actor.effectiveDisplayName()));
        vault_->setText(q(L10n::localizedVaultName(shown.vaultID, shown.vaultName, lang)));
        chip_->setVerdict(shown.verdict);
        return;
    }
    const AllowedAccessGroup& group = item.group();
    time_->setText(timeOfDay(group.latestTimestamp));
    name_->setText(q(group.primaryProcessName));
    count_->setText(QString::asprintf("%lld", static_cast<long long>(group.events.size())) + QStringLiteral("×"));
    // The chip may still carry the verdict of a single event shown here earlier, so it is set
    // again, although a group of allowed accesses has just this one verdict.
    chip_->setVerdict(AccessVerdict::allowed);
}

QSize TrayLogRow::sizeHint() const { return layout() ? layout()->sizeHint() : QSize(100, 30); }

// TrayPopoverView

TrayPopoverView::TrayPopoverView(ControlCenterContext context, std::function<void(ControlCenterTab)> onOpenControlCenter,
                                 std::function<void()> onQuit, QWidget* parent)
    : QWidget(parent),
      context_(std::move(context)),
      onOpenControlCenter_(std::move(onOpenControlCenter)),
      onQuit_(std::move(onQuit)) {
    setFixedWidth(width);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // The view takes its height from its content. The popover's own column has the same
    // constraint, so the window follows when a banner or a held card comes or goes.
    layout_->setSizeConstraint(QLayout::SetFixedSize);
    refresh_ = new ViewRefresh(*this, [this] { rebuild(); });
    auto* signals = context_.signals;
    // Lists a signal for the values that rebuild reads: mode, held events, log and its limit,
    // vaults, canary, autostart, update status and language. A new value on display needs its
    // signal here too.
    for (auto signal : {&CoordinatorSignals::globalModeChanged, &CoordinatorSignals::pendingHeldEventsChanged,
                        &CoordinatorSignals::accessLogChanged, &CoordinatorSignals::maxAccessLogEventsChanged,
                        &CoordinatorSignals::vaultsChanged, &CoordinatorSignals::isCanaryDeployedChanged,
                        &CoordinatorSignals::launchAtLoginEnabledChanged, &CoordinatorSignals::autoUpdateStatusChanged,
                        &CoordinatorSignals::activeLanguageChanged})
        connect(signals, signal, this, [this] { refresh_->request(); });
    // Built directly the first time, so the view has content and a size as soon as it exists. No
    // click can be in progress yet.
    rebuild();
}

TrayPopoverView::~TrayPopoverView() = default;

// Held processes override the mode, as they do in statusHeadline, so colour and text of the header
// agree. The disabled mode falls through to the muted colour.
QColor TrayPopoverView::statusTint(VaultProtectionMode mode, size_t heldCount) {
    if (heldCount > 0) return QBTheme::warning();
    switch (mode) {
        case VaultProtectionMode::armedHold:
        case VaultProtectionMode::strictStop: return QBTheme::good();
        case VaultProtectionMode::watchOnly: return QBTheme::accent();
        case VaultProtectionMode::disabled: break;
    }
    return QBTheme::textMuted();
}

// One held process gives "1 process held for your verdict", two give "2 processes held for your
// verdict", whatever the mode. The mode's own line appears only when nothing is held.
std::string TrayPopoverView::statusHeadline(VaultProtectionMode mode, size_t heldCount, ResolvedLanguage lang) {
    const std::string n = std::to_string(heldCount);
    if (heldCount > 0) {
        if (lang == ResolvedLanguage::polish)
            return n + " " +
                   L10n::polishPlural(int64_t(heldCount), "proces wstrzymany — czeka na decyzję",
                                      "procesy wstrzymane — czekają na decyzję",
                                      "procesów wstrzymanych — czeka na decyzję");
        return n + " process" + (heldCount == 1 ? "" : "es") + " held for your verdict";
    }
    switch (mode) {
        case VaultProtectionMode::armedHold:
            return L10n::tr("Armed · Vaults locked to owners", "Uzbrojony · Sejfy chronione przed obcymi", lang);
        case VaultProtectionMode::strictStop:
            return L10n::tr("Strict · Unauthorized readers auto-stopped", "Ścisły · Obcy dostęp automatycznie blokowany",
                            lang);
        case VaultProtectionMode::watchOnly:
            return L10n::tr("Watch Only · Auditing secret reads", "Tylko nadzór · Audyt odczytu sekretów", lang);
        case VaultProtectionMode::disabled: break;
    }
    return L10n::tr("Protection Paused", "Ochrona wstrzymana", lang);
}

// An error alone shows no banner. It gets one only while a staged, verified update is still there,
// because both buttons of that banner act on the staged update.
TrayPopoverView::Banner TrayPopoverView::bannerFor(const AutoUpdateStatus& status, bool hasStagedVerifiedUpdate) {
    if (status.kind == AutoUpdateStatus::Case::readyToInstall) return Banner::updateReady;
    if (status.kind == AutoUpdateStatus::Case::error && hasStagedVerifiedUpdate) return Banner::updateErrorRecovery;
    return Banner::none;
}

AutoUpdateStatus TrayPopoverView::autoUpdateStatus() const { return context_.coordinator->autoUpdateStatus.get(); }
bool TrayPopoverView::hasStagedVerifiedUpdate() const { return context_.coordinator->hasStagedVerifiedUpdate(); }
void TrayPopoverView::installStagedUpdate() { context_.coordinator->installStagedUpdateNow(); }
void TrayPopoverView::revealStagedUpdate() { context_.coordinator->revealStagedUpdateInFinder(); }

// Clears the raw pointers into a part that is about to be replaced, so that none outlives its
// widget. A new member that points into a part has to be cleared here as well.
void TrayPopoverView::forgetPointers(Part part) {
    switch (part) {
        case Part::header:
            headline_ = nullptr;
            modeButton_ = nullptr;
            modeMenu_ = nullptr;
            break;
        case Part::banner:
            banner_ = Banner::none;
            bannerWidget_ = nullptr;
            install_ = reveal_ = nullptr;
            break;
        case Part::held:
            heldCard_ = nullptr;
            heldTitle_ = nullptr;
            heldSentence_ = nullptr;
            allowOnce_ = denyAndKill_ = inspect_ = nullptr;
            break;
        case Part::tiles: tiles_.clear(); break;
        case Part::log:
            rows_.clear();
            logNote_ = nullptr;
            emptyCard_ = nullptr;
            break;
        case Part::hairline: break;
        case Part::footer: controlCenter_ = selfTest_ = autostart_ = quit_ = nullptr; break;
    }
}

// Replaces one part of the column if its key differs from the one it was built with. The old
// pointers are dropped before build runs, because the builders store the new ones in the same
// members; the other way round, the fresh pointers would be lost.
void TrayPopoverView::place(Part part, std::string key, const std::function<QWidget*()>& build) {
    BuiltPart& built = parts_[size_t(part)];
    if (built.key == key) return;
    forgetPointers(part);
    QWidget* fresh = build();
    // Counts just the earlier parts that have a widget, since an absent banner or held card takes
    // no place in the layout. If the header is the only earlier part present, the held card goes
    // in at index 1.
    int index = 0;
    for (size_t earlier = 0; earlier < size_t(part); ++earlier)
        if (parts_[earlier].widget) ++index;
    // The old widget is deleted at once, not later. That is sound only while none of its children
    // is in the middle of emitting a signal, which is why rebuilds are requested and not called
    // from handlers.
    if (built.widget) {
        column_->removeWidget(built.widget);
        delete built.widget;
    }
    if (fresh) column_->insertWidget(index, fresh);
    // The key is stored even if build returned null, so a part known to be absent isn't tried
    // again until its key changes.
    built = {fresh, std::move(key)};
}

// MenuBarController::showPopover calls this before it measures the popover, so that size and
// position match the content.
void TrayPopoverView::bringUpToDate() { refresh_->flush(); }

// Walks through the parts from top to bottom and lets place decide for each one. place counts the
// earlier parts to find its index, so this order should follow that of the Part values.
void TrayPopoverView::rebuild() {
    // Rebuilt only from the coordinator's change signals, never from inside a click of this view.
    const ResolvedLanguage lang = context_.l10n->resolvedLanguage();
    auto& coordinator = *context_.coordinator;
    // The container is made on the first run and kept; later runs exchange just the parts inside
    // it.
    if (!content_) {
        content_ = new QWidget(this);
        content_->setFixedWidth(width);
        column_ = new QVBoxLayout(content_);
        column_->setContentsMargins(16, 16, 16, 16);
        column_->setSpacing(12);
        layout_->addWidget(content_);
    }
    // Every key begins with the language; each part adds what it shows.
    const std::string language = std::to_string(int(lang)) + "|";
    const VaultProtectionMode mode = coordinator.globalMode.get();
    const AccessEventList& pending = coordinator.pendingHeldEvents.get();
    // Mode and held count are what buildHeader reads for its colour, headline and mode button. One
    // more held process therefore rebuilds the header.
    place(Part::header, language + std::to_string(int(mode)) + "|" + std::to_string(pending.size()),
          [&] { return buildHeader(lang); });

    const AutoUpdateStatus status = autoUpdateStatus();
    const Banner banner = bannerFor(status, hasStagedVerifiedUpdate());
    // The key holds both version and message because one banner shows the first and the other
    // shows the second. For Banner::none neither branch applies and null comes back, which leaves
    // the part empty.
    place(Part::banner, language + std::to_string(int(banner)) + "|" + status.version + "|" + status.message,
          [&]() -> QWidget* {
              banner_ = banner;
              if (banner == Banner::updateReady) bannerWidget_ = updateReadyBanner(status.version, lang);
              if (banner == Banner::updateErrorRecovery) bannerWidget_ = updateErrorRecoveryBanner(status.message, lang);
              return bannerWidget_;
          });

    // The card shows the first held event, and its id is the key. With A and B waiting the card is
    // for A; a third event behind them changes nothing, and once A is gone the key becomes B's id
    // and a new card is built.
    place(Part::held, language + (pending.empty() ? std::string() : pending.front().id.string()),
          [&]() -> QWidget* { return pending.empty() ? nullptr : buildHeldCard(lang); });

    const int vaultCount = coordinator.activeProtectedVaultCount();
    const int threats = coordinator.threatsBlockedTodayCount();
    const bool canary = coordinator.isCanaryDeployed.get();
    // The tiles are one part: if any of the three values changes, all three are built again.
    place(Part::tiles,
          language + std::to_string(vaultCount) + "|" + std::to_string(threats) + "|" + (canary ? "on" : "off"), [&] {
              auto* tileRow = new QWidget(content_);
              auto* tiles = row(tileRow, 8);
              tiles->addWidget(statTile(QString::number(vaultCount),
                                        localized("Vaults Guarded", "Chronione sejfy", lang), QBTheme::accent(),
                                        [this] { onOpenControlCenter_(ControlCenterTab::vaults); }));
              // The colour turns from good to critical with the first threat of the day.
              tiles->addWidget(statTile(QString::number(threats), localized("Held / Stopped", "Wstrzymane dziś", lang),
                                        threats < 1 ? QBTheme::good() : QBTheme::critical(),
                                        [this] { onOpenControlCenter_(ControlCenterTab::accessLog); }));
              tiles->addWidget(statTile(canary ? localized("ON", "WŁ.", lang) : localized("OFF", "WYŁ.", lang),
                                        localized("Canary Trap", "Pułapka Canary", lang),
                                        canary ? QBTheme::good() : QBTheme::textSecondary(),
                                        [this] { onOpenControlCenter_(ControlCenterTab::hardening); }));
              return tileRow;
          });

    const auto items = AccessLogGrouping::group(coordinator.accessLog.get(), maxLogRows);
    // Built again only for another number of rows: new events refill the rows in place.
    place(Part::log, language + std::to_string(items.size()), [&] { return buildLiveLog(lang, items.size()); });
    // Runs on each rebuild, also when the rows were kept, and after place, so that rows_ already
    // has the number of rows the items need.
    fillLiveLog(lang, items);
    place(Part::hairline, std::string(), [&] { return new Hairline(content_); });
    place(Part::footer, language + (coordinator.launchAtLoginEnabled.get() ? "on" : "off"),
          [&] { return buildFooter(lang); });
    content_->show();
}

// In tray mode the surrounding popup gets no palette of its own, so the view paints its background
// itself.
void TrayPopoverView::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), QBTheme::canvas()); }

// Builds badge, title, headline and mode button for the current mode and held count. One tint
// colours badge, symbol and headline, so the three change together.
QWidget* TrayPopoverView::buildHeader(ResolvedLanguage lang) {
    auto& coordinator = *context_.coordinator;
    const VaultProtectionMode mode = coordinator.globalMode.get();
    const size_t held = coordinator.pendingHeldEvents.get().size();
    const QColor tint = statusTint(mode, held);

    auto* header = new QWidget(content_);
    auto* line = row(header, 10);

    auto* badge = new RoundedPanel(9, QBTheme::withOpacity(tint, 0.16), std::nullopt, header);
    badge->setFixedSize(34, 34);
    auto* badgeLayout = new QHBoxLayout(badge);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    auto* symbol = new QLabel(badge);
    // This symbol just tells disabled from the other modes. Held processes show through the tint
    // and the headline.
    symbol->setPixmap(SymbolIcons::pixmap(mode == VaultProtectionMode::disabled ? "shield.slash.fill" : "lock.shield.fill",
                                          tint, 16, devicePixelRatioF()));
    symbol->setAlignment(Qt::AlignCenter);
    badgeLayout->addWidget(symbol);
    line->addWidget(badge);

    auto* titleBlock = new QWidget(header);
    auto* titles = new QVBoxLayout(titleBlock);
    titles->setContentsMargins(0, 0, 0, 0);
    titles->setSpacing(2);
    auto* brand = new QHBoxLayout;
    brand->setSpacing(6);
    brand->addWidget(label(QStringLiteral("quellbarrow"), systemFont(15, QFont::Bold), QBTheme::textPrimary(), titleBlock));
    brand->addWidget(label(QStringLiteral("Linux"), mono(10.5, QFont::DemiBold), QBTheme::textMuted(), titleBlock), 0,
                     Qt::AlignBottom);
    brand->addStretch();
    titles->addLayout(brand);
    headline_ = cutLabel(q(statusHeadline(mode, held, lang)), mono(11), tint, Qt::ElideRight, titleBlock);
    titles->addWidget(headline_);
    // The stretch gives the title block the width that is left. The mode button keeps its full
    // size, and a long headline is cut instead.
    line->addWidget(titleBlock, 1);

    modeButton_ = new QToolButton(header);
    modeButton_->setPopupMode(QToolButton::InstantPopup);
    modeButton_->setFont(mono(10.5, QFont::Bold));
    modeButton_->setCursor(Qt::PointingHandCursor);
    modeButton_->setText(Style::mnemonicFree(q(localizedShortLabel(mode, lang)).toUpper()));
    // The colours are written with their alpha part. name() without HexArgb would drop it and turn
    // the translucent background and border opaque.
    modeButton_->setStyleSheet(
        QStringLiteral("QToolButton { color: %1; background: %2; border: 1px solid %3; border-radius: 6px;"
                       " padding: 4px 9px; padding-right: 16px; }")
            .arg(QBTheme::textPrimary().name(QColor::HexArgb), white(0.06).name(QColor::HexArgb),
                 QBTheme::glassBorder().name(QColor::HexArgb)));
    modeMenu_ = new QMenu(modeButton_);
    for (VaultProtectionMode item : allCases<VaultProtectionMode>()) {
        QAction* action = modeMenu_->addAction(Style::mnemonicFree(q(localizedTitle(item, lang))));
        action->setCheckable(true);
        action->setChecked(item == mode);
        action->setData(int(item));
        // Also for the mode already in force.
        connect(action, &QAction::triggered, this,
                [this, item] { context_.coordinator->setGlobalProtectionMode(item); });
    }
    modeButton_->setMenu(modeMenu_);
    line->addWidget(modeButton_);
    return header;
}

// Builds the banner for an update that can be installed. The inner widget starts without a parent
// and is handed to qbGlassCard, whose result goes into the column.
QWidget* TrayPopoverView::updateReadyBanner(const std::string& version, ResolvedLanguage lang) {
    auto* inner = new QWidget;
    auto* line = row(inner, 10);
    line->setContentsMargins(12, 9, 12, 9);
    auto* symbol = new QLabel(inner);
    symbol->setPixmap(SymbolIcons::pixmap("arrow.down.circle.fill", QBTheme::good(), 17, devicePixelRatioF()));
    line->addWidget(symbol);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(cutLabel(q(L10n::tr("Update v" + version + " Ready", "Aktualizacja v" + version + " gotowa", lang)),
                                  systemFont(12, QFont::Bold), QBTheme::textPrimary(), Qt::ElideRight, inner));
    auto* subtitle = label(localized("Verified SHA-256 & publisher key · Waiting for your action",
                              "Zweryfikowano SHA-256 i klucz wydawcy · Czeka na decyzję", lang),
                           mono(10), QBTheme::textSecondary(), inner);
    Style::wrapLines(subtitle, 2);
    texts->addWidget(subtitle);
    line->addLayout(texts, 1);
    auto* install = button(filledLook(std::nullopt, mono(10.5, QFont::Bold), Qt::black, QBTheme::good(), 6, 10, 5, 0),
                           localized("Install & Restart", "Zainstaluj", lang), inner);
    connect(install, &QAbstractButton::clicked, this, [this] { installStagedUpdate(); });
    // Both banners put their main button into install_: "Install & Restart" here, "Retry Install"
    // in the error banner. Only one banner exists at a time, so the member is never ambiguous.
    install_ = install;
    line->addWidget(install);
    return qbGlassCard(inner, 10, QBTheme::withOpacity(QBTheme::good(), 0.42));
}

// Shows the error with two ways on: reveal the staged file or try the installation again. The
// message appears as the status delivers it and isn't translated here.
QWidget* TrayPopoverView::updateErrorRecoveryBanner(const std::string& message, ResolvedLanguage lang) {
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(12, 9, 12, 9);
    column->setSpacing(7);
    auto* text = label(q(message), mono(10.5), QBTheme::critical(), inner);
    Style::wrapLines(text, 3);
    column->addWidget(text);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    // No App Management pane exists here: its button is never shown.
    auto* reveal = button(filledLook(std::nullopt, mono(10), QBTheme::textPrimary(), white(0.08), 5, 8, 3, 0),
                          ViewTexts::showInFileManager(lang), inner);
    connect(reveal, &QAbstractButton::clicked, this, [this] { revealStagedUpdate(); });
    reveal_ = reveal;
    buttons->addWidget(reveal);
    buttons->addStretch(1);
    buttons->addSpacing(4);
    auto* retry = button(filledLook(std::nullopt, mono(10, QFont::Bold), QBTheme::textPrimary(), QBTheme::accent(), 5, 8, 3, 0),
                         localized("Retry Install", "Ponów instalację", lang), inner);
    connect(retry, &QAbstractButton::clicked, this, [this] { installStagedUpdate(); });
    install_ = retry;
    buttons->addWidget(retry);
    column->addLayout(buttons);
    return qbGlassCard(inner, 10, QBTheme::withOpacity(QBTheme::critical(), 0.42));
}

// The tile starts as a child of content_, and adding it to the row's layout makes it a child of
// the row, with which it is later deleted. tiles_ collects the tiles in display order;
// forgetPointers has emptied it before.
StatTile* TrayPopoverView::statTile(const QString& value, const QString& label, const QColor& tint,
                                    std::function<void()> action) {
    auto* tile = new StatTile(value, label, tint, content_);
    connect(tile, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
    tiles_.push_back(tile);
    return tile;
}

// Needs at least one held event, since front() on an empty list is undefined; rebuild checks this
// before the call.
QWidget* TrayPopoverView::buildHeldCard(ResolvedLanguage lang) {
    // A copy, because the button handlers keep it. They act on the process named on the card, even
    // if the list has changed by the time of the click.
    const AccessEvent event = context_.coordinator->pendingHeldEvents.get().front();
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);

    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    top->addWidget(new PulsingStatusDot(QBTheme::warning(), 7, inner));
    const std::string pid = std::to_string(event.actor.pid);
    heldTitle_ = label(localized("HELD PROCESS (PID " + pid + ")", "WSTRZYMANY PROCES (PID " + pid + ")", lang),
                       mono(10, QFont::Bold), QBTheme::warning(), inner);
    top->addWidget(heldTitle_);
    top->addStretch(1);
    inspect_ = button(filledLook(std::nullopt, mono(10, QFont::DemiBold), QBTheme::accent(), std::nullopt, 0, 0, 0, 0),
                      localized("Inspect →", "Szczegóły →", lang), inner);
    connect(inspect_, &QAbstractButton::clicked, this, [this, event] { focusAndOpenLog(event.id); });
    top->addWidget(inspect_);
    column->addLayout(top);

    const std::string sentence = lang == ResolvedLanguage::polish
                                     ? event.actor.displayChain() + " próbował uzyskać dostęp do: " +
                                           event.localizedTargetSummary(lang)
                                     : event.actor.displayChain() + " tried to access " + event.targetSummary;
    const QFont sentenceFont = systemFont(11.5, QFont::DemiBold);
    // Two lines at most, cut in the middle.
    const int lineWidth = width - 32 - 24;
    // The text is cut to two lines less 40 pixels, because word wrap rarely fills the first line
    // to its end; at a line width of 344 that is 648. Cutting in the middle keeps the process at
    // the start and the target at the end.
    heldSentence_ = label(QFontMetrics(sentenceFont).elidedText(q(sentence), Qt::ElideMiddle, lineWidth * 2 - 40),
                          sentenceFont, QBTheme::textPrimary(), inner);
    Style::wrapLines(heldSentence_, 2);
    column->addWidget(heldSentence_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    allowOnce_ = button(filledLook("play.fill", mono(10.5, QFont::Bold), Qt::white, QBTheme::fillUnderWhiteText(QBTheme::accent()), 6, 10, 6, 6),
                        localized("Allow Once", "Zezwól raz", lang), inner);
    denyAndKill_ = button(filledLook("xmark.octagon.fill", mono(10.5, QFont::Bold), Qt::white, QBTheme::fillUnderWhiteText(QBTheme::critical()), 6, 10, 6, 6),
                          localized("Deny & Kill", "Odrzuć i zakończ", lang), inner);
    for (auto* b : {allowOnce_, denyAndKill_}) b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Neither handler removes the card. It goes when a rebuild finds another first event in
    // pendingHeldEvents, or none.
    connect(allowOnce_, &QAbstractButton::clicked, this,
            [this, event] { context_.coordinator->allowEvent(event, RuleDuration::once, false); });
    connect(denyAndKill_, &QAbstractButton::clicked, this,
            [this, event] { context_.coordinator->denyAndKillEvent(event, false); });
    buttons->addWidget(allowOnce_, 1);
    buttons->addWidget(denyAndKill_, 1);
    column->addLayout(buttons);
    heldCard_ = qbGlassCard(inner, 11, QBTheme::withOpacity(QBTheme::warning(), 0.45));
    return heldCard_;
}

// Used by "Inspect →" and by the log rows. With a tray, the callback given by MenuBarController
// closes the popover before it opens the control center.
void TrayPopoverView::focusAndOpenLog(const Uuid& eventID) {
    context_.coordinator->focusEventInAccessLog(eventID);
    onOpenControlCenter_(ControlCenterTab::accessLog);
}

// Builds the frame of the log and its blank rows; fillLiveLog writes the texts. With no rows a
// placeholder card takes their place, and logNote_ stays null and rows_ empty.
QWidget* TrayPopoverView::buildLiveLog(ResolvedLanguage lang, size_t rowCount) {
    auto* block = new QWidget(content_);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    auto* header = new QHBoxLayout;
    QFont title = mono(10, QFont::Bold);
    title.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    header->addWidget(label(localized("LIVE ACCESS LOG", "DZIENNIK DOSTĘPU NA ŻYWO", lang), title, QBTheme::textMuted(), block));
    header->addStretch(1);
    if (rowCount > 0) {
        logNote_ = label(QString(), mono(10), QBTheme::textMuted(), block);
        header->addWidget(logNote_);
    }
    column->addLayout(header);

    if (rowCount == 0) {
        auto* inner = new QWidget;
        auto* empty = new QVBoxLayout(inner);
        empty->setContentsMargins(8, 22, 8, 22);
        empty->setSpacing(6);
        auto* symbol = new QLabel(inner);
        symbol->setPixmap(SymbolIcons::pixmap("waveform.path.ecg", QBTheme::textMuted(), 18, devicePixelRatioF()));
        symbol->setAlignment(Qt::AlignCenter);
        empty->addWidget(symbol);
        auto* text = Style::shrinkingLabel(mono(11), QBTheme::textSecondary(), 0.9, inner);
        text->setText(localized("Watching browsers, password vaults, keyrings & shell keys…",
                         "Ochrona przeglądarek, sejfów haseł, baz kluczy i kluczy powłoki…", lang));
        empty->addWidget(text, 0, Qt::AlignHCenter);
        emptyCard_ = qbGlassCard(inner, 10, QBTheme::glassBorder());
        column->addWidget(emptyCard_);
        return block;
    }

    auto* inner = new QWidget;
    auto* rows = new QVBoxLayout(inner);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (size_t i = 0; i < rowCount; ++i) {
        auto* row = new TrayLogRow(context_.l10n, inner);
        // The id is read from the row at the time of the click. Rows are refilled in place, so an
        // id captured here would soon belong to an event the row no longer shows.
        connect(row, &QAbstractButton::clicked, this, [this, row] { focusAndOpenLog(row->eventID()); });
        rows_.push_back(row);
        rows->addWidget(row);
        // Lines go between rows and not below the last one: three rows get two.
        if (i + 1 < rowCount) rows->addWidget(new Hairline(inner));
    }
    column->addWidget(qbGlassCard(inner, 10, QBTheme::glassBorder()));
    return block;
}

// Writes the current entries into the rows that exist. The note counts the whole log against its
// limit, not the rows on display: 42 events with a limit of 500 read "42/500 · max 3d".
void TrayPopoverView::fillLiveLog(ResolvedLanguage lang, const std::vector<AccessLogDisplayItem>& items) {
    const auto& coordinator = *context_.coordinator;
    if (logNote_)
        logNote_->setText(QString::number(coordinator.accessLog.get().size()) + "/" +
                          QString::number(coordinator.maxAccessLogEvents.get()) +
                          localized(" · max 3d", " · maks. 3 dni", lang));
    // Bounded by both lengths, so a mismatch between items and rows can't run past either end.
    for (size_t i = 0; i < items.size() && i < rows_.size(); ++i) rows_[i]->fill(items[i], lang);
}

// Builds the bottom row of buttons. Symbol and colours of the autostart button are fixed at build
// time, so the autostart state is part of the footer's key.
QWidget* TrayPopoverView::buildFooter(ResolvedLanguage lang) {
    const bool autostartOn = context_.coordinator->launchAtLoginEnabled.get();
    auto* footer = new QWidget(content_);
    auto* line = row(footer, 8);

    PaintedButton::Look center = filledLook("macwindow", systemFont(11.5, QFont::DemiBold), QBTheme::textPrimary(),
                                            QBTheme::withOpacity(QBTheme::accent(), 0.22), 8, 12, 7, 6);
    center.border = QBTheme::withOpacity(QBTheme::accent(), 0.48);
    controlCenter_ = button(center, localized("Control Center", "Centrum sterowania", lang), footer);
    connect(controlCenter_, &QAbstractButton::clicked, this, [this] { onOpenControlCenter_(ControlCenterTab::accessLog); });
    line->addWidget(controlCenter_);

    selfTest_ = button(filledLook("bolt.shield.fill", mono(11, QFont::Medium), QBTheme::textSecondary(), white(0.07), 8,
                                  10, 7, 5),
                       localized("Self-Test", "Autotest", lang), footer);
    connect(selfTest_, &QAbstractButton::clicked, this, [this] { context_.coordinator->runLiveProtectionSelfTest(); });
    line->addWidget(selfTest_);

    PaintedButton::Look autoLook =
        filledLook(autostartOn ? "checkmark.circle.fill" : "circle", mono(11, QFont::Medium),
                   autostartOn ? QBTheme::textPrimary() : QBTheme::textSecondary(),
                   autostartOn ? QBTheme::withOpacity(QBTheme::good(), 0.08) : white(0.08), 8, 10, 7, 5);
    autostart_ = button(autoLook, QStringLiteral("Autostart"), footer);
    autostart_->setToolTip(ViewTexts::startAtLoginToolTip(lang));
    // Reads the setting again at the click and doesn't use autostartOn, which holds the value from
    // when the footer was built.
    connect(autostart_, &QAbstractButton::clicked, this, [this] {
        auto& coordinator = *context_.coordinator;
        coordinator.setLaunchAtLoginEnabled(!coordinator.launchAtLoginEnabled.get());
    });
    line->addWidget(autostart_);
    line->addStretch(1);
    line->addSpacing(6);

    // A symbol without text, so the tooltip is the place where its purpose is spelled out.
    quit_ = button(filledLook("power", systemFont(11.5, QFont::DemiBold), QBTheme::textMuted(), white(0.05), 7, 7, 7, 0),
                   QString(), footer);
    quit_->setFixedSize(30, 30);
    quit_->setToolTip(localized("Quit Quellbarrow", "Zakończ Quellbarrow", lang));
    // onQuit_ is called without a test, as is onOpenControlCenter_ elsewhere; the creator of the
    // view must pass both, because calling an empty std::function throws.
    connect(quit_, &QAbstractButton::clicked, this, [this] { onQuit_(); });
    line->addWidget(quit_);
    return footer;
}

}  // namespace qb
