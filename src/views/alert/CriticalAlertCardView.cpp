/*
 * Draws the card for one critical access event and passes the user's choice to the handlers given
 * with it. The constructor makes the widgets once in build(); showFacts() then fills what does not
 * depend on the language, and retranslate() the wording and the menu titles. setEvent() puts
 * another event into the same widgets by the last two steps, and a language change runs only
 * retranslate(). These steps read event_ and language_, so both must be set before them. The card
 * decides nothing itself: a click or a menu item only calls a handler.
 */
#include "views/alert/CriticalAlertCardView.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <functional>
#include <utility>

#include "models/ProtectedVault.h"
#include "models/StoredTextTranslation.h"
#include "views/QBTheme.h"
#include "views/SymbolIcons.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/IconTile.h"
#include "views/widgets/PulsingStatusDot.h"
#include "views/widgets/Style.h"

namespace qb {
namespace {

constexpr qreal cornerRadius = 14;

// Shares ownership of the manager, so that it still exists when the card's destructor unsubscribes
// from it.
std::shared_ptr<LocalizationManager> sharedManager() { return LocalizationManager::shared().shared_from_this(); }

QString qs(const std::string& text) { return QString::fromStdString(text); }

QString text(const char* english, const char* polish, ResolvedLanguage lang) {
    return qs(L10n::tr(english, polish, lang));
}

// Sizes are given in points as fractions; Qt's pixel sizes are whole.
QFont textFont(qreal size, QFont::Weight weight, bool monospaced = false, qreal tracking = 0) {
    QFont f = monospaced ? QFont(QStringLiteral("monospace")) : QFont();
    // The hint lets Qt pick another fixed-pitch font where no family answers to "monospace".
    if (monospaced) f.setStyleHint(QFont::Monospace);
    // Halves round away from zero: 10.5 becomes 11 pixels, 16.5 becomes 17.
    f.setPixelSize(int(std::lround(size)));
    f.setWeight(weight);
    if (tracking != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return f;
}

// Writes a colour for a style sheet, with the alpha as a fraction of three decimals: white(0.06)
// gives "rgba(255,255,255,0.060)".
QString css(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

QColor white(qreal opacity) { return QBTheme::withOpacity(Qt::white, opacity); }

// Made without a parent: the layout that takes the label gives it one, and with it an owner. Plain
// text keeps a "<" in a shown text from being read as markup.
QLabel* label(const QString& text, const QFont& f, const QColor& color, const char* name) {
    auto* l = new QLabel(text);
    l->setObjectName(name);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, color);
    l->setPalette(p);
    l->setTextFormat(Qt::PlainText);
    return l;
}

// A symbol label shows its `symbol` property's pixmap; a new one only when the name changes.
void setSymbol(QLabel& l, const std::string& name, const QColor& color, qreal size) {
    // Colour and size are not compared. That holds because showFacts() passes the same accent and
    // size each time; a caller that varies them needs them in this check too.
    if (l.property("symbol").toString() == qs(name)) return;
    l.setPixmap(SymbolIcons::pixmap(name, color, size));
    l.setProperty("symbol", qs(name));
}

void setTextColor(QLabel& l, const QColor& color) {
    // An equal colour returns early, since setting a palette sends a change event and repaints the
    // label.
    if (l.palette().color(QPalette::WindowText) == color) return;
    QPalette p = l.palette();
    p.setColor(QPalette::WindowText, color);
    l.setPalette(p);
}

void setLabelText(QLabel& l, const QString& text) {
    if (l.text() != text) l.setText(text);
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setObjectName("divider");
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(css(QBTheme::hairline())));
    return line;
}

// The dark scheme, whatever the desktop's.
QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QBTheme::canvas());
    p.setColor(QPalette::WindowText, QBTheme::textPrimary());
    p.setColor(QPalette::Base, QBTheme::panel());
    p.setColor(QPalette::Text, QBTheme::textPrimary());
    p.setColor(QPalette::Button, QBTheme::panelElevated());
    p.setColor(QPalette::ButtonText, QBTheme::textPrimary());
    p.setColor(QPalette::Highlight, QBTheme::accent());
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, QBTheme::panelElevated());
    p.setColor(QPalette::ToolTipText, QBTheme::textPrimary());
    // These follow the lines above because setColor() without a group writes the role for all
    // groups, the disabled one included, and would overwrite them.
    p.setColor(QPalette::Disabled, QPalette::Text, QBTheme::textMuted());
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QBTheme::textMuted());
    return p;
}

// A pull-down of the verdict row: a tinted bordered button with its symbol and label centred.
class VerdictMenuButton : public QToolButton {
public:
    // The button starts without a label; retranslate() sets it. The symbol is kept by name and
    // drawn in paintEvent(), not handed to the base class as an icon.
    VerdictMenuButton(const char* name, std::string icon, QColor tint) : icon_(std::move(icon)), tint_(std::move(tint)) {
        setObjectName(name);
        setPopupMode(QToolButton::InstantPopup);
        setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        setFont(textFont(11, QFont::Bold, true));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setCursor(Qt::PointingHandCursor);
        // Makes the button repaint when the pointer enters or leaves, which the hover fill in
        // paintEvent() depends on.
        setAttribute(Qt::WA_Hover);
    }

    // Adds up what paintEvent() draws, so the two must change together. A label 60 wide and 14
    // high gives 6 + 10 + 5 + 60 + 6 = 87 by 8 + 14 + 8 = 30. The same size is the minimum, so a
    // layout that keeps to it does not cut the label.
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return {horizontalInset + iconSize + spacing + metrics.horizontalAdvance(text()) + horizontalInset,
                verticalInset + std::max(iconSize, metrics.height()) + verticalInset};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // Paints the whole button without calling the base class, so the style's own frame, icon and
    // menu arrow do not appear.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Half a pixel inwards, the one-pixel outline lies on pixel centres and stays inside the
        // widget.
        const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // Pressed is tested first, since the pointer is normally over the button then too and
        // hover would win.
        const qreal fill = isDown() ? 1.0 : underMouse() ? 0.86 : 0.72;
        painter.setPen(QPen(tint_, 1));
        painter.setBrush(QBTheme::withOpacity(tint_, fill));
        painter.drawRoundedRect(bounds, 7, 7);

        const QFontMetrics metrics(font());
        const int textWidth = metrics.horizontalAdvance(text());
        // Centres symbol, gap and label as one group: in a button 200 wide with a label of 60, the
        // group takes 75 and starts at 62.5.
        const qreal left = (width() - (iconSize + spacing + textWidth)) / 2.0;
        const QPixmap icon = SymbolIcons::pixmap(icon_, Qt::white, iconSize, devicePixelRatioF());
        // The source is the pixmap's full size in device pixels, the target its logical size: at a
        // ratio of 2, 20 by 20 pixels go into a 10 by 10 square.
        painter.drawPixmap(QRectF(left, (height() - iconSize) / 2.0, iconSize, iconSize), icon, icon.rect());
        painter.setFont(font());
        painter.setPen(Qt::white);
        // The spare pixel of width allows for the text's advance having been rounded to a whole
        // number.
        painter.drawText(QRectF(left + iconSize + spacing, 0, textWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter,
                         text());
    }

private:
    static constexpr int iconSize = 10;
    static constexpr int spacing = 5;
    static constexpr int horizontalInset = 6;
    static constexpr int verticalInset = 8;
    std::string icon_;
    QColor tint_;
};

// The parent owns the menu and deletes it. Palette and font are set on the menu itself, so its
// look does not depend on the desktop's scheme.
QMenu* darkMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setPalette(darkPalette());
    menu->setFont(textFont(13, QFont::Normal));
    return menu;
}

}  // namespace

CriticalAlertCardView::CriticalAlertCardView(AccessEvent event, AllowHandler onAllow, DenyKillHandler onDenyKill,
                                             Action onViewDetails, Action onDismiss, QWidget* parent)
    : CriticalAlertCardView(std::move(event), std::move(onAllow), std::move(onDenyKill), std::move(onViewDetails),
                            std::move(onDismiss), sharedManager(), parent) {}

CriticalAlertCardView::CriticalAlertCardView(AccessEvent event, AllowHandler onAllow, DenyKillHandler onDenyKill,
                                             Action onViewDetails, Action onDismiss,
                                             std::shared_ptr<LocalizationManager> l10n, QWidget* parent)
    : QWidget(parent),
      event_(std::move(event)),
      onAllow_(std::move(onAllow)),
      onDenyKill_(std::move(onDenyKill)),
      onViewDetails_(std::move(onViewDetails)),
      onDismiss_(std::move(onDismiss)),
      l10n_(std::move(l10n)) {
    // The order matters: build() makes the widgets that the next two calls reach through member
    // pointers, and it reads event_ for the first tone.
    language_ = l10n_->activeLanguage.get();
    build();
    showFacts();
    retranslate(language_);
    // The subscription delivers before the manager stores: the card keeps the value it is given.
    bool initial = true;
    // The first call is taken to carry the current language, which has just been shown, and is
    // dropped. The flag lives in the lambda's own copy, hence `mutable`; the local variable above
    // never changes.
    subscription_ = l10n_->activeLanguage.subscribe([this, initial](ResolvedLanguage lang) mutable {
        if (initial) {
            initial = false;
            return;
        }
        retranslate(lang);
    });
}

// The subscribed lambda holds `this`, so it must be gone before the card is.
CriticalAlertCardView::~CriticalAlertCardView() { l10n_->activeLanguage.unsubscribe(subscription_); }

// Reuses the card for another event instead of making a new one; the widgets, the menus and the
// language subscription stay.
void CriticalAlertCardView::setEvent(AccessEvent event, AllowHandler onAllow, DenyKillHandler onDenyKill,
                                     Action onViewDetails, Action onDismiss) {
    // Closed before anything is replaced: the menu items read the handlers when chosen, so a menu
    // left open would let a choice made for the old event reach the new one's handler.
    allowMenu_->hide();
    denyMenu_->hide();
    event_ = std::move(event);
    onAllow_ = std::move(onAllow);
    onDenyKill_ = std::move(onDenyKill);
    onViewDetails_ = std::move(onViewDetails);
    onDismiss_ = std::move(onDismiss);
    showFacts();
    retranslate(language_);
    // Nested layouts keep their measures until the top one is activated again: the height asked
    // next is the new texts' height.
    if (QLayout* top = layout()) {
        // invalidate() drops the cached sizes and activate() lays the card out at once, rather
        // than when the event loop next gets to it.
        top->invalidate();
        top->activate();
    }
}

// Fills the parts that read the same in both languages. Called again for a new event, it writes
// most values only where they differ, which spares repaints.
void CriticalAlertCardView::showFacts() {
    const QColor tone = this->tone();
    // The background takes the tone; the texts below repaint only where they change.
    if (dot_->color() != tone) {
        dot_->setColor(tone);
        update();
    }
    setTextColor(*severity_, tone);
    // Seconds with a fraction become whole milliseconds by rounding: 1.9996 s is 1999.6 ms, so
    // 2000, and the clock shows second 2. The result is in local time.
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(event_.timestamp.unixSeconds() * 1000)));
    setLabelText(*time_, time.toString(QStringLiteral("HH:mm:ss")));
    tile_->setSymbol(event_.actor.supplyChainManager ? "shippingbox.fill" : "terminal.fill", tone,
                     QBTheme::withOpacity(tone, 0.35));
    chain_->setText(qs(event_.actor.displayChain()));
    setLabelText(*pid_, QStringLiteral("PID %1").arg(event_.actor.pid));
    path_->setText(qs(event_.actor.executablePath));
    // In the order of the fact rows: what was touched, the type of threat, the signing. The last
    // symbol is the same for every event; the signature's state is told by the row's text.
    const std::string icons[3] = {std::string(symbolName(event_.vaultCategory)),
                                  std::string(symbolName(event_.threatKind)), "checkmark.seal"};
    for (int i = 0; i < 3; ++i) setSymbol(*factIcons_[i], icons[i], QBTheme::accent(), 11);
}

// Two wordings only: any verdict but `held` reads as stopped. tone() divides the verdicts the same
// way, so word and colour agree.
QString CriticalAlertCardView::severityLabel(AccessVerdict verdict, ResolvedLanguage lang) {
    if (verdict == AccessVerdict::held) return text("CRITICAL · HELD", "KRYTYCZNE · WSTRZYMANO", lang);
    return text("CRITICAL · STOPPED", "KRYTYCZNE · ZABLOKOWANO", lang);
}

QColor CriticalAlertCardView::tone() const {
    return event_.verdict == AccessVerdict::held ? QBTheme::warning() : QBTheme::critical();
}

QString CriticalAlertCardView::touchedItem(const std::string& path) { return qs(lastPathComponent(path)); }

// Runs once, from the constructor. Most labels stay empty here and get their text from showFacts()
// and retranslate(), so a new widget with wording needs a line there as well.
void CriticalAlertCardView::build() {
    setObjectName("criticalAlertCard");
    setAttribute(Qt::WA_StyledBackground, false);
    setPalette(darkPalette());
    setFixedWidth(cardWidth);
    QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    // Tells a parent layout to ask heightForWidth(), since the height depends on how the texts
    // wrap.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    auto* card = new QVBoxLayout(this);
    card->setContentsMargins(0, 0, 0, 0);
    card->setSpacing(0);

    // Header: wordmark, severity, time, dismiss.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(18, 14, 18, 0);
    header->setSpacing(10);
    header->addWidget(label(QStringLiteral("quellbarrow"), textFont(14, QFont::Bold), QBTheme::textPrimary(), "wordmark"));
    auto* badge = new QHBoxLayout;
    badge->setSpacing(6);
    dot_ = new PulsingStatusDot(tone(), 7);
    badge->addWidget(dot_);
    severity_ = label({}, textFont(10.5, QFont::Bold, true, 0.8), tone(), "severity");
    badge->addWidget(severity_);
    header->addLayout(badge);
    header->addStretch(1);
    time_ = label({}, textFont(10.5, QFont::Normal, true), QBTheme::textMuted(), "time");
    header->addWidget(time_);
    dismissButton_ = new QToolButton;
    dismissButton_->setObjectName("dismiss");
    dismissButton_->setFixedSize(24, 24);
    dismissButton_->setIcon(SymbolIcons::icon("xmark", QBTheme::textSecondary(), 11));
    dismissButton_->setIconSize(QSize(11, 11));
    dismissButton_->setCursor(Qt::PointingHandCursor);
    dismissButton_->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: 6px; }"
                                                 "QToolButton:hover { background: %2; }")
                                      .arg(css(white(0.06)), css(white(0.12))));
    // With an empty handler the click does nothing. The local copy stays alive through the call
    // even if the handler leads to setEvent(), which overwrites onDismiss_.
    connect(dismissButton_, &QToolButton::clicked, this, [this] {
        if (const Action handler = onDismiss_) handler();
    });
    header->addWidget(dismissButton_);
    card->addLayout(header);

    // Body: headline, actor, facts.
    auto* body = new QVBoxLayout;
    body->setContentsMargins(18, 12, 18, 14);
    body->setSpacing(14);
    headline_ = new ElidedLabel(textFont(16.5, QFont::Bold), QBTheme::textPrimary(), Qt::ElideRight);
    // The headline's own width is ignored, so a long one wraps or is elided within the card
    // instead of asking for more room. The path and the fact values do the same.
    headline_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    headline_->setMaxLines(3);
    headline_->setObjectName("headline");
    body->addWidget(headline_);

    auto* actorRow = new QHBoxLayout;
    actorRow->setSpacing(12);
    // The actor's tile: a tinted rounded square with the process kind's symbol.
    tile_ = new IconTile({.fillOpacity = 0.14});
    tile_->setObjectName("iconTile");
    actorRow->addWidget(tile_);
    auto* actorText = new QVBoxLayout;
    actorText->setSpacing(3);
    auto* chainLine = new QHBoxLayout;
    chainLine->setSpacing(6);
    chain_ = new ElidedLabel(textFont(13.5, QFont::DemiBold), QBTheme::textPrimary(), Qt::ElideMiddle);
    chain_->setObjectName("chain");
    // The chain is as wide as its text, and gives way to the badge.
    chain_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    chainLine->addWidget(chain_);
    pid_ = label(QStringLiteral("PID 0"), textFont(10, QFont::Medium, true), QBTheme::textSecondary(), "pid");
    // Text height plus the padding of 2 above and below; half of it as the radius rounds the ends
    // fully. A text 13 high gives 17, and by whole-number division a radius of 8.
    const int pidHeight = pid_->sizeHint().height() + 4;
    pid_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: %2px; padding: 2px 6px; color: %3; }")
                            .arg(css(white(0.08)))
                            .arg(pidHeight / 2)
                            .arg(css(QBTheme::textSecondary())));
    // The badge keeps its full width, so in a tight row it is the chain that gets shortened.
    pid_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    chainLine->addWidget(pid_);
    // Takes the room left over, which keeps the badge right behind a short chain instead of at the
    // far edge.
    chainLine->addStretch(1);
    actorText->addLayout(chainLine);
    path_ = new ElidedLabel(textFont(10.5, QFont::Normal, true), QBTheme::textSecondary(), Qt::ElideMiddle);
    path_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    path_->setObjectName("executablePath");
    actorText->addWidget(path_);
    actorRow->addLayout(actorText, 1);
    body->addLayout(actorRow);

    auto* facts = new QVBoxLayout;
    facts->setSpacing(0);
    facts->addWidget(divider());
    // One line above the rows and one after each: three rows, four dividers. The index is also the
    // place in the three fact arrays.
    for (int i = 0; i < 3; ++i) {
        facts->addWidget(factRow(i));
        facts->addWidget(divider());
    }
    body->addLayout(facts);
    card->addLayout(body);

    // Verdicts: allow, deny, details.
    auto* verdicts = new QHBoxLayout;
    verdicts->setContentsMargins(16, 0, 16, 15);
    verdicts->setSpacing(8);
    allowButton_ = new VerdictMenuButton("allow", "play.fill", QBTheme::accent());
    allowMenu_ = darkMenu(this);
    // Each item calls the handler of the event shown when it is chosen, by a copy: the handler
    // may show the next event, which replaces it.
    static constexpr std::pair<RuleDuration, bool> allowChoices[5] = {{RuleDuration::once, false},
                                                                      {RuleDuration::fiveMinutes, false},
                                                                      {RuleDuration::oneHour, false},
                                                                      {RuleDuration::forever, false},
                                                                      {RuleDuration::forever, true}};
    // The place in allowChoices must match the title's place in fillMenus(). The separator before
    // index 3 sets the timed choices apart from the lasting ones, of which the last covers all
    // vaults.
    for (int i = 0; i < 5; ++i) {
        if (i == 3) allowMenu_->addSeparator();
        const auto [duration, allVaults] = allowChoices[i];
        // Added without a title, which fillMenus() supplies once event and language are known.
        // `this` as context ends the connection with the card.
        allowItems_[i] = allowMenu_->addAction(QString(), this, [this, duration, allVaults] {
            if (const AllowHandler handler = onAllow_) handler(duration, allVaults);
        });
    }
    allowButton_->setMenu(allowMenu_);
    // Allow and deny have the same stretch, details none: the details button keeps its own width
    // and the two share the rest.
    verdicts->addWidget(allowButton_, 1);
    denyButton_ = new VerdictMenuButton("deny", "hand.raised.fill", QBTheme::critical());
    denyMenu_ = darkMenu(this);
    for (int i = 0; i < 2; ++i) {
        // Item 0 denies this once and item 1 for good, in the order of denyTitles in fillMenus().
        const bool permanent = i == 1;
        denyItems_[i] = denyMenu_->addAction(QString(), this, [this, permanent] {
            if (const DenyKillHandler handler = onDenyKill_) handler(permanent);
        });
    }
    denyButton_->setMenu(denyMenu_);
    verdicts->addWidget(denyButton_, 1);
    detailsButton_ = new QToolButton;
    detailsButton_->setObjectName("details");
    detailsButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    detailsButton_->setIcon(SymbolIcons::icon("arrow.up.right", QBTheme::textPrimary(), 10));
    detailsButton_->setIconSize(QSize(10, 10));
    detailsButton_->setFont(textFont(10.5, QFont::Bold, true));
    detailsButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    detailsButton_->setCursor(Qt::PointingHandCursor);
    detailsButton_->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: %2; border: 1px solid %3;"
                                                 " border-radius: 8px; padding: 9px 12px; }"
                                                 "QToolButton:hover { background: %4; }")
                                      .arg(css(QBTheme::textPrimary()), css(white(0.08)), css(QBTheme::glassBorder()),
                                           css(white(0.14))));
    connect(detailsButton_, &QToolButton::clicked, this, [this] {
        if (const Action handler = onViewDetails_) handler();
    });
    verdicts->addWidget(detailsButton_);
    card->addLayout(verdicts);
}

// Makes one row and stores its label, symbol and value at `index`, which must be 0 to 2. The fixed
// widths line the rows up: 68 + 10 + 14 + 10 puts each value at 102. The caller's layout takes
// ownership of the row.
QWidget* CriticalAlertCardView::factRow(int index) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 7, 0, 7);
    layout->setSpacing(10);
    factLabels_[index] = label({}, textFont(9.5, QFont::DemiBold, true, 0.8), QBTheme::textMuted(), "factLabel");
    factLabels_[index]->setFixedWidth(68);
    layout->addWidget(factLabels_[index]);
    factIcons_[index] = new QLabel;
    factIcons_[index]->setFixedWidth(14);
    factIcons_[index]->setAlignment(Qt::AlignCenter);
    layout->addWidget(factIcons_[index]);
    factValues_[index] = new ElidedLabel(textFont(11, QFont::Normal, true), QBTheme::textPrimary(), Qt::ElideRight);
    factValues_[index]->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    factValues_[index]->setObjectName("factValue");
    layout->addWidget(factValues_[index], 1);
    return row;
}

void CriticalAlertCardView::retranslate(ResolvedLanguage lang) {
    // Stored first, because severityLabel() and fillMenus() are called without a language and
    // fillMenus() reads it from here.
    language_ = lang;
    setLabelText(*severity_, severityLabel());
    headline_->setText(qs(event_.localizedAlertHeadline(lang)));
    const QString vault = qs(L10n::localizedVaultName(event_.vaultID, event_.vaultName, lang));
    setLabelText(*factLabels_[0], text("TOUCHED", "ZASÓB", lang));
    factValues_[0]->setText(vault + QStringLiteral(" · ") + touchedItem(event_.touchedPath));
    setLabelText(*factLabels_[1], text("TYPE", "TYP", lang));
    factValues_[1]->setText(qs(localizedTitle(event_.threatKind, lang)));
    setLabelText(*factLabels_[2], text("SIGNING", "PODPIS", lang));
    factValues_[2]->setText(qs(event_.actor.codeSignature.localizedStatusBadge(lang)));
    allowButton_->setText(text("ALLOW", "ZEZWÓL", lang));
    denyButton_->setText(text("DENY", "ODRZUĆ", lang));
    detailsButton_->setText(text("DETAILS", "SZCZEGÓŁY", lang));
    // The cross has no words of its own.
    dismissButton_->setToolTip(text("Dismiss", "Zamknij", lang));
    dismissButton_->setAccessibleName(dismissButton_->toolTip());
    fillMenus();
    // New wording can wrap to another number of lines, so a layout around the card has to ask for
    // its size again.
    updateGeometry();
}

// Writes the titles for the current event and language. They are pieced together around the names,
// so the spaces and brackets inside the pieces count: "Allow for 5 Minutes (" + "AWS" + ")". The
// first allow title depends on whether the process is held now, and only then names the PID.
void CriticalAlertCardView::fillMenus() {
    const ResolvedLanguage lang = language_;
    const QString vault = qs(L10n::localizedVaultName(event_.vaultID, event_.vaultName, lang));
    const QString process = qs(event_.actor.processName);
    // Vault and process names are shown as written: "AWS & S3" holds no mnemonic.
    const QString allowTitles[5] = {
        event_.isProcessCurrentlyHeld
            ? text("Allow Once (Resume Frozen PID ", "Zezwól raz (wznów wstrzymany PID ", lang) +
                  QString::number(event_.actor.pid) + ")"
            : text("Allow Next Run Once (30s)", "Zezwól na kolejne uruchomienie (30 s)", lang),
        text("Allow for 5 Minutes (", "Zezwól na 5 minut (", lang) + vault + ")",
        text("Allow for 1 Hour (", "Zezwól na 1 godzinę (", lang) + vault + ")",
        text("Always Trust ", "Zawsze ufaj ", lang) + process + text(" for ", " dla ", lang) + vault,
        text("Always Trust ", "Zawsze ufaj ", lang) + process + text(" for All Vaults", " dla wszystkich sejfów", lang),
    };
    const QString denyTitles[2] = {
        text("Deny & Kill Process (SIGKILL)", "Odrzuć i zakończ proces (SIGKILL)", lang),
        text("Kill & Permanently Block ", "Zakończ i trwale zablokuj ", lang) + process,
    };
    auto setTitle = [](QAction* item, const QString& title) {
        // Compared in the form the item stores; comparing the raw title could see a difference
        // where there is none.
        const QString shown = Style::mnemonicFree(title);
        if (item->text() != shown) item->setText(shown);
    };
    for (int i = 0; i < 5; ++i) setTitle(allowItems_[i], allowTitles[i]);
    for (int i = 0; i < 2; ++i) setTitle(denyItems_[i], denyTitles[i]);
}

// The width asked for is ignored. Needs the layout made in build().
int CriticalAlertCardView::heightForWidth(int) const {
    // The card's width is fixed; its height follows its content at that width.
    return layout()->totalHeightForWidth(cardWidth);
}

QSize CriticalAlertCardView::sizeHint() const { return {cardWidth, heightForWidth(cardWidth)}; }

void CriticalAlertCardView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(rect());
    const QColor tone = this->tone();
    QPainterPath shape;
    shape.addRoundedRect(bounds, cornerRadius, cornerRadius);
    // The fills are clipped to the rounded shape, so the corners outside it are left unpainted.
    // The clip ends before the outline, which is drawn with its own smooth edge.
    painter.setClipPath(shape);
    painter.fillRect(bounds, QBTheme::canvas());
    const qreal endRadius = 240;
    // A glow from the top right corner: opacity 0.2 up to 10 pixels out, then falling evenly to 0
    // at 240. At 125 pixels, halfway, it is 0.1. The end stop keeps the tone's hue and only loses
    // opacity.
    QRadialGradient glow(bounds.topRight(), endRadius);
    glow.setColorAt(10 / endRadius, QBTheme::withOpacity(tone, 0.2));
    glow.setColorAt(1, QBTheme::withOpacity(tone, 0));
    glow.setColorAt(0, QBTheme::withOpacity(tone, 0.2));
    painter.fillRect(bounds, glow);
    painter.setClipping(false);
    const qreal stroke = 1.2;
    painter.setPen(QPen(QBTheme::withOpacity(tone, 0.45), stroke));
    painter.setBrush(Qt::NoBrush);
    // Half the pen's width: the line, 1.2 thick, is centred 0.6 inside and so ends at the card's
    // edge. The radius shrinks alike, to 13.4, which gives the outer side of the curve the card's
    // 14.
    const qreal inset = stroke / 2;
    painter.drawRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), cornerRadius - inset, cornerRadius - inset);
}

}  // namespace qb
