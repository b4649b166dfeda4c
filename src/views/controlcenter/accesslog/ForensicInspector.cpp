/*
 * Builds the pane for one logged access event. The constructor creates the widgets once from two
 * forms of the event: shown_, a copy with masked arguments, supplies the texts and what gets
 * copied, while event_ supplies the verdict chip, the held check and the coordinator calls. Later
 * changes are limited to the header copy button, restyled through setCopiedFeedbackLabel, and to
 * ClampedText, which refits its text when its width changes. Copying goes out through hooks_.copy
 * with the text and its confirmation; the clipboard is not touched here.
 */
#include "views/controlcenter/accesslog/ForensicInspector.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QTextEdit>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "coordinator/ProtectionCoordinator.h"
#include "engine/SecretRedaction.h"
#include "models/StoredTextTranslation.h"
#include "views/QBTheme.h"
#include "views/SymbolIcons.h"
#include "views/widgets/Hairline.h"
#include "views/widgets/PaintedButton.h"
#include "views/widgets/RoundedPanel.h"
#include "views/widgets/Style.h"
#include "views/widgets/VerdictChip.h"

namespace qb {

namespace {

using Style::localized;
using Style::mono;

// Opacity runs from 0 to 1 and becomes an 8-bit alpha: 0.1 gives 25.5, rounded to 26.
QColor white(qreal opacity) { return QColor(255, 255, 255, qRound(255 * opacity)); }

QString qs(const std::string& text) { return QString::fromStdString(text); }


// The separator goes in only once some text has been written, so the result never gains a leading
// one, and an empty list gives an empty string. With ", " the parts "a" and "b" become "a, b".
QString joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return qs(out);
}

// Selectable text wrapped anywhere (a path has no spaces), held to `maxLines` lines: the text that
// does not fit is cut in the middle or at the end. It keeps its full height.
class ClampedText : public QTextEdit {
public:
    ClampedText(QString text, const QFont& f, const QColor& color, int maxLines, Qt::TextElideMode mode, QWidget* parent)
        : QTextEdit(parent), full_(std::move(text)), maxLines_(maxLines), mode_(mode) {
        setReadOnly(true);
        // Read-only text still needs both flags for selecting by mouse and by keyboard.
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setFrameShape(QFrame::NoFrame);
        // With both scroll bars off, the viewport width does not depend on the text, so a refit
        // cannot change the width it was computed for.
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Must stay the same wrap mode as in lineCount(), or the measured line count would not
        // match what is drawn.
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setFont(f);
        // The default document margin would narrow the lines and add height that lineCount() and
        // fit() do not reckon with.
        document()->setDocumentMargin(0);
        setStyleSheet(QStringLiteral("QTextEdit { background: transparent; border: none; color: rgba(%1, %2, %3, %4); }")
                          .arg(color.red())
                          .arg(color.green())
                          .arg(color.blue())
                          .arg(color.alphaF()));
        viewport()->setAutoFillBackground(false);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Provisional width, so the widget has text and a height before the layout gives it a real
        // width; resizeEvent() then refits. It comes after setFont() because the measuring uses
        // font().
        fit(300);
    }

    QString shownText() const { return toPlainText(); }

protected:
    // fit() sets a fixed height, which can bring another resize event. Comparing widths ends that
    // cycle, since a change of height alone needs no new fit.
    void resizeEvent(QResizeEvent* event) override {
        QTextEdit::resizeEvent(event);
        if (viewport()->width() != fittedWidth_) fit(viewport()->width());
    }

private:
    // Lays the text out off screen and counts its lines, stopping one past the limit: with
    // maxLines_ 3, a text of fifty lines returns 4, which is enough to say that it does not fit.
    // The result is at least 1, so empty text keeps the height of one line.
    int lineCount(const QString& text, int width) const {
        QTextLayout layout(text, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        int lines = 0;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            if (++lines > maxLines_) break;
        }
        layout.endLayout();
        return std::max(lines, 1);
    }

    // Shortens full_ to `kept` characters plus the ellipsis. In the middle mode the head gets the
    // odd character: keeping 5 of "abcdefghij" gives "abc…ij", while the end mode gives "abcde…".
    QString cut(qsizetype kept) const {
        const QString ellipsis = QStringLiteral("…");
        if (mode_ == Qt::ElideMiddle) return full_.left(kept - kept / 2) + ellipsis + full_.right(kept / 2);
        return full_.left(kept) + ellipsis;
    }

    // Chooses the longest text that fits the width, then sets the height to match. It starts from
    // full_ each time, so a widened pane gets back characters that a narrower one had cut.
    void fit(int width) {
        fittedWidth_ = width;
        // A floor for the measuring, so that a zero or tiny width during layout does not put
        // nearly every character on its own line.
        const int usable = std::max(width, 40);
        QString shown = full_;
        if (lineCount(full_, usable) > maxLines_) {
            // Binary search for the largest number of kept characters that fits. The whole text is
            // already known not to fit, so the search ends at size - 1.
            qsizetype low = 0, high = full_.size() - 1;
            while (low < high) {
                // Rounding up is what lets the loop end: with low 4 and high 5, mid is 5, and
                // either branch closes the range. Rounded down, mid would be 4 and low = mid would
                // repeat forever.
                const qsizetype mid = (low + high + 1) / 2;
                if (lineCount(cut(mid), usable) <= maxLines_)
                    low = mid;
                else
                    high = mid - 1;
            }
            shown = cut(low);
        }
        // Setting the text drops the user's selection, so it is left alone when the cut comes out
        // the same.
        if (toPlainText() != shown) setPlainText(shown);
        const int lines = std::min(lineCount(shown, usable), maxLines_);
        // Rounds up so that fractional line spacing does not clip the last line: three lines of
        // 13.5 make 40.5, then 41, and 43 with the two spare pixels.
        setFixedHeight(int(std::ceil(QFontMetricsF(font()).lineSpacing() * lines)) + 2);
    }

    // The uncut text; the editor itself may hold only a shortened form.
    QString full_;
    int maxLines_;
    Qt::TextElideMode mode_;
    // The width of the last fit; -1 matches no real width.
    int fittedWidth_ = -1;
};

// With a tint, the button is filled and its text white; without one, it gets a faint white fill,
// the primary text colour and a border. The expanding width lets stacked buttons fill the column.
PaintedButton* verdictButton(const char* symbol, const QString& text, QFont::Weight weight,
                             std::optional<QColor> tint, QWidget* parent) {
    PaintedButton::Look look;
    look.symbol = symbol;
    look.iconSize = 11;
    look.font = mono(11, weight);
    look.foreground = tint ? QColor(Qt::white) : QBTheme::textPrimary();
    look.fill = tint ? QBTheme::fillUnderWhiteText(*tint) : white(0.1);
    if (!tint) look.border = QBTheme::glassBorder();
    look.radius = 6;
    look.paddingX = 10;
    look.paddingY = 6;
    auto* button = new PaintedButton(look, parent);
    button->setText(text);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return button;
}

}  // namespace

// Works on a copy because the logged event is shared. Only the actor's arguments are replaced; the
// other members stay as logged.
AccessEvent ForensicInspector::maskedForDisplay(const AccessEvent& event) {
    AccessEvent masked = event;
    masked.actor.arguments = SecretRedaction::maskArguments(masked.actor.arguments);
    return masked;
}

// The event must not be null. shown_ is initialised from event_, not from the parameter, which has
// been moved from by then; this relies on event_ being declared before shown_.
ForensicInspector::ForensicInspector(const ControlCenterContext& context, AccessEventList::Shared event,
                                     ResolvedLanguage lang, Hooks hooks, QWidget* parent)
    : QWidget(parent),
      context_(context),
      event_(std::move(event)),
      shown_(maskedForDisplay(*event_)),
      lang_(lang),
      hooks_(std::move(hooks)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    QFont titleFont = mono(10, QFont::Bold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    header->addWidget(Style::label(localized("EVENT FORENSICS", "ANALIZA ZDARZENIA", lang_), titleFont,
                                                QBTheme::textMuted(), this));
    header->addStretch();
    header->addSpacing(4);
    headerCopy_ = new PaintedButton(PaintedButton::Look{}, this);
    headerCopy_->setToolTip(
        localized("Copy formatted forensic report to clipboard", "Kopiuj sformatowany raport analizy do schowka", lang_));
    // Gives the button its symbol, colours and text, so it has to follow the creation of
    // headerCopy_ and the initialisation of hooks_.
    setCopiedFeedbackLabel(hooks_.copiedFeedbackLabel);
    // The report is formatted at the click, from the masked copy.
    connect(headerCopy_, &QAbstractButton::clicked, this,
            [this] { hooks_.copy(qs(shown_.formattedForensicReport(lang_)), copiedText()); });
    header->addWidget(headerCopy_);
    options_ = new QToolButton(this);
    options_->setAutoRaise(true);
    options_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"
                                           "QToolButton::menu-indicator { image: none; }"));
    options_->setIcon(SymbolIcons::icon("ellipsis.circle", QBTheme::textSecondary(), 14));
    options_->setToolTip(localized("More copy options", "Więcej opcji kopiowania", lang_));
    options_->setAccessibleName(options_->toolTip());
    // Needs options_ to exist, as it connects the button to the menu.
    buildMenu();
    header->addWidget(options_);
    header->addWidget(new VerdictChip(event_->verdict, context_.l10n, this));
    column->addLayout(header);

    column->addWidget(new ClampedText(qs(shown_.localizedAlertHeadline(lang_)), Style::font(14, QFont::Bold),
                                      QBTheme::textPrimary(), 3, Qt::ElideRight, this));
    auto* reason = new ClampedText(qs(shown_.reason), Style::font(11.5), QBTheme::textSecondary(), 4, Qt::ElideRight, this);
    reason->setObjectName(QStringLiteral("reason"));
    column->addWidget(reason);
    // Without a note there is no panel and note_ stays null, which callers of resolutionNoteText()
    // must expect.
    if (shown_.resolutionNote) {
        auto* panel = new RoundedPanel(8, QBTheme::withOpacity(QBTheme::good(), 0.12), std::nullopt, this);
        auto* inner = new QVBoxLayout(panel);
        inner->setContentsMargins(8, 8, 8, 8);
        note_ = new ClampedText(qs(L10n::localizedResolutionNote(*shown_.resolutionNote, lang_)),
                                mono(11, QFont::DemiBold), QBTheme::good(), 3, Qt::ElideRight, panel);
        inner->addWidget(note_);
        column->addWidget(panel);
    }

    // Read once, at construction. For a process that is not held, the three button pointers stay
    // null.
    if (event_->isProcessCurrentlyHeld) {
        auto* buttons = new QVBoxLayout;
        buttons->setSpacing(6);
        allowOnce_ = verdictButton("play.fill", localized("Allow Once & Resume (SIGCONT)", "Zezwól raz i wznów (SIGCONT)", lang_),
                                   QFont::Bold, QBTheme::accent(), this);
        allowFive_ = verdictButton("clock.badge.checkmark", localized("Allow 5m & Resume", "Zezwól na 5 min i wznów", lang_),
                                   QFont::DemiBold, std::nullopt, this);
        deny_ = verdictButton("xmark.octagon.fill", localized("Deny & Terminate (SIGKILL)", "Odrzuć i zakończ (SIGKILL)", lang_),
                              QFont::Bold, QBTheme::critical(), this);
        // The verdicts act on the event as logged, not on the masked copy shown.
        const auto coordinator = context_.coordinator;
        // Each handler captures the shared event and the coordinator by value and reads nothing
        // through `this`.
        const auto logged = event_;
        connect(allowOnce_, &QAbstractButton::clicked, this,
                [coordinator, logged] { coordinator->allowEvent(*logged, RuleDuration::once, false); });
        connect(allowFive_, &QAbstractButton::clicked, this,
                [coordinator, logged] { coordinator->allowEvent(*logged, RuleDuration::fiveMinutes, false); });
        connect(deny_, &QAbstractButton::clicked, this,
                [coordinator, logged] { coordinator->denyAndKillEvent(*logged, false); });
        buttons->addWidget(allowOnce_);
        buttons->addWidget(allowFive_);
        buttons->addWidget(deny_);
        column->addLayout(buttons);
    }

    // Taken from the masked copy, so the command line field below shows and copies masked
    // arguments.
    const auto& actor = shown_.actor;
    column->addWidget(new Hairline(this));
    addField(column, localized("VAULT", "SEJF", lang_),
             qs(L10n::localizedVaultName(shown_.vaultID, shown_.vaultName, lang_) + " (" +
                localizedTitle(shown_.vaultCategory, lang_) + ")"));
    addField(column, localized("TOUCHED PATH", "ŚCIEŻKA ZASOBU", lang_), qs(shown_.touchedPath));
    // Optional details get a field only when present, so the length of fields_ varies and a field
    // cannot be found by a fixed index.
    if (shown_.openedByPath)
        addField(column, localized("OPENED BY PATH", "ŚCIEŻKA OTWARCIA", lang_), qs(*shown_.openedByPath));
    addField(column, localized("DETECTION LAYER", "WARSTWA DETEKCJI", lang_), qs(L10n::localizedDetectionLayer(shown_.detectionLayer, lang_)));
    addField(column, localized("THREAT CLASS", "KLASA ZAGROŻENIA", lang_), qs(localizedTitle(shown_.threatKind, lang_)));
    column->addWidget(new Hairline(this));
    addField(column, localized("PROCESS", "PROCES", lang_),
             QStringLiteral("%1 (PID %2, PPID %3)").arg(qs(actor.processName)).arg(actor.pid).arg(actor.ppid));
    addField(column, localized("EXECUTABLE", "PLIK WYKONYWALNY", lang_), qs(actor.executablePath));
    addField(column, localized("PROCESS TREE", "DRZEWO PROCESÓW", lang_), qs(actor.displayChain()));
    // The arguments are joined here with single spaces and no quoting, while the menu's command
    // line entry takes its text from commandLineDisplay().
    if (!actor.arguments.empty())
        addField(column, localized("COMMAND LINE", "WIERSZ POLECEŃ", lang_), joined(actor.arguments, " "));
    addField(column, localized("CODE SIGNATURE", "PODPIS KODU", lang_), qs(actor.codeSignature.localizedStatusBadge(lang_)));
    if (actor.codeSignature.bundleID) addField(column, QStringLiteral("BUNDLE ID"), qs(*actor.codeSignature.bundleID));
    if (actor.codeSignature.teamID) addField(column, QStringLiteral("TEAM ID"), qs(*actor.codeSignature.teamID));
    if (!actor.suspiciousFlags.empty())
        addField(column, localized("INJECTION FLAGS", "FLAGI WSTRZYKIWANIA", lang_), joined(actor.suspiciousFlags, ", "));
    // Takes up the spare height, keeping the fields together at the top.
    column->addStretch();
}

QString ForensicInspector::copiedText() const { return localized("Copied!", "Skopiowano!", lang_); }

// Builds a complete look on each call, so nothing of the previous state lingers. A label gives the
// checkmark in the good colour with that text; no label brings back the plain copy button.
void ForensicInspector::setCopiedFeedbackLabel(const std::optional<std::string>& label) {
    PaintedButton::Look look;
    look.iconSize = 9.5;
    look.font = mono(10, QFont::Bold);
    look.spacing = 4;
    look.radius = 6;
    look.paddingX = 8;
    look.paddingY = 4;
    if (label) {
        look.symbol = "checkmark";
        look.foreground = QBTheme::good();
        look.fill = QBTheme::withOpacity(QBTheme::good(), 0.1);
        look.border = QBTheme::withOpacity(QBTheme::good(), 0.45);
    } else {
        look.symbol = "doc.on.doc";
        look.foreground = QBTheme::textPrimary();
        look.fill = white(0.1);
        look.border = QBTheme::glassBorder();
    }
    headerCopy_->setLook(look);
    headerCopy_->setText(label ? qs(*label) : localized("Copy", "Kopiuj", lang_));
}

// The texts are computed while the menu is built, not at the click. They stay right because shown_
// does not change after construction.
void ForensicInspector::buildMenu() {
    menu_ = new QMenu(this);
    // Takes the text by value, since the action's handler keeps its own copy long after this
    // helper has returned.
    const auto item = [this](const QString& title, QString text) {
        connect(menu_->addAction(Style::mnemonicFree(title)), &QAction::triggered, this,
                [this, text] { hooks_.copy(text, copiedText()); });
    };
    item(localized("Copy Formatted Report", "Kopiuj raport analizy", lang_), qs(shown_.formattedForensicReport(lang_)));
    item(localized("Copy Touched Path", "Kopiuj ścieżkę zasobu", lang_), qs(shown_.touchedPath));
    if (shown_.openedByPath)
        item(localized("Copy Opened By Path", "Kopiuj ścieżkę otwarcia", lang_), qs(*shown_.openedByPath));
    if (!shown_.actor.arguments.empty())
        item(localized("Copy Command Line", "Kopiuj wiersz poleceń", lang_), qs(shown_.actor.commandLineDisplay()));
    item(localized("Copy Executable Path", "Kopiuj ścieżkę pliku wyk.", lang_), qs(shown_.actor.executablePath));
    // The separator is added only together with the JSON entry, so the menu never ends in a bare
    // line.
    if (const auto json = shown_.singleEventJSONString()) {
        menu_->addSeparator();
        item(localized("Copy Raw Event JSON", "Kopiuj surowe JSON zdarzenia", lang_), qs(*json));
    }
    // Popped up rather than run in a nested loop, in which a redraw could delete this pane.
    connect(options_, &QAbstractButton::clicked, this,
            [this] { menu_->popup(options_->mapToGlobal(QPoint(0, options_->height()))); });
}

// Adds a label row with a copy button above the clamped value, and records the pair in fields_ in
// display order.
void ForensicInspector::addField(QVBoxLayout* column, const QString& label, const QString& value) {
    auto* field = new QVBoxLayout;
    field->setSpacing(3);
    auto* labelRow = new QHBoxLayout;
    labelRow->setSpacing(6);
    QFont labelFont = mono(9.5, QFont::Bold);
    labelFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    labelRow->addWidget(Style::label(label, labelFont, QBTheme::textMuted(), this));
    labelRow->addStretch();
    PaintedButton::Look look;
    look.symbol = "doc.on.doc";
    look.iconSize = 10;
    look.foreground = QBTheme::textMuted();
    auto* copy = new PaintedButton(look, this);
    const QString lower = label.toLower();
    // The label is lower-cased for the tooltip: "TOUCHED PATH" gives "Copy touched path".
    copy->setToolTip(lang_ == ResolvedLanguage::polish ? QStringLiteral("Kopiuj: ") + lower : QStringLiteral("Copy ") + lower);
    // The confirmation is in the language active at the click.
    const auto l10n = context_.l10n;
    // Captures the full value rather than reading the text widget, so a path cut in the middle on
    // screen is still copied whole.
    connect(copy, &QAbstractButton::clicked, this, [this, value, l10n] {
        hooks_.copy(value, localized("Copied!", "Skopiowano!", l10n->activeLanguage.get()));
    });
    labelRow->addWidget(copy);
    field->addLayout(labelRow);
    auto* text = new ClampedText(value, mono(11), QBTheme::textPrimary(), 6, Qt::ElideMiddle, this);
    field->addWidget(text);
    column->addLayout(field);
    // The pointers do not own their widgets; the pane does, as their Qt parent.
    fields_.push_back(Field{.label = label, .value = value, .valueText = text, .copyButton = copy});
}

}  // namespace qb
