/*
 * Builds the widget for one vault completely in its constructor. It reads the coordinator and the
 * disk, turns the vault into texts and colours kept in members, and lays out the child widgets
 * from those members. Nothing here redraws a row later: a menu choice goes to the coordinator by
 * vault ID, and a new look needs a new row. The static text and colour helpers need no widget and
 * can be called alone.
 */
#include "views/controlcenter/vaults/VaultRow.h"

#include <QAction>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "coordinator/ProtectionCoordinator.h"
#include "models/StoredTextTranslation.h"
#include "views/QBTheme.h"
#include "views/SymbolIcons.h"
#include "views/controlcenter/vaults/VaultsView.h"
#include "views/widgets/Badge.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/IconTile.h"
#include "views/widgets/Style.h"

namespace qb {

namespace {

using Style::mono;

// fromStdString reads its input as UTF-8, which the Polish letters need.
QString text(std::string_view english, std::string_view polish, ResolvedLanguage lang) {
    return QString::fromStdString(L10n::tr(english, polish, lang));
}

// The fraction becomes an 8-bit alpha by rounding: 0.07 gives 18 and 0.12 gives 31.
QColor white(qreal opacity) { return QColor(255, 255, 255, qRound(255 * opacity)); }

// A one-line text on a capsule, always at its full width.
Badge::Look capsule(const QFont& font, const QColor& foreground, const QColor& fill) {
    return {.font = font, .foreground = foreground, .fill = fill, .radius = 100, .paddingX = 6, .paddingY = 2};
}

// The mode menu's bordered button: the mode's dot and short label, the label at least 108 wide.
class ModeButton : public QToolButton {
public:
    // Painting uses label_; the button's own text is set too, so that text() reports the same
    // words. InstantPopup opens the menu on a press anywhere on the button, with no separate arrow
    // zone.
    ModeButton(QString label, QColor dot, QWidget* parent) : QToolButton(parent), label_(std::move(label)), dot_(dot) {
        setPopupMode(QToolButton::InstantPopup);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setCursor(Qt::PointingHandCursor);
        setText(label_);
    }
    QSize sizeHint() const override {
        const QFontMetricsF metrics(labelFont());
        // Without the minimum, each row's button would be as wide as its own label and the buttons
        // would not line up. A longer label widens the button instead of being cut.
        const qreal labelWidth = std::max<qreal>(108, metrics.horizontalAdvance(label_));
        // The sum runs from left to right: padding, dot, gap, label, gap, arrow, padding. At the
        // minimum that is 9 + 6 + 5 + 108 + 6 + 9 + 9 = 152. Rounding up keeps a fractional label
        // width from losing its last pixel. paintEvent subtracts the same terms, so the two must
        // change together.
        return QSize(int(std::ceil(paddingX + 6 + 5 + labelWidth + 6 + chevron + paddingX)),
                     int(std::ceil(metrics.height() + 2 * paddingY)));
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool hovered = underMouse() || isDown();
        Style::paintRoundedRect(painter, QRectF(rect()), 6, white(hovered ? 0.12 : 0.07),
                                             QBTheme::glassBorder());
        const qreal middle = height() / 2.0;
        painter.setPen(Qt::NoPen);
        painter.setBrush(dot_);
        // The centre at 9 + 3 = 12 with radius 3 fills x 9 to 15, the 6 wide slot that sizeHint
        // reserves.
        painter.drawEllipse(QPointF(paddingX + 3, middle), 3, 3);
        painter.setFont(labelFont());
        painter.setPen(QBTheme::textPrimary());
        const qreal labelLeft = paddingX + 6 + 5;
        // The label gets what the fixed parts leave: a 152 wide button has 152 - 20 - 9 - 9 - 6 =
        // 108 for it.
        painter.drawText(QRectF(labelLeft, 0, width() - labelLeft - paddingX - chevron - 6, height()),
                         Qt::AlignLeft | Qt::AlignVCenter, label_);
        const QPixmap arrow = SymbolIcons::pixmap("chevron.down", QBTheme::textSecondary(), chevron, devicePixelRatioF());
        painter.drawPixmap(QPointF(width() - paddingX - chevron, middle - chevron / 2), arrow);
    }

private:
    static QFont labelFont() { return mono(11, QFont::DemiBold); }
    static constexpr qreal paddingX = 9;
    static constexpr qreal paddingY = 5;
    static constexpr qreal chevron = 9;
    QString label_;
    QColor dot_;
};

}  // namespace

// Not being installed decides before the count is looked at. In English an installed vault with 0
// or 1 existing paths gives "Detected (1 path)", and one with 3 gives "Detected (3 paths)".
QString VaultRow::detectionBadgeText(bool installed, size_t existingCount, ResolvedLanguage lang) {
    if (!installed) return text("Pre-guarded", "Prewencyjnie", lang);
    // A vault found only through its application shows one path.
    const size_t shown = std::max<size_t>(1, existingCount);
    const std::string digits = std::to_string(shown);
    if (lang == ResolvedLanguage::polish)
        return QString::fromStdString("Wykryto (" + digits + " " +
                                      L10n::polishPlural(int64_t(shown), "ścieżka", "ścieżki", "ścieżek") + ")");
    return QString::fromStdString("Detected (" + digits + " path" + (shown == 1 ? "" : "s") + ")");
}

// Each path brings its own separator, so a vault without paths shows the vendor alone, and paths a
// and b after vendor V give "V · a · b".
QString VaultRow::secondLineText(const ProtectedVault& vault, ResolvedLanguage lang) {
    std::string line = L10n::localizedVaultVendor(vault.vendor, lang);
    for (const auto& path : vault.monitoredPaths) line += " · " + path;
    return QString::fromStdString(line);
}

QColor VaultRow::modeDotColor(VaultProtectionMode mode) {
    // There is no default case, so the compiler can warn when a mode is added and not handled; the
    // return after the switch covers a value outside the enumerators.
    switch (mode) {
        case VaultProtectionMode::armedHold: return QBTheme::good();
        case VaultProtectionMode::strictStop: return QBTheme::critical();
        case VaultProtectionMode::watchOnly: return QBTheme::accent();
        case VaultProtectionMode::disabled: return QBTheme::textMuted();
    }
    return QBTheme::textMuted();
}

// The vault reference is needed only while the constructor runs. The menu handlers work later from
// the copied ID, so the caller may drop the vault once the row exists.
VaultRow::VaultRow(const ControlCenterContext& context, const ProtectedVault& vault, ResolvedLanguage lang,
                   QWidget* parent)
    : QWidget(parent), context_(context), vaultID_(vault.id) {
    const auto& coordinator = *context_.coordinator;
    const std::string& home = coordinator.homeDirectory();
    tileAccent_ = QBTheme::color(vault.accentHex);
    const auto& highlightedID = coordinator.lastHighlightedVaultID.get();
    // The highlighted ID may be unset, so it is tested before it is dereferenced.
    highlighted_ = highlightedID && *highlightedID == vault.id;
    // Asked of the disk at every build: a path we may not reach counts as missing.
    const bool installed = vault.isInstalled(home);
    // The paths are counted only for an installed vault, since the badge ignores the count
    // otherwise.
    const size_t existing = installed ? vault.existingPaths(home).size() : 0;

    name_ = QString::fromStdString(L10n::localizedVaultName(vault.id, vault.name, lang));
    // A vault without a Linux counterpart gets its own text whatever the disk says.
    detection_ = vault.hasLinuxCounterpart() ? detectionBadgeText(installed, existing, lang)
                                             : text("Not on Linux", "Niedostępne w Linuksie", lang);
    detectionColor_ = installed ? QBTheme::good() : QBTheme::textMuted();
    if (highlighted_) warning_ = text("Attempt intercepted", "Przechwycono próbę", lang);
    secondLine_ = secondLineText(vault, lang);
    owners_ = VaultsView::ownerSummary(vault, lang);
    modeLabel_ = QString::fromStdString(localizedShortLabel(vault.mode, lang));
    modeDot_ = modeDotColor(vault.mode);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 10, 0, 10);
    row->setSpacing(14);
    // The accent at 18 % with its border (the warning colour while highlighted), the vault's symbol.
    row->addWidget(new IconTile({.symbol = vault.iconSymbol,
                                 .tint = tileAccent_,
                                 .fillOpacity = 0.18,
                                 .border = highlighted_ ? QBTheme::warning() : QBTheme::withOpacity(tileAccent_, 0.45),
                                 .borderWidth = highlighted_ ? 1.6 : 1.0},
                                this));

    auto* block = new QVBoxLayout;
    block->setSpacing(3);
    auto* firstLine = new QHBoxLayout;
    firstLine->setSpacing(8);
    firstLine->addWidget(new ElidedLabel(name_, Style::font(13.5, QFont::DemiBold), QBTheme::textPrimary(),
                                         Qt::ElideRight, this));
    firstLine->addWidget(new Badge(detection_, capsule(mono(10, QFont::Medium), detectionColor_,
                                                       installed ? QBTheme::withOpacity(QBTheme::good(), 0.09) : white(0.09)),
                                   this));
    if (highlighted_)
        firstLine->addWidget(new Badge(warning_, capsule(mono(10, QFont::Bold), QBTheme::warning(),
                                                         QBTheme::withOpacity(QBTheme::warning(), 0.14)),
                                       this));
    // The stretch takes the spare width, so the badges stay beside the name instead of spreading
    // out.
    firstLine->addStretch();
    block->addLayout(firstLine);
    // Cutting in the middle keeps both the vendor at the start and the end of the last path
    // readable; the tooltip has the whole line.
    auto* second = new ElidedLabel(secondLine_, mono(11), QBTheme::textSecondary(), Qt::ElideMiddle, this);
    second->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    second->setToolTip(secondLine_);
    block->addWidget(second);
    // The stretch factor gives this block the spare width; the tile, the owners and the button are
    // added without one.
    row->addLayout(block, 1);

    // Keeps its room before the text block does: at most 215 wide, trailing aligned.
    auto* owners = Style::label(owners_, mono(10.5), QBTheme::textMuted(), this);
    owners->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    const int ownersWidth = std::min(215, owners->sizeHint().width());
    owners->setFixedWidth(ownersWidth);
    // The label's size hint follows its text, not the fixed width set above, so this still
    // measures the full summary. A 300 wide text is cut to 215 and gets a tooltip; a 120 wide one
    // keeps its 120 and needs none. Measuring after setText would see the shortened text.
    if (owners->sizeHint().width() > 215) {
        owners->setText(QFontMetrics(owners->font()).elidedText(owners_, Qt::ElideRight, 215));
        owners->setToolTip(owners_);
    }
    row->addWidget(owners);

    modeButton_ = new ModeButton(modeLabel_, modeDot_, this);
    // setMenu does not take ownership, so the button is made the parent and deletes the menu with
    // itself.
    menu_ = new QMenu(modeButton_);
    // Each handler copies its mode, because the loop variable is gone by the time the menu is
    // used. Qt reads "&" in an action's text as a mnemonic mark, hence mnemonicFree.
    for (VaultProtectionMode mode : allCases<VaultProtectionMode>()) {
        QAction* action = menu_->addAction(Style::mnemonicFree(QString::fromStdString(localizedTitle(mode, lang))));
        action->setCheckable(true);
        action->setChecked(mode == vault.mode);
        // Also for the mode in force: the coordinator saves and hands the vaults on again.
        connect(action, &QAction::triggered, this,
                [this, mode] { context_.coordinator->setVaultMode(vaultID_, mode); });
    }
    // Only custom vaults can be removed; the others offer just the modes.
    if (vault.category == VaultCategory::custom) {
        menu_->addSeparator();
        QAction* remove = menu_->addAction(Style::mnemonicFree(text("Remove Custom Vault", "Usuń własny sejf", lang)));
        remove->setIcon(SymbolIcons::icon("trash", QBTheme::critical(), 14));
        remove->setIconVisibleInMenu(true);  // also where the desktop's theme hides menu icons
        connect(remove, &QAction::triggered, this, [this] { context_.coordinator->removeCustomVault(vaultID_); });
    }
    modeButton_->setMenu(menu_);
    row->addWidget(modeButton_);
}

}  // namespace qb
