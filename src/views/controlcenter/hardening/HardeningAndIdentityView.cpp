/*
 * Builds a scrolling tab of four cards and supplies the label, badge, divider and button-look
 * helpers they share. The constructor makes the lasting frame once: the header, the re-scan button
 * and four empty cards. It then connects the coordinator's signals, one to the rebuild of each
 * card, and the language signal to a rebuild of the whole tab. A card rebuild takes an empty stack
 * from freshContent, reads the coordinator's published values and creates its widgets anew, so
 * member pointers into a card hold only until its next rebuild. Clicks handled here call the
 * coordinator, whose published state then decides what is drawn.
 */
#include "views/controlcenter/hardening/HardeningAndIdentityView.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

#include "coordinator/ProtectionCoordinator.h"
#include "views/CoordinatorSignals.h"
#include "views/QBTheme.h"
#include "views/SymbolIcons.h"
#include "views/controlcenter/hardening/HardeningAndIdentityViewParts.h"
#include "views/widgets/Badge.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/GlassCard.h"
#include "views/widgets/Hairline.h"
#include "views/widgets/PaintedButton.h"
#include "views/widgets/RoundedPanel.h"
#include "views/widgets/Style.h"
#include "views/widgets/ToggleSwitch.h"

namespace qb {

using Style::mono;
using hardeningview::text;
using hardeningview::white;

namespace hardeningview {

QFont cardTitleFont() {
    QFont f = mono(10.5, QFont::Bold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    return f;
}

// The pixmap is rendered for the parent's device pixel ratio, or for 1 without a parent, so pass
// the parent to get a sharp icon on a scaled screen. A pixmap can't be asked what it shows, so the
// symbol name and color are also stored as the "symbol" and "tint" properties.
QLabel* iconLabel(const std::string& symbol, const QColor& color, qreal size, QWidget* parent) {
    auto* icon = new QLabel(parent);
    icon->setPixmap(SymbolIcons::pixmap(symbol, color, size, parent ? parent->devicePixelRatioF() : 1));
    icon->setProperty("symbol", QString::fromStdString(symbol));
    icon->setProperty("tint", color);
    icon->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return icon;
}

QWidget* badge(const QString& label, const QFont& font, const QColor& color, const QColor& fill,
               const std::optional<QColor>& border, qreal radius, int paddingX, int paddingY, QWidget* parent) {
    return new Badge(label, {.font = font, .foreground = color, .fill = fill, .border = border, .radius = radius,
                             .paddingX = paddingX, .paddingY = paddingY},
                     parent);
}

// The expanding width policy lets the line take the room its row has left, and the text is
// shortened to that width by the given mode. The height stays that of one line.
ElidedLabel* elidedLine(const QString& text, const QFont& font, const QColor& color, Qt::TextElideMode mode,
                        QWidget* parent) {
    auto* label = new ElidedLabel(text, font, color, mode, parent);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return label;
}

QWidget* divider(QWidget* parent) {
    auto* line = new Hairline(parent);
    line->setObjectName(QStringLiteral("divider"));
    return line;
}

// Without a tint the look is neutral: primary text on faint white with the glass border. With one,
// the same color serves at three strengths: full for text, 0.16 for the fill and 0.35 for the
// border.
PaintedButton::Look borderedLook(const std::optional<std::string>& symbol, const QFont& font,
                                 const std::optional<QColor>& tint) {
    PaintedButton::Look look;
    look.symbol = symbol;
    // QFontInfo reports the pixel size of the font in use even when the font was set in points,
    // where QFont::pixelSize() would return -1.
    look.iconSize = QFontInfo(font).pixelSize();
    look.font = font;
    look.foreground = tint ? *tint : QBTheme::textPrimary();
    look.fill = tint ? QBTheme::withOpacity(*tint, 0.16) : white(0.1);
    look.border = tint ? QBTheme::withOpacity(*tint, 0.35) : QBTheme::glassBorder();
    look.radius = 6;
    look.paddingX = 9;
    look.paddingY = 4;
    look.spacing = 5;
    return look;
}

// Starts from the bordered look and replaces only the colors and the border, so padding, radius
// and spacing stay equal and both kinds of button line up in a row. The text is white whatever the
// tint, which is why the fill is derived from the tint instead of using it as it is.
PaintedButton::Look prominentLook(const std::optional<std::string>& symbol, const QFont& font, const QColor& tint) {
    PaintedButton::Look look = borderedLook(symbol, font, tint);
    look.foreground = Qt::white;
    look.fill = QBTheme::fillUnderWhiteText(tint);
    look.border.reset();
    return look;
}

}  // namespace hardeningview

// The tab

HardeningAndIdentityView::HardeningAndIdentityView(const ControlCenterContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
    // The order matters: addCard uses scroll_ and column_, and the rebuild at the end writes to
    // the header labels and all four cards, so each of them has to exist by then.
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    scroll_ = Style::scrollArea(this);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    column_ = new QVBoxLayout(content);
    column_->setContentsMargins(24, 24, 24, 24);
    column_->setSpacing(20);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    // The header texts are left empty here; rebuild() fills them in, so that the first drawing and
    // a language change take the same path.
    title_ = Style::label(QString(), Style::font(23, QFont::Bold), QBTheme::textPrimary(),
                                       content);
    subtitle_ = Style::shrinkingLabel(mono(12), QBTheme::textSecondary(), 0.9, content);
    titles->addWidget(title_);
    titles->addWidget(subtitle_);
    header->addLayout(titles, 1);
    rescan_ = new PaintedButton(hardeningview::borderedLook("arrow.clockwise", mono(11.5, QFont::DemiBold), std::nullopt),
                                content);
    // Returns at once: the cards redraw when the scans publish.
    connect(rescan_, &QAbstractButton::clicked, this, [this] { context_.coordinator->refreshSecurityPosture(); });
    header->addWidget(rescan_);
    column_->addLayout(header);

    canaryCard_ = addCard();
    identityCard_ = addCard();
    hardeningCard_ = addCard();
    persistenceCard_ = addCard();
    // The stretch takes up spare height, so the cards stay at the top when the window is taller
    // than the column.
    column_->addStretch(1);
    scroll_->setWidget(content);
    content->setAutoFillBackground(false);  // setWidget turns it on: the window's canvas shows through
    root->addWidget(scroll_);

    // Each data signal redraws one card and leaves the others' widgets alone. The language is read
    // when the signal arrives, not captured here, so a card redrawn after a language change uses
    // the new one. With this view as the context object, Qt drops the connections when the view is
    // destroyed.
    auto* signals = context_.signals;
    connect(signals, &CoordinatorSignals::activeLanguageChanged, this, [this] { rebuild(); });
    connect(signals, &CoordinatorSignals::isCanaryDeployedChanged, this,
            [this] { rebuildCanaryCard(context_.l10n->activeLanguage.get()); });
    connect(signals, &CoordinatorSignals::identityReportsChanged, this,
            [this] { rebuildIdentityCard(context_.l10n->activeLanguage.get()); });
    connect(signals, &CoordinatorSignals::credentialAuditItemsChanged, this,
            [this] { rebuildHardeningCard(context_.l10n->activeLanguage.get()); });
    connect(signals, &CoordinatorSignals::persistenceEntriesChanged, this,
            [this] { rebuildPersistenceCard(context_.l10n->activeLanguage.get()); });
    rebuild();
}

HardeningAndIdentityView::~HardeningAndIdentityView() = default;

// Makes an empty card whose own layout holds just the padding. The card starts as a child of
// scroll_, and adding it to column_ moves it under the scrolled content widget. The vertical box
// layout installed here is what freshContent casts to.
GlassCard* HardeningAndIdentityView::addCard() {
    auto* card = new GlassCard(GlassCardModifier{14, QBTheme::glassBorder()}, scroll_);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(0);
    column_->addWidget(card);
    return card;
}

// Empties the card and returns the stack of a new content widget. Callers get that widget through
// the stack's parentWidget() and use it as the parent of what they create, so everything they add
// goes with it at the next rebuild.
QVBoxLayout* HardeningAndIdentityView::freshContent(GlassCard* card, int spacing) {
    auto* layout = static_cast<QVBoxLayout*>(card->layout());
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            // Deletion is deferred, so the old content is hidden at once; otherwise it could still
            // be painted in the card beside the new content until the event loop deletes it.
            old->hide();
            old->deleteLater();
        }
        // takeAt hands over the layout item, which the caller must delete. Deleting the item does
        // not delete the widget it held.
        delete item;
    }
    auto* content = new QWidget(card);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(spacing);
    layout->addWidget(content);
    return stack;
}

// Puts the icon and title in a nested widget with its own gap of 6, so the spacing argument
// affects only the outer row. The stretch comes last: widgets that a caller appends to
// header->layout() land after it, at the right edge, in the order they are added.
QWidget* HardeningAndIdentityView::cardHeader(QWidget* content, const char* symbol, const QString& title, int spacing) {
    auto* header = new QWidget(content);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    auto* label = new QWidget(header);
    auto* labelRow = new QHBoxLayout(label);
    labelRow->setContentsMargins(0, 0, 0, 0);
    labelRow->setSpacing(6);
    labelRow->addWidget(hardeningview::iconLabel(symbol, QBTheme::textMuted(), 11, label));
    auto* shown = Style::label(title, hardeningview::cardTitleFont(), QBTheme::textMuted(), label);
    // cardTitle() finds the label by this name, so the two strings must stay the same.
    shown->setObjectName(QStringLiteral("cardTitle"));
    labelRow->addWidget(shown);
    row->addWidget(label);
    row->addStretch(1);
    return header;
}

QLabel* HardeningAndIdentityView::cardTitle(GlassCard* card) const {
    // The card's current content; a replaced one may linger until the event loop deletes it.
    QLayoutItem* current = card->layout()->itemAt(0);
    // Gives null for a card that has no content yet. The result is null too when the content was
    // built without cardHeader, as the canary card's is.
    if (!current || !current->widget()) return nullptr;
    return current->widget()->findChild<QLabel*>(QStringLiteral("cardTitle"));
}

// Redraws everything that depends on the language. The header widgets are kept and only get new
// text, while the cards are built again, which ends the life of every row and button in them.
void HardeningAndIdentityView::rebuild() {
    const ResolvedLanguage lang = context_.l10n->activeLanguage.get();
    title_->setText(text("Identity, Hardening & Tripwires", "Tożsamość, utwardzanie i pułapki", lang));
    subtitle_->setText(text("Cryptographic anti-hijack verification, SSH/cloud permission locking, canary honeypots "
                            "& persistence watch",
                            "Kryptograficzna weryfikacja aplikacji, blokada uprawnień SSH/chmury, pułapki Canary i "
                            "nadzór autostartu",
                            lang));
    rescan_->setText(text("Re-Scan System", "Skanuj ponownie", lang));
    rebuildCanaryCard(lang);
    rebuildIdentityCard(lang);
    rebuildHardeningCard(lang);
    rebuildPersistenceCard(lang);
}

// Draws the card from the one published flag: border, badge and switch all follow the same reading
// of it, so they agree with each other. The canary member pointers are all set again here, because
// the widgets they pointed to are about to be deleted.
void HardeningAndIdentityView::rebuildCanaryCard(ResolvedLanguage lang) {
    const bool armed = context_.coordinator->isCanaryDeployed.get();
    // The card itself outlives the rebuild, so its border has to be set in both states; otherwise
    // the green one would remain after disarming. The radius 14 repeats the one given in addCard.
    canaryCard_->setModifier({14, armed ? QBTheme::withOpacity(QBTheme::good(), 0.4) : QBTheme::glassBorder()});
    QVBoxLayout* stack = freshContent(canaryCard_, 0);
    QWidget* content = stack->parentWidget();
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    stack->addLayout(row);

    auto* tile = new RoundedPanel(12, QBTheme::withOpacity(QBTheme::critical(), 0.16), std::nullopt, content);
    tile->setFixedSize(48, 48);
    auto* tileLayout = new QHBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    tileLayout->addWidget(hardeningview::iconLabel("sensor.tag.radiowaves.forward.fill", QBTheme::critical(), 22, tile),
                          0, Qt::AlignCenter);
    row->addWidget(tile);

    auto* textColumn = new QVBoxLayout;
    textColumn->setSpacing(4);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    canaryTitle_ = Style::label(text("Canary Honeypot Secret Trap", "Pułapka sekretów Canary (Honeypot)", lang),
                                             Style::font(15, QFont::Bold), QBTheme::textPrimary(), content);
    titleRow->addWidget(canaryTitle_);
    const QColor badgeColor = armed ? QBTheme::good() : QBTheme::textMuted();
    QWidget* badge = hardeningview::badge(armed ? text("ARMED", "UZBROJONA", lang) : text("INACTIVE", "NIEAKTYWNA", lang),
                                          mono(10, QFont::Bold), badgeColor,
                                          armed ? QBTheme::withOpacity(QBTheme::good(), 0.12) : white(0.12),
                                          std::nullopt, 1000, 7, 2, content);
    // Keeps the text label inside the badge, not the badge around it. The lookup goes by object
    // name and gives null if the badge has no label of that name.
    canaryBadge_ = badge->findChild<QLabel*>(QStringLiteral("badgeText"));
    titleRow->addWidget(badge);
    titleRow->addStretch(1);
    textColumn->addLayout(titleRow);
    canaryDescription_ = Style::label(
        text("Deploys realistic decoy credentials (`~/.quellbarrow-canary/aws_recovery_keys.ini`). Because zero "
             "legitimate apps own this file, any infostealer or rogue agent enumerating secrets triggers an instant "
             "SIGSTOP freeze.",
             "Tworzy realistyczną przynętę z kluczami (`~/.quellbarrow-canary/aws_recovery_keys.ini`). Żadna legalna "
             "aplikacja nie jest jej właścicielem, więc każdy infostealer lub obcy skrypt skanujący sekrety powoduje "
             "natychmiastowe zamrożenie SIGSTOP.",
             lang),
        Style::font(11.5), QBTheme::textSecondary(), content);
    Style::wrapLines(canaryDescription_, 3);
    textColumn->addWidget(canaryDescription_);
    row->addLayout(textColumn, 1);

    canarySwitch_ = new ToggleSwitch(canaryTitle_->text(), content);
    canarySwitch_->setChecked(armed);
    // Only the user's flip calls the coordinator; the switch then shows what the coordinator
    // holds, so a failed deployment leaves it off.
    connect(canarySwitch_, &QAbstractButton::clicked, this, [this, toggle = canarySwitch_](bool on) {
        // If this call publishes the change before it returns, the card is rebuilt meanwhile and
        // canarySwitch_ already points to a new switch. The handler therefore uses its own
        // captured pointer, whose switch still exists because freshContent defers deletion.
        // Example: a click turns the switch on, the deployment fails, the flag reads false and
        // setChecked(false) turns it off again. setChecked does not emit clicked, so the handler
        // is not entered a second time.
        context_.coordinator->setCanaryTrapEnabled(on);
        toggle->setChecked(context_.coordinator->isCanaryDeployed.get());
    });
    row->addWidget(canarySwitch_, 0, Qt::AlignVCenter);
}

}  // namespace qb
