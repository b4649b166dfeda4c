/*
 * Shows the protection layers, the preferences and the user's trust rules as cards in one scroll
 * area, and passes the user's choices on to the coordinator. The coordinator holds the state: its
 * signals and watched properties lead to rebuild, which makes all cards anew from current values.
 * The kernel counters are the exception, as they are written into the existing label. widgets_
 * keeps pointers into the latest build and is cleared at the start of each one, so a null member
 * means that the build did not create that control.
 */
#include "views/controlcenter/rules/RulesAndSettingsView.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "coordinator/ProtectionCoordinator.h"
#include "models/StoredTextTranslation.h"
#include "services/AutoUpdateError.h"
#include "services/AutoUpdateStatus.h"
#include "views/CoordinatorSignals.h"
#include "views/QBTheme.h"
#include "views/SymbolIcons.h"
#include "views/widgets/Badge.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/GlassCard.h"
#include "views/widgets/Hairline.h"
#include "views/widgets/PaintedButton.h"
#include "views/widgets/Style.h"
#include "views/widgets/ToggleSwitch.h"
#include "views/ViewTexts.h"

namespace qb {

using Style::label;
using Style::localized;
using Style::mono;

namespace {

QFont textFont(qreal size, QFont::Weight weight = QFont::Normal) { return Style::font(size, weight); }
QString q(const std::string& text) { return QString::fromStdString(text); }

// The card's title: upper case, 10.5 bold monospaced, tracking 1, muted.
QLabel* cardTitle(const QString& text) {
    // The letter spacing is absolute, so it adds one pixel between letters whatever the font size.
    QFont f = mono(10.5, QFont::Bold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    return label(text, f, QBTheme::textMuted());
}

// A text of at most `lines` lines, wrapped, never cut vertically; `elide` cuts a one-line text.
QLabel* wrapped(const QString& text, const QFont& f, const QColor& color, int lines) {
    // The vertical Minimum policy makes the size hint a floor, so a layout may give the label more
    // height but not squeeze its lines.
    auto* l = label(text, f, color);
    Style::wrapLines(l, lines);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);  // the height follows the lines the width gives
    l->setSizePolicy(policy);
    return l;
}

// A one-line label cut where it no longer fits: at its end, or in its middle.
ElidedLabel* elided(const QString& text, const QFont& f, const QColor& color, Qt::TextElideMode mode) {
    auto* l = new ElidedLabel(text, f, color, mode);
    // Ignored makes the layout disregard the text's natural width, so a long path cannot force the
    // row or the window wider. The tooltip still gives the full text when it is cut.
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    l->setToolTip(text);
    return l;
}

// A short status word on a tinted rounded rectangle; it never shrinks.
QWidget* badge(const QString& text, const QColor& tint, qreal fillOpacity, int paddingY, QLabel** out) {
    // Returns the badge to be placed in a layout and hands its inner label out through `out`,
    // because callers record the label and not the surrounding badge. `out` is written
    // unconditionally and must not be null.
    auto* shown = new Badge(text, {.font = mono(10, QFont::Bold), .foreground = tint,
                                   .fill = QBTheme::withOpacity(tint, fillOpacity), .paddingY = paddingY});
    *out = shown->label();
    return shown;
}

// Draws the symbol at the application's device pixel ratio, so it stays sharp on scaled screens.
// The fixed width of 28 lines up the texts of rows with different symbols, and the symbol's name
// is kept as a property because it cannot be read back from a pixmap.
QLabel* icon(const std::string& symbol, const QColor& tint, qreal size) {
    auto* l = new QLabel;
    l->setPixmap(SymbolIcons::pixmap(symbol, tint, size, qApp->devicePixelRatio()));
    l->setFixedWidth(28);
    l->setAlignment(Qt::AlignCenter);
    l->setProperty("symbol", QString::fromStdString(symbol));
    return l;
}

// The section card: a vertical stack padded 18 in a glass card.
GlassCard* sectionCard(int spacing, QVBoxLayout** content) {
    // The layout is installed on the card, so widgets added through `content` become the card's
    // children and are destroyed with it. The card itself has no parent until the caller adds it
    // to a layout.
    auto* card = new GlassCard;
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(spacing);
    *content = layout;
    return card;
}

// A prominent button is filled with the accent colour and has no border; the others get a faint
// white fill and a thin border. The small size, which is the default, lowers the font from 12 to
// 11 and tightens the padding.
PaintedButton* borderedButton(const QString& text, bool prominent, bool small = true) {
    PaintedButton::Look look;
    look.font = textFont(small ? 11 : 12, QFont::Medium);
    look.foreground = prominent ? QColor(Qt::white) : QBTheme::textPrimary();
    look.fill = prominent ? QBTheme::fillUnderWhiteText(QBTheme::accent()) : QColor::fromRgbF(1, 1, 1, 0.08);
    if (!prominent) look.border = QBTheme::glassBorder();
    look.radius = 6;
    look.paddingX = small ? 9 : 11;
    look.paddingY = small ? 3 : 5;
    auto* button = new PaintedButton(look);
    button->setText(text);
    return button;
}

// The drop-down list is a view of its own, so it has a separate selector; the colours of the
// closed box alone would not style it.
const char* comboStyle =
    "QComboBox { color: rgba(255,255,255,242); background: rgba(255,255,255,20);"
    " border: 1px solid rgba(255,255,255,28); border-radius: 6px; padding: 3px 8px; }"
    "QComboBox QAbstractItemView { color: white; background: #21263a; selection-background-color: #4789ff; }";

QComboBox* picker() {
    auto* box = new QComboBox;
    // All pickers share one fixed width, so the right-hand controls of the preference rows line up
    // whatever their longest item is.
    box->setFixedWidth(265);
    box->setStyleSheet(QString::fromLatin1(comboStyle));
    box->setFont(textFont(12));
    return box;
}

// The row of the preferences card: a left column that takes the width, then the controls.
QHBoxLayout* preferenceRow(QWidget* row, QVBoxLayout** left, int leftSpacing = 2) {
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* column = new QVBoxLayout;
    column->setSpacing(leftSpacing);
    // The stretch of 1 gives the left column the spare width, and a control added to the returned
    // layout afterwards sits at the right edge. The caller fills both: texts through `left`,
    // controls through the return value.
    layout->addLayout(column, 1);
    *left = column;
    return layout;
}

}  // namespace

// Delegates with the system's language list. The other constructor takes that list as an argument,
// so the detected language can be set from outside.
RulesAndSettingsView::RulesAndSettingsView(const ControlCenterContext& context, QWidget* parent)
    : RulesAndSettingsView(context, LocalizationManager::macOSPreferredLanguages(), parent) {}

// Connects everything first and builds the content last. The language list is kept as given here
// and is not read again, so a later change of the system's preferences does not reach this view.
RulesAndSettingsView::RulesAndSettingsView(const ControlCenterContext& context,
                                           std::vector<std::string> preferredLanguages, QWidget* parent)
    : QWidget(parent), context_(context), preferredLanguages_(std::move(preferredLanguages)) {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    scroll_ = Style::scrollArea(this);
    root->addWidget(scroll_);

    // The signals object may be absent; the view then still builds and follows the update
    // properties below, but not the other changes. The coordinator has no such check and must be
    // present.
    if (auto* s = context_.signals) {
        // The loop works because these signals share one signature, which lets the braces deduce a
        // single member-pointer type. A signal with different parameters needs its own connect
        // call.
        for (auto signal : {&CoordinatorSignals::endpointSecurityStatusChanged, &CoordinatorSignals::globalModeChanged,
                            &CoordinatorSignals::hasFullDiskAccessChanged, &CoordinatorSignals::appLanguageChanged,
                            &CoordinatorSignals::maxAccessLogEventsChanged,
                            &CoordinatorSignals::launchAtLoginEnabledChanged,
                            &CoordinatorSignals::launchAtLoginStatusNoteChanged,
                            &CoordinatorSignals::confirmBeforeQuitChanged, &CoordinatorSignals::autoUpdateEnabledChanged,
                            &CoordinatorSignals::trustRulesChanged, &CoordinatorSignals::vaultsChanged,
                            &CoordinatorSignals::activeLanguageChanged})
            connect(s, signal, this, &RulesAndSettingsView::rebuild);
        // Connected apart from the others because counters can change often. A full rebuild for
        // each change would replace controls the user may be working with, such as an open picker.
        connect(s, &CoordinatorSignals::kernelAuthorizationCountersChanged, this,
                &RulesAndSettingsView::updateKernelCounters);
    }
    // The update state has no adapter signal: its values are stored after their subscribers
    // hear of them, so the rebuild waits one event-loop turn.
    auto& c = *context_.coordinator;
    // Subscribes to one property and stores the matching unsubscribe call. The first notification
    // is swallowed as the initial value; without that, each of the five watches would schedule a
    // rebuild on top of the one at the end of this constructor. The flag is captured by value in a
    // mutable lambda, so each subscription has its own.
    auto watch = [this](auto& property) {
        bool initial = true;
        const auto id = property.subscribe([this, initial](const auto&) mutable {
            if (initial) {
                initial = false;
                return;
            }
            scheduleRebuild();
        });
        // Keeps a reference to the property and not a copy, so the property must still exist when
        // the destructor runs these calls.
        unsubscribe_.push_back([&property, id] { property.unsubscribe(id); });
    };
    watch(c.autoUpdateStatus);
    watch(c.lastAutoUpdateError);
    watch(c.stagedUpdateManifest);
    watch(c.stagedUpdateAppURL);
    watch(c.holdKeeperRuns);
    rebuild();
}

RulesAndSettingsView::~RulesAndSettingsView() {
    // The subscribers hold a plain `this`, and unlike Qt connections they are not dropped with the
    // object. They have to be removed here, before the members they use are destroyed.
    for (auto& unsubscribe : unsubscribe_) unsubscribe();
}

// Merges several changes into one rebuild: if the status, the error and the manifest change in the
// same turn, the first call sets the flag and the other two return at once.
void RulesAndSettingsView::scheduleRebuild() {
    if (rebuildPending_) return;
    rebuildPending_ = true;
    // With `this` as context the timer's call is dropped if the view is destroyed first. The flag
    // is cleared before rebuilding, so a change reported during the rebuild can schedule another
    // one.
    QTimer::singleShot(0, this, [this] {
        rebuildPending_ = false;
        rebuild();
    });
}

// Replaces the whole content instead of patching it, so each control is created with the current
// value and language. The order is fixed: clear the recorded pointers, build the cards, which
// record new ones, then swap the scroll area's widget and restore the position.
void RulesAndSettingsView::rebuild() {
    const ResolvedLanguage lang = context_.l10n ? context_.l10n->activeLanguage.get() : ResolvedLanguage::english;
    // Read before the swap, since new content starts at the top and the user would lose the place
    // on each change.
    const int scrolled = scroll_->verticalScrollBar()->value();
    // Drops the pointers to the old controls before they are deleted. updateKernelCounters depends
    // on this, because it takes a non-null label as belonging to the current content.
    widgets_ = {};
    layerTints_.clear();

    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);
    column->addWidget(buildHeader(lang));
    column->addWidget(engineLayersCard(lang));
    column->addWidget(preferencesCard(lang));
    column->addWidget(trustRulesCard(lang));
    column->addStretch(1);

    // The old content goes later: a rebuild may run while one of its controls is still busy.
    if (QWidget* old = scroll_->takeWidget()) old->deleteLater();
    scroll_->setWidget(content);
    content->setAutoFillBackground(false);  // setWidget turns it on; the window's canvas shows through
    // The scroll bar clamps the value to its range, so shorter new content ends up at its bottom
    // and not at a position past it.
    scroll_->verticalScrollBar()->setValue(scrolled);
}

QWidget* RulesAndSettingsView::buildHeader(ResolvedLanguage lang) {
    auto* header = new QWidget;
    auto* layout = new QVBoxLayout(header);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    widgets_.title = label(localized("Rules & Linux Security Engine", "Reguły i silnik bezpieczeństwa Linuksa", lang),
                           textFont(23, QFont::Bold), QBTheme::textPrimary());
    widgets_.subtitle = elided(localized("Manage trust exceptions, Linux fanotify / inotify / /proc hooks, language, "
                                  "and tray startup behavior",
                                  "Zarządzaj wyjątkami zaufania, modułami fanotify / inotify / /proc, językiem "
                                  "interfejsu i autostartem",
                                  lang),
                               mono(12), QBTheme::textSecondary(), Qt::ElideRight);
    layout->addWidget(widgets_.title);
    layout->addWidget(widgets_.subtitle);
    return header;
}

// Turns the state into row data without touching widgets or the coordinator. The first row follows
// the kernel status, the two middle rows follow the global mode, and the last follows the keeper.
// With no kernel blocking, mode disabled and a running keeper, the English badges read READY,
// PAUSED, PAUSED, ARMED. The kernel row has to stay first, since engineLayersCard attaches the
// counters to index 0.
std::vector<RulesAndSettingsView::LayerRow> RulesAndSettingsView::layerRows(const EndpointSecurityStatus& status,
                                                                            VaultProtectionMode mode, bool keeperRuns,
                                                                            ResolvedLanguage lang) {
    const bool kernel = status.isKernelBlockingActive();
    // Disabled is the one mode that counts as paused here; under any other mode both user-space
    // rows show as active.
    const bool paused = mode == VaultProtectionMode::disabled;
    const QString userSpaceLayerBadge = paused ? localized("PAUSED", "WSTRZYMANY", lang) : localized("ACTIVE", "AKTYWNY", lang);
    const QColor userSpaceTint = paused ? QBTheme::textMuted() : QBTheme::good();
    return {
        {"cpu.fill",
         localized("Linux fanotify Open Permission (FAN_OPEN_PERM)", "Uprawnienie otwarcia fanotify (FAN_OPEN_PERM)", lang),
         q(status.localizedDisplayTitle(lang)),
         kernel ? localized("KERNEL PRE-OPEN", "BLOKADA JĄDRA", lang) : localized("READY", "GOTOWY", lang),
         kernel ? QBTheme::good() : QBTheme::accent()},
        {"terminal.fill",
         localized("/proc Exec Watcher + Script & Symlink Analyzer + Access-Time Sentinel",
            "Obserwator uruchomień /proc + Analizator skryptów i dowiązań + Strażnik czasu dostępu", lang),
         localized("Intercepts sub-millisecond shell commands (cat ~/.ssh/key), scripts, symlinks & builtin redirections",
            "Przechwytuje submilisekundowe polecenia powłoki (cat ~/.ssh/key), skrypty, dowiązania i przekierowania",
            lang),
         userSpaceLayerBadge, userSpaceTint},
        {"waveform.path.ecg.rectangle.fill",
         localized("inotify + /proc/PID/fd & CLI Inspector",
            "inotify + Inspektor deskryptorów /proc/PID/fd, CLI i SSH_AUTH_SOCK", lang),
         localized("Real-time inotify watchers + /proc/PID/fd attribution + secret-tool/security CLI guard",
            "Czujki inotify w czasie rzeczywistym + atrybucja /proc/PID/fd + strażnik CLI secret-tool/security/ssh",
            lang),
         userSpaceLayerBadge, userSpaceTint},
        {"pause.circle.fill",
         localized("POSIX SIGSTOP Process Hold & SIGCONT / SIGKILL Gate",
            "Bramka wstrzymywania procesów POSIX SIGSTOP oraz SIGCONT / SIGKILL", lang),
         keeperRuns
             ? localized("Freezes unauthorized user processes immediately on detection until you click ALLOW or DENY",
                  "Natychmiast zamraża nieautoryzowane procesy po wykryciu do czasu kliknięcia ZEZWÓL lub ODRZUĆ", lang)
             : localized("No keeper process runs: nothing is frozen, as nothing would resume it if Quellbarrow ended",
                  "Nie działa proces opiekuna: nic nie jest zamrażane, bo nic nie wznowiłoby procesu po zakończeniu "
                  "Quellbarrow",
                  lang),
         keeperRuns ? localized("ARMED", "UZBROJONY", lang) : localized("NO KEEPER", "BEZ OPIEKUNA", lang),
         keeperRuns ? QBTheme::good() : QBTheme::warning()},
    };
}

// The values go in through one multi-argument arg call, which replaces all placeholders in a
// single pass, so their order has to match the numbers in the text. With 1 event, 1 judged and all
// else 0, the English text reads "1 open · 1 judged · 0 reused · 0 timed out (0 allowed as decided
// before, 0 refused by budget) · 0 answer errors".
QString RulesAndSettingsView::kernelCountersLine(const EndpointSecurityBridge::Counters& counters,
                                                ResolvedLanguage lang) {
    const auto n = [lang](uint64_t count) { return q(L10n::groupedCount(count, lang)); };
    // The Polish text puts labels before the numbers and needs no plural forms, so it has seven
    // placeholders where the English one has nine.
    if (lang == ResolvedLanguage::polish)
        return QString::fromUtf8("Otwarcia: %1 · ocenione: %2 · z wcześniejszej decyzji: %3 · po limicie czasu: %4 "
                                 "(w tym przepuszczone jak poprzednio: %5, odrzucone bez oceny: %6) · błędy "
                                 "odpowiedzi: %7")
            .arg(n(counters.events), n(counters.answeredByHandler), n(counters.answeredByReuse),
                 n(counters.answeredByBudget), n(counters.allowedByBudget), n(counters.refusedByBudget),
                 n(counters.replyErrors));
    return QString::fromUtf8("%1 %2 · %3 judged · %4 reused · %5 timed out (%6 allowed as decided before, %7 refused "
                             "by budget) · %8 %9")
        .arg(n(counters.events), counters.events == 1 ? QStringLiteral("open") : QStringLiteral("opens"),
             n(counters.answeredByHandler), n(counters.answeredByReuse), n(counters.answeredByBudget),
             n(counters.allowedByBudget), n(counters.refusedByBudget), n(counters.replyErrors),
             counters.replyErrors == 1 ? QStringLiteral("answer error") : QStringLiteral("answer errors"));
}

QString RulesAndSettingsView::kernelCountersHelp(ResolvedLanguage lang) {
    return localized("Opens of vault files by other processes that the kernel asked about: judged by the policy engine, "
                "answered from an earlier decision for the same process and vault, answered when the time limit ran "
                "out (allowed only when the process's last decision allowed it or its program was judged the "
                "vault's owner, otherwise refused; logged once per process and vault), and answers that could not "
                "be sent to the kernel.",
                "Otwarcia plików sejfów przez inne procesy, o które pytało jądro: ocenione przez silnik reguł, "
                "rozstrzygnięte wcześniejszą decyzją dla tego samego procesu i sejfu, rozstrzygnięte po upływie limitu "
                "czasu (przepuszczone tylko wtedy, gdy ostatnia decyzja procesu na to pozwoliła lub jego program "
                "uznano za właściciela sejfu, w przeciwnym razie odrzucone; zapisane w dzienniku raz na proces i "
                "sejf) oraz odpowiedzi, których nie udało się przekazać jądru.",
                lang);
}

// Warns about opens refused for lack of time and about reply or read errors. Timeouts that ended
// in an allow do not count: 5 answered by budget, all 5 allowed and no errors, stay muted.
QColor RulesAndSettingsView::kernelCountersTint(const EndpointSecurityBridge::Counters& counters) {
    return counters.refusedByBudget > 0 || counters.replyErrors > 0 || counters.readErrors > 0 ? QBTheme::warning()
                                                                                                 : QBTheme::textMuted();
}

// Turns the data from layerRows into widgets, adds the counters to the kernel row while kernel
// blocking is active, and closes with the whole-system row.
QWidget* RulesAndSettingsView::engineLayersCard(ResolvedLanguage lang) {
    const auto& c = *context_.coordinator;
    QVBoxLayout* content = nullptr;
    auto* card = sectionCard(14, &content);
    widgets_.layersCardTitle = cardTitle(localized("LINUX NATIVE PROTECTION LAYERS", "NATYWNE WARSTWY OCHRONY LINUKSA", lang));
    content->addWidget(widgets_.layersCardTitle);
    const auto rows = layerRows(c.endpointSecurityStatus.get(), c.globalMode.get(), c.holdKeeperRuns.get(), lang);
    for (size_t i = 0; i < rows.size(); ++i) {
        QLabel* extra = nullptr;
        // The first row is the kernel gate's.
        if (i == 0 && c.endpointSecurityStatus.get().isKernelBlockingActive()) {
            const auto& counters = c.kernelAuthorizationCounters.get();
            extra = wrapped(kernelCountersLine(counters, lang), mono(10), kernelCountersTint(counters), 2);
            extra->setToolTip(kernelCountersHelp(lang));
            // Recorded so that updateKernelCounters can rewrite this label in place. While
            // blocking is inactive the member stays null from the reset in rebuild.
            widgets_.kernelCounters = extra;
        }
        content->addWidget(layerRow(rows[i], extra));
        // A line follows each layer row, including the last, because the whole-system row comes
        // after it.
        content->addWidget(new Hairline);
    }
    content->addWidget(fullDiskAccessRow(lang));
    return card;
}

void RulesAndSettingsView::updateKernelCounters() {
    // Absent when the status is not active; a change of the status rebuilds the card anyway.
    if (!widgets_.kernelCounters) return;
    const ResolvedLanguage lang = context_.l10n ? context_.l10n->activeLanguage.get() : ResolvedLanguage::english;
    const auto& counters = context_.coordinator->kernelAuthorizationCounters.get();
    // Text and colour are set together, as a new count can also change the tint. The tooltip
    // depends on the language alone, and a language change goes through rebuild.
    widgets_.kernelCounters->setText(kernelCountersLine(counters, lang));
    Style::setLabelColor(widgets_.kernelCounters, kernelCountersTint(counters));
}

// Builds one row and records its parts. `extra` may be null; otherwise it goes under the detail
// text and becomes the row's child through the layout.
QWidget* RulesAndSettingsView::layerRow(const LayerRow& row, QLabel* extra) {
    auto* widget = new QWidget;
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* iconLabel = icon(row.icon.toStdString(), row.tint, 17);
    layout->addWidget(iconLabel, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = wrapped(row.title, textFont(13, QFont::DemiBold), QBTheme::textPrimary(), 2);
    auto* detail = wrapped(row.detail, mono(11), QBTheme::textSecondary(), 2);
    texts->addWidget(title);
    texts->addWidget(detail);
    if (extra) texts->addWidget(extra);
    layout->addLayout(texts, 1);
    QLabel* badgeLabel = nullptr;
    layout->addWidget(badge(row.badge, row.tint, 0.14, 4, &badgeLabel), 0, Qt::AlignVCenter);
    // These lists and layerTints_ grow in step, one element per call, so the same index means the
    // same row in all five. An early return added above would break that.
    widgets_.layerIcons.push_back(iconLabel);
    widgets_.layerTitles.push_back(title);
    widgets_.layerDetails.push_back(detail);
    widgets_.layerBadges.push_back(badgeLabel);
    layerTints_.push_back(row.tint);
    return widget;
}

// The whole-system view is seeing every process, which only root does; there is no settings
// pane to open for it, so the not-granted row keeps its advice without the button.
QWidget* RulesAndSettingsView::fullDiskAccessRow(ResolvedLanguage lang) {
    const bool granted = context_.coordinator->hasFullDiskAccess.get();
    // Built apart from layerRow and not recorded in the layer lists, so their indexes cover the
    // protection layers alone.
    auto* widget = new QWidget;
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(icon(granted ? "externaldrive.fill.badge.checkmark" : "externaldrive.fill.badge.exclamationmark",
                           granted ? QBTheme::good() : QBTheme::warning(), 18),
                      0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    widgets_.diskAccessTitle =
        elided(localized("Whole-System Process View (root)", "Widok wszystkich procesów (root)", lang),
               textFont(13, QFont::DemiBold), QBTheme::textPrimary(), Qt::ElideRight);
    widgets_.diskAccessDetail =
        wrapped(granted ? localized("Granted — every process's open files (/proc/PID/fd) are directly observable.",
                             "Przyznano — otwarte pliki każdego procesu (/proc/PID/fd) są bezpośrednio monitorowane.", lang)
                        : localized("Recommended for seeing vault files opened by every process: run as root.",
                             "Zalecane, aby widzieć pliki sejfów otwierane przez każdy proces: uruchom jako root.", lang),
                mono(11), QBTheme::textSecondary(), 2);
    texts->addWidget(widgets_.diskAccessTitle);
    texts->addWidget(widgets_.diskAccessDetail);
    layout->addLayout(texts, 1);
    // The label exists only in the granted case; diskAccessLabel stays null otherwise, and readers
    // of it have to allow for that.
    if (granted) {
        widgets_.diskAccessLabel = label(localized("GRANTED", "PRZYZNANO", lang), mono(10, QFont::Bold), QBTheme::good());
        layout->addWidget(widgets_.diskAccessLabel, 0, Qt::AlignVCenter);
    }
    return widget;
}

// Adds the current limit when it is not among the supported ones, so the picker can find and
// select it instead of showing an empty choice. If the supported limits were 100 and 500, a
// current value of 300 would give 100, 300, 500. A value already present is not added twice, and
// the list then keeps its original order.
std::vector<int64_t> RulesAndSettingsView::retentionOptions(int64_t current) {
    const auto& base = ProtectionCoordinator::supportedMaxAccessLogEventLimits;
    std::vector<int64_t> options(base.begin(), base.end());
    if (std::find(options.begin(), options.end(), current) == options.end()) {
        options.push_back(current);
        std::sort(options.begin(), options.end());
    }
    return options;
}

// The number is written without digit grouping, so 5000 reads "5000 events · max 3 days" in
// English.
QString RulesAndSettingsView::retentionTitle(int64_t events, ResolvedLanguage lang) {
    return QString::number(events) + localized(" events · max 3 days", " zdarzeń · maks. 3 dni", lang);
}

// Groups the states into good, waiting and failed; idle and checking break out of the switch to
// the neutral colour, as does a value outside the enumerators.
QColor RulesAndSettingsView::updateStatusTint(const AutoUpdateStatus& status) {
    using Case = AutoUpdateStatus::Case;
    switch (status.kind) {
        case Case::upToDate:
        case Case::readyToInstall:
        case Case::installing:
            return QBTheme::good();
        case Case::updateAvailable:
        case Case::downloading:
        case Case::verifyingSignature:
        case Case::deferredPendingHeldAlerts:
            return QBTheme::warning();
        case Case::error:
            return QBTheme::critical();
        case Case::idle:
        case Case::checking:
            break;
    }
    return QBTheme::textSecondary();
}

// Decides which buttons the update row offers, in display order. An error with a staged update
// gives the file-manager button and a prominent install button; an error without one gives Check
// Now. A deferred or ready update gives the install button alone. In the remaining states Check
// Now appears, greyed out while a check is running.
std::vector<RulesAndSettingsView::UpdateAction> RulesAndSettingsView::updateActions(
    const AutoUpdateStatus& status, const std::optional<AutoUpdateError>& lastError, bool hasStagedVerifiedUpdate) {
    using Case = AutoUpdateStatus::Case;
    using Kind = UpdateAction::Kind;
    std::vector<UpdateAction> actions;
    const bool failed = status.kind == Case::error;
    // Independent of the branches below, so this action can come in front of either the retry or
    // the install buttons. It needs both the error state and a stored error that asks for it; an
    // old error left over after a later success adds nothing.
    if (failed && lastError && lastError->requiresAppManagementSettings()) actions.push_back({Kind::appManagement});
    if (failed && hasStagedVerifiedUpdate) {
        actions.push_back({Kind::showInFinder});
        // The second value marks the button as prominent. The third, given only for Check Now,
        // says whether it is enabled.
        actions.push_back({Kind::installAndRestart, true});
    } else if (status.kind == Case::deferredPendingHeldAlerts || status.kind == Case::readyToInstall) {
        actions.push_back({Kind::installAndRestart, true});
    } else {
        actions.push_back({Kind::checkNow, false, status.kind != Case::checking});
    }
    return actions;
}

// Check Now breaks to the final return, which also gives a title to a value outside the
// enumerators.
QString RulesAndSettingsView::updateActionTitle(UpdateAction::Kind kind, ResolvedLanguage lang) {
    switch (kind) {
        case UpdateAction::Kind::appManagement:
            return localized("App Management", "Zarządzanie aplikacjami", lang);
        case UpdateAction::Kind::showInFinder:
            return ViewTexts::showInFileManager(lang);
        case UpdateAction::Kind::installAndRestart:
            return localized("Install & Restart", "Zainstaluj i uruchom ponownie", lang);
        case UpdateAction::Kind::checkNow:
            break;
    }
    return localized("Check Now", "Sprawdź teraz", lang);
}

QString RulesAndSettingsView::feedLine(const std::string& manifestURL, ResolvedLanguage lang) {
    return localized("Feed: ", "Kanał: ", lang) + q(manifestURL) +
           localized(" · Publisher team ID WQ3ZX9RM2P + SHA-256 · Never restarts without your click",
              " · Identyfikator zespołu wydawcy WQ3ZX9RM2P + SHA-256 · Nigdy nie restartuje bez Twojej zgody", lang);
}

// Builds the preference rows from the coordinator's current values and connects each control
// straight to the coordinator. The view keeps no copy of a setting, so a change made elsewhere
// shows up with the next rebuild.
QWidget* RulesAndSettingsView::preferencesCard(ResolvedLanguage lang) {
    auto coordinator = context_.coordinator;
    auto& c = *coordinator;
    QVBoxLayout* content = nullptr;
    auto* card = sectionCard(14, &content);
    widgets_.preferencesCardTitle =
        cardTitle(localized("TRAY, LANGUAGE & ENFORCEMENT PREFERENCES", "PREFERENCJE ZASOBNIKA, JĘZYKA I OCHRONY", lang));
    content->addWidget(widgets_.preferencesCardTitle);

    // Covers the rows made of a title, a description and one control, with a line after each. It
    // captures this function's locals by reference and must not outlive the call. The
    // start-at-login and update rows are built separately, as their second line is a recorded
    // status label.
    auto addRow = [&](const QString& title, const QString& description, QWidget* control) {
        auto* row = new QWidget;
        QVBoxLayout* left = nullptr;
        auto* layout = preferenceRow(row, &left);
        left->addWidget(label(title, textFont(13, QFont::DemiBold), QBTheme::textPrimary()));
        left->addWidget(wrapped(description, mono(11), QBTheme::textSecondary(), 2));
        layout->addWidget(control, 0, Qt::AlignVCenter);
        content->addWidget(row);
        content->addWidget(new Hairline);
    };

    // Language.
    const ResolvedLanguage detected = LocalizationManager::detectSystemLanguage(preferredLanguages_);
    auto* language = picker();
    for (const AppLanguage option : EnumCases<AppLanguage>::values)
        language->addItem(q(pickerTitle(option, lang, detected)), int(option));
    // The item is found by its stored enum value and not by position, so the order of the options
    // can change without selecting the wrong one.
    language->setCurrentIndex(language->findData(int(c.appLanguage.get())));
    // activated is emitted for a choice by the user and not for setCurrentIndex, so filling and
    // preselecting the picker during a rebuild does not write the setting back. The policy and
    // retention pickers depend on the same behaviour.
    connect(language, &QComboBox::activated, this, [coordinator, language](int index) {
        coordinator->appLanguage.set(AppLanguage(language->itemData(index).toInt()));
    });
    widgets_.languagePicker = language;
    addRow(localized("Interface Language", "Język interfejsu", lang),
           localized("Automatically follows your Linux language by default, or lets you pin English or Polish.",
              "Domyślnie dopasowuje się automatycznie do języka systemu Linux lub pozwala wybrać Polski / English.", lang),
           language);

    // Default policy.
    auto* policy = picker();
    for (const VaultProtectionMode mode : EnumCases<VaultProtectionMode>::values)
        policy->addItem(q(localizedTitle(mode, lang)), int(mode));
    policy->setCurrentIndex(policy->findData(int(c.globalMode.get())));
    // This choice goes through the coordinator's setGlobalProtectionMode, while the language and
    // retention pickers set their property directly.
    connect(policy, &QComboBox::activated, this, [coordinator, policy](int index) {
        coordinator->setGlobalProtectionMode(VaultProtectionMode(policy->itemData(index).toInt()));
    });
    widgets_.policyPicker = policy;
    addRow(localized("Default Enforcement Policy", "Domyślny tryb egzekwowania ochrony", lang),
           localized("Armed freezes unauthorized readers with SIGSTOP and prompts you; Strict kills immediately.",
              "Uzbrojony zamraża obce procesy sygnałem SIGSTOP i pyta o decyzję; Ścisły kończy je natychmiast.", lang),
           policy);

    // Retention.
    auto* retention = picker();
    // retentionOptions includes the current value even when it is not a supported limit, so the
    // findData call below has an item to find.
    for (const int64_t n : retentionOptions(c.maxAccessLogEvents.get()))
        retention->addItem(retentionTitle(n, lang), QVariant::fromValue<qlonglong>(n));
    // Wrapped as qlonglong just like the stored items, so like is compared with like. The explicit
    // type is also needed because int64_t is long on 64-bit Linux, which matches no single
    // QVariant constructor.
    retention->setCurrentIndex(retention->findData(QVariant::fromValue<qlonglong>(c.maxAccessLogEvents.get())));
    connect(retention, &QComboBox::activated, this, [coordinator, retention](int index) {
        coordinator->maxAccessLogEvents.set(retention->itemData(index).toLongLong());
    });
    widgets_.retentionPicker = retention;
    addRow(localized("Activity Log Retention Limit", "Limit pamięci dziennika dostępu", lang),
           localized("Keeps events for at most 3 days or up to the chosen limit, automatically overwriting oldest entries.",
              "Przechowuje zdarzenia maksymalnie przez 3 dni lub do wybranego limitu, nadpisując najstarsze wpisy.", lang),
           retention);

    // Start at login: the coordinator answers at once, so the switch shows its state straight after.
    {
        auto* row = new QWidget;
        QVBoxLayout* left = nullptr;
        auto* layout = preferenceRow(row, &left);
        const bool enabled = c.launchAtLoginEnabled.get();
        const QString title = ViewTexts::startAtLoginTitle(lang);
        left->addWidget(label(title, textFont(13, QFont::DemiBold), QBTheme::textPrimary()));
        widgets_.launchAtLoginNote = elided(q(c.launchAtLoginStatusNote.get()), mono(11),
                                            enabled ? QBTheme::good() : QBTheme::textSecondary(), Qt::ElideMiddle);
        left->addWidget(widgets_.launchAtLoginNote);
        auto* toggle = new ToggleSwitch(title);
        toggle->setChecked(enabled);
        // The click has already flipped the switch, but the coordinator may end up in another
        // state, so the switch is set from the property after the call. setChecked does not emit
        // clicked, so this cannot loop. Should the call itself lead to a rebuild, the old switch
        // is still alive here, because rebuild deletes old content later.
        connect(toggle, &QAbstractButton::clicked, this, [coordinator, toggle](bool on) {
            coordinator->setLaunchAtLoginEnabled(on);
            toggle->setChecked(coordinator->launchAtLoginEnabled.get());
        });
        widgets_.launchAtLoginSwitch = toggle;
        layout->addWidget(toggle, 0, Qt::AlignVCenter);
        content->addWidget(row);
        content->addWidget(new Hairline);
    }

    // Confirm before quitting.
    const QString confirmTitle =
        localized("Confirm Before Quitting Quellbarrow", "Potwierdzaj przed zamknięciem Quellbarrow", lang);
    auto* confirm = new ToggleSwitch(confirmTitle);
    confirm->setChecked(c.confirmBeforeQuit.get());
    connect(confirm, &QAbstractButton::clicked, this, [coordinator](bool on) { coordinator->confirmBeforeQuit.set(on); });
    widgets_.confirmBeforeQuitSwitch = confirm;
    addRow(confirmTitle,
           localized("Shows a confirmation prompt before disarming protection and exiting the system tray.",
              "Wyświetla okno potwierdzenia przed wyłączeniem ochrony i zamknięciem ikony w zasobniku systemowym.", lang),
           confirm);

    // The last row, so no line follows it.
    content->addWidget(updatesRow(lang));
    return card;
}

// Shows the update status with its actions and the automatic-update switch, or a short notice with
// a disabled switch when this build offers no updates. In that second case feedLine stays null and
// updateButtons empty, and the switch has no handler.
QWidget* RulesAndSettingsView::updatesRow(ResolvedLanguage lang) {
    auto coordinator = context_.coordinator;
    auto& c = *coordinator;
    auto* row = new QWidget;
    QVBoxLayout* left = nullptr;
    auto* layout = preferenceRow(row, &left, 3);
    const QString title = localized("Automatically Check & Download Signed Updates",
                                    "Automatycznie sprawdzaj i pobieraj podpisane aktualizacje", lang);
    left->addWidget(label(title, textFont(13, QFont::DemiBold), QBTheme::textPrimary()));

    // A build without the publisher's key verifies nothing, so it offers nothing: switch off and
    // disabled, no actions, no feed.
    const bool available = c.updatesAvailableForThisBuild();
    // A copy, so the summary text, its tint and the choice of buttons below all come from the same
    // status.
    const AutoUpdateStatus status = c.autoUpdateStatus.get();
    if (!available) {
        widgets_.updateStatusLine = wrapped(localized("Updates for this build come from your package manager.",
                                                      "Aktualizacje tej wersji dostarcza menedżer pakietów.", lang),
                                            mono(11), QBTheme::textSecondary(), 3);
        left->addWidget(widgets_.updateStatusLine);
        auto* toggle = new ToggleSwitch;
        toggle->setChecked(false);
        toggle->setEnabled(false);
        widgets_.autoUpdateSwitch = toggle;
        layout->addWidget(toggle, 0, Qt::AlignVCenter);
        return row;
    }
    widgets_.updateStatusLine =
        wrapped(q(status.localizedSummaryText(lang)), mono(11), updateStatusTint(status), 3);
    // Elided in the middle, because the feed address stands near the start and the notes at the
    // end; the tooltip holds the whole line.
    widgets_.feedLine = elided(feedLine(c.updateManifestFeedURLString(), lang), mono(10), QBTheme::textMuted(),
                               Qt::ElideMiddle);
    left->addWidget(widgets_.updateStatusLine);
    left->addWidget(widgets_.feedLine);

    auto* right = new QHBoxLayout;
    right->setSpacing(8);
    // The buttons appear in the order updateActions gives them, with the switch to their right.
    // updateButtons holds just the buttons created here, so its indexes can differ from those of
    // the action list.
    for (const auto& action : updateActions(status, c.lastAutoUpdateError.get(), c.hasStagedVerifiedUpdate())) {
        // This system has no App Management pane to send the user to.
        if (action.kind == UpdateAction::Kind::appManagement) continue;
        auto* button = borderedButton(updateActionTitle(action.kind, lang), action.prominent);
        button->setEnabled(action.enabled);
        // The kind is copied into the handler, because `action` refers to a list that is gone once
        // the loop ends. The coordinator is captured by value for the same reason, as it is a
        // local here.
        connect(button, &QAbstractButton::clicked, this, [coordinator, kind = action.kind] {
            switch (kind) {
                case UpdateAction::Kind::appManagement:
                    coordinator->openAppManagementPrivacySettings();
                    break;
                case UpdateAction::Kind::showInFinder:
                    coordinator->revealStagedUpdateInFinder();
                    break;
                case UpdateAction::Kind::installAndRestart:
                    coordinator->installStagedUpdateNow();
                    break;
                case UpdateAction::Kind::checkNow:
                    coordinator->checkForUpdates(true);
                    break;
            }
        });
        widgets_.updateButtons.push_back(button);
        right->addWidget(button, 0, Qt::AlignVCenter);
    }
    auto* toggle = new ToggleSwitch(title);
    toggle->setChecked(c.autoUpdateEnabled.get());
    connect(toggle, &QAbstractButton::clicked, this, [coordinator](bool on) { coordinator->autoUpdateEnabled.set(on); });
    widgets_.autoUpdateSwitch = toggle;
    right->addWidget(toggle, 0, Qt::AlignVCenter);
    layout->addLayout(right, 0);
    return row;
}

// Lists the trust rules with scope, path, expiry and a delete button, or a single sentence when
// there are none to show. Expiry times are formatted but not compared with the clock, so a rule
// stays listed until the coordinator drops it and the view is rebuilt.
QWidget* RulesAndSettingsView::trustRulesCard(ResolvedLanguage lang) {
    auto coordinator = context_.coordinator;
    const auto& c = *coordinator;
    // Rules tied to a process ID are left out, and the header's count covers just the ones shown:
    // five rules, two of them with a PID, read as 3. The pointers refer to the coordinator's own
    // list, so they are used within this call and not stored.
    std::vector<const TrustRule*> visible;
    for (const auto& rule : c.trustRules.get())
        if (!rule.allowedPID) visible.push_back(&rule);

    QVBoxLayout* content = nullptr;
    auto* card = sectionCard(12, &content);
    auto* header = new QHBoxLayout;
    widgets_.rulesHeader =
        cardTitle(localized("ACTIVE USER ALLOW / DENY RULES (", "AKTYWNE REGUŁY UŻYTKOWNIKA ZEZWÓL / BLOKUJ (", lang) +
                  QString::number(visible.size()) + QStringLiteral(")"));
    header->addWidget(widgets_.rulesHeader);
    header->addStretch(1);
    // The condition is about visible rules, so with nothing but PID-bound rules there is no purge
    // button and purgeButton stays null.
    if (!visible.empty()) {
        PaintedButton::Look look;
        look.font = mono(11);
        look.foreground = QBTheme::accent();
        auto* purge = new PaintedButton(look);
        purge->setText(localized("Purge Expired", "Usuń wygasłe", lang));
        connect(purge, &QAbstractButton::clicked, this, [coordinator] { coordinator->purgeExpiredRules(); });
        widgets_.purgeButton = purge;
        header->addWidget(purge);
    }
    content->addLayout(header);

    if (visible.empty()) {
        widgets_.rulesEmptyText = wrapped(
            localized("No custom overrides active — only verified vault owner applications and CLI tools are permitted.",
               "Brak własnych wyjątków — dostęp mają wyłącznie zweryfikowane aplikacje właścicieli sejfów i narzędzia CLI.",
               lang),
            mono(11.5), QBTheme::textSecondary(), 2);
        widgets_.rulesEmptyText->setContentsMargins(0, 10, 0, 10);
        // QWIDGETSIZE_MAX is Qt's value for no limit, so the margins of 10 above and below add to
        // the label's height instead of taking room from its lines.
        widgets_.rulesEmptyText->setMaximumHeight(QWIDGETSIZE_MAX);
        content->addWidget(widgets_.rulesEmptyText);
        return card;
    }

    const auto& vaults = c.vaults.get();
    for (const TrustRule* rule : visible) {
        QString scope;
        // A rule without a vault ID applies to all vaults. One whose vault is no longer in the
        // list falls back to the ID as its name, so the row still says what it refers to.
        if (!rule->vaultID) {
            scope = localized("All Vaults", "Wszystkie sejfy", lang);
        } else {
            const auto vault = std::find_if(vaults.begin(), vaults.end(),
                                            [&](const ProtectedVault& v) { return v.id == *rule->vaultID; });
            scope = q(L10n::localizedVaultName(*rule->vaultID, vault != vaults.end() ? vault->name : *rule->vaultID, lang));
        }
        // Any action other than allow gets the critical colour.
        const QColor tint = rule->action == RuleAction::allow ? QBTheme::good() : QBTheme::critical();

        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 6, 0, 6);
        layout->setSpacing(12);
        QLabel* badgeLabel = nullptr;
        layout->addWidget(badge(q(localizedTitle(rule->action, lang)).toUpper(), tint, 0.15, 3, &badgeLabel), 0,
                          Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        // The process name and scope are cut at the end, the path below in the middle, so the
        // executable's file name stays visible.
        auto* first = elided(q(rule->processName) + QStringLiteral(" → ") + scope, textFont(12.5, QFont::DemiBold),
                             QBTheme::textPrimary(), Qt::ElideRight);
        auto* second = elided(q(rule->executablePath), mono(10.5), QBTheme::textSecondary(), Qt::ElideMiddle);
        texts->addWidget(first);
        texts->addWidget(second);
        layout->addLayout(texts, 1);
        // No expiry time means that the rule is permanent. Otherwise the time is shown in short
        // local form.
        const QString expiry = rule->expiresAt ? localized("Expires ", "Wygasa ", lang) + q(shortLocalTime(*rule->expiresAt))
                                               : localized("Permanent", "Stała", lang);
        auto* expiryLabel = label(expiry, mono(10.5), QBTheme::textMuted());
        layout->addWidget(expiryLabel, 0, Qt::AlignVCenter);
        PaintedButton::Look look;
        look.symbol = "trash";
        look.iconSize = 13;
        look.foreground = QBTheme::critical();
        auto* trash = new PaintedButton(look);
        // Copies the rule's ID, not the pointer: by the time of the click the coordinator's list
        // may have changed and the pointer would be stale.
        connect(trash, &QAbstractButton::clicked, this, [coordinator, id = rule->id] { coordinator->removeTrustRule(id); });
        layout->addWidget(trash, 0, Qt::AlignVCenter);

        content->addWidget(row);
        content->addWidget(new Hairline);
        // One entry per visible rule goes into each of these five lists, so an index picks out the
        // parts of the same row. When no rule is visible the function has returned earlier and
        // they stay empty.
        widgets_.ruleBadges.push_back(badgeLabel);
        widgets_.ruleFirstLines.push_back(first);
        widgets_.ruleSecondLines.push_back(second);
        widgets_.ruleExpiries.push_back(expiryLabel);
        widgets_.ruleDeleteButtons.push_back(trash);
    }
    return card;
}

}  // namespace qb
