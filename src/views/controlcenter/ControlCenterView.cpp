/*
 * Draws the control center's frame and keeps it in step with the coordinator. The constructor
 * builds the bar and an empty content area once, then connects to the coordinator's signals. On a
 * signal, refreshTopBar() rewrites texts, colours and check marks from the current values, and
 * showSelectedTab() swaps the content when the tab has changed. Clicks run the other way: they set
 * the selected tab or the mode on the coordinator, and the bar follows when the matching signal
 * arrives.
 */
#include "views/controlcenter/ControlCenterView.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QRadialGradient>
#include <QToolButton>
#include <QVBoxLayout>

#include "coordinator/ControlCenterTab.h"
#include "coordinator/ProtectionCoordinator.h"
#include "models/Localization.h"
#include "platform/MainBundle.h"
#include "services/AutoUpdateStatus.h"
#include "views/CoordinatorSignals.h"
#include "views/QBTheme.h"
#include "views/controlcenter/accesslog/LiveAccessLogView.h"
#include "views/controlcenter/hardening/HardeningAndIdentityView.h"
#include "views/controlcenter/rules/RulesAndSettingsView.h"
#include "views/controlcenter/vaults/VaultsView.h"
#include "views/widgets/Hairline.h"
#include "views/widgets/PaintedButton.h"
#include "views/widgets/PulsingStatusDot.h"
#include "views/widgets/RoundedPanel.h"
#include "views/widgets/Style.h"

namespace qb {

namespace {

using Style::mono;

constexpr qreal topBarHeight = 56;

// "Armed (Hold & Ask)" must show its ampersand.
QString mnemonicFree(const std::string& text) { return Style::mnemonicFree(QString::fromStdString(text)); }

// The look is made from scratch on each refresh, so a badge that is no longer due goes away simply
// by being left unset. With 3 held events the access-log button gets the badge "3"; with 0, or on
// another tab, the badge fields keep their defaults.
PaintedButton::Look tabLook(ControlCenterTab tab, bool selected, size_t heldCount, ResolvedLanguage) {
    PaintedButton::Look look;
    look.symbol = std::string(symbolName(tab));
    look.iconSize = 11.5;
    look.font = mono(11.5, QFont::DemiBold);
    look.foreground = selected ? QBTheme::textPrimary() : QBTheme::textSecondary();
    look.fill = selected ? QBTheme::withOpacity(QBTheme::accent(), 0.24) : QColor(255, 255, 255, qRound(255 * 0.04));
    look.border = selected ? QBTheme::withOpacity(QBTheme::accent(), 0.55) : QBTheme::hairline();
    look.radius = 8;
    look.paddingX = 11;
    look.paddingY = 7;
    look.spacing = 6;
    if (tab == ControlCenterTab::accessLog && heldCount > 0) {
        look.badge = QString::number(heldCount);
        look.badgeFont = mono(10, QFont::Bold);
        look.badgeForeground = Qt::black;
        look.badgeFill = QBTheme::warning();
        look.badgePaddingX = 5;
        look.badgePaddingY = 1;
    }
    return look;
}

PaintedButton::Look capsuleLook() {
    PaintedButton::Look look;
    look.font = mono(9.5, QFont::Bold);
    look.foreground = QBTheme::good();
    look.fill = QBTheme::withOpacity(QBTheme::good(), 0.16);
    // A radius far above half the height of so small a button asks for fully round ends, whatever
    // height the font gives it.
    look.radius = 1000;
    look.paddingX = 6;
    look.paddingY = 2;
    return look;
}

}  // namespace

// Delegates to the constructor below, so the two differ only in the bundle that the version badge
// is read from.
ControlCenterView::ControlCenterView(ControlCenterContext context, QWidget* parent)
    : ControlCenterView(std::move(context), MainBundle::current(), parent) {}

ControlCenterView::ControlCenterView(ControlCenterContext context, const MainBundle& bundle, QWidget* parent)
    : QWidget(parent), context_(std::move(context)) {
    setMinimumSize(minimumWidth, minimumHeight);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    // This sets the pointers that refreshTopBar() uses without a null check, so it has to come
    // before the first refresh and before the signals are connected.
    buildTopBar(root, bundle);
    root->addWidget(new Hairline(this));
    auto* content = new QWidget(this);
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // showSelectedTab() takes the parent of each new view from this layout, so the layout must
    // belong to `content`.
    contentLayout_ = new QVBoxLayout(content);
    contentLayout_->setContentsMargins(0, 0, 0, 0);
    root->addWidget(content, 1);

    auto* signals = context_.signals;
    // A tab change touches both the highlighted button and the content. Naming `this` as the
    // receiver ends the connection with the view, so the lambda cannot run on a destroyed one.
    connect(signals, &CoordinatorSignals::selectedTabChanged, this, [this] {
        refreshTopBar();
        showSelectedTab();
    });
    // These four affect the bar and the glow but not the choice of tab, so the open tab's view is
    // left alone and keeps its state. update() repaints the background because paintEvent()
    // derives the second glow's colour from the held count.
    for (auto signal : {&CoordinatorSignals::pendingHeldEventsChanged, &CoordinatorSignals::globalModeChanged,
                        &CoordinatorSignals::autoUpdateStatusChanged, &CoordinatorSignals::activeLanguageChanged})
        connect(signals, signal, this, [this] {
            refreshTopBar();
            update();
        });
    // The connections above react to later signals only, so the state at construction has to be
    // read once by hand.
    refreshTopBar();
    showSelectedTab();
}

ControlCenterView::~ControlCenterView() = default;

// Creates the bar's widgets once, mostly without text; refreshTopBar() fills them in. The order is
// brand, stretch, tabs, stretch, mode block. The two equal stretches share the free width, so the
// tab strip sits midway between its neighbours, which is the middle of the window only when those
// are equally wide.
void ControlCenterView::buildTopBar(QVBoxLayout* root, const MainBundle& bundle) {
    auto* bar = new QWidget(this);
    bar->setFixedHeight(int(topBarHeight));
    auto* row = new QHBoxLayout(bar);
    // No window buttons lie over the bar here: it starts at the window's edge.
    row->setContentsMargins(22, 0, 22, 0);
    row->setSpacing(12);

    auto* brand = new QWidget(bar);
    auto* brandColumn = new QVBoxLayout(brand);
    brandColumn->setContentsMargins(0, 0, 0, 0);
    brandColumn->setSpacing(1);
    auto* brandLine = new QHBoxLayout;
    brandLine->setSpacing(6);
    wordmark_ = Style::label(QStringLiteral("quellbarrow"), Style::font(15.5, QFont::Bold),
                                          QBTheme::textPrimary(), brand);
    versionLabel_ = Style::label(appVersionBadge(bundle), mono(10.5, QFont::DemiBold),
                                              QBTheme::textMuted(), brand);
    updateCapsule_ = new PaintedButton(capsuleLook(), brand);
    // Stays hidden until refreshTopBar() finds the text of a pending update. A click on it leads
    // to the settings tab.
    updateCapsule_->hide();
    connect(updateCapsule_, &QAbstractButton::clicked, this,
            [this] { context_.coordinator->selectedTab.set(ControlCenterTab::settings); });
    brandLine->addWidget(wordmark_, 0, Qt::AlignBottom);
    brandLine->addWidget(versionLabel_, 0, Qt::AlignBottom);
    brandLine->addWidget(updateCapsule_, 0, Qt::AlignBottom);
    brandLine->addStretch();
    brandColumn->addLayout(brandLine);
    subtitle_ = Style::label(QString(), mono(10.5), QBTheme::textMuted(), brand);
    brandColumn->addWidget(subtitle_);
    // Fixed holds the brand at its hinted width, so spare width goes to the stretches beside the
    // tabs.
    brand->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    row->addWidget(brand);
    row->addStretch(1);

    auto* strip = new QHBoxLayout;
    strip->setSpacing(6);
    for (ControlCenterTab tab : allCases<ControlCenterTab>()) {
        // The look passed here is a placeholder, with nothing selected and nothing held; the first
        // refresh replaces it and adds the title.
        auto* button = new PaintedButton(tabLook(tab, false, 0, ResolvedLanguage::english), bar);
        connect(button, &QAbstractButton::clicked, this, [this, tab] { context_.coordinator->selectedTab.set(tab); });
        // The tab's enum value is the index, so the values must run from 0 without gaps. The array
        // in the header has four slots and has to grow with the enum.
        tabButtons_[size_t(tab)] = button;
        strip->addWidget(button);
    }
    row->addLayout(strip);
    row->addStretch(1);

    auto* modeBlock = new RoundedPanel(8, QColor(255, 255, 255, qRound(255 * 0.05)), QBTheme::glassBorder(), bar);
    auto* modeRow = new QHBoxLayout(modeBlock);
    modeRow->setContentsMargins(11, 6, 11, 6);
    modeRow->setSpacing(7);
    statusDot_ = new PulsingStatusDot(QBTheme::good(), 7, modeBlock);
    modeRow->addWidget(statusDot_);
    modeButton_ = new QToolButton(modeBlock);
    // The button has no action of its own, so a press opens the menu at once.
    modeButton_->setPopupMode(QToolButton::InstantPopup);
    modeButton_->setAutoRaise(true);
    modeButton_->setFont(mono(11.5, QFont::DemiBold));
    modeButton_->setCursor(Qt::PointingHandCursor);
    modeButton_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; color: %1; padding-right: 14px; }")
                                   .arg(QBTheme::textPrimary().name(QColor::HexArgb)));
    modeMenu_ = new QMenu(modeButton_);
    for (VaultProtectionMode mode : allCases<VaultProtectionMode>()) {
        QAction* action = modeMenu_->addAction(QString());
        action->setCheckable(true);
        // The mode travels in the action's data, which lets refreshTopBar() title and check each
        // action without a second list beside the menu.
        action->setData(int(mode));
        // Only the user's choice calls the coordinator, also for the mode already in force.
        connect(action, &QAction::triggered, this,
                [this, mode] { context_.coordinator->setGlobalProtectionMode(mode); });
    }
    modeButton_->setMenu(modeMenu_);
    modeRow->addWidget(modeButton_);
    modeBlock->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(modeBlock);
    root->addWidget(bar);
}

QString ControlCenterView::appVersionBadge(const MainBundle& bundle) {
    std::string build = "1";
    if (bundle.info)
        if (auto value = bundle.info->string("CFBundleVersion")) build = *value;
    return QString::fromStdString("v" + bundle.shortVersion() + " (" + build + ")");
}

QColor ControlCenterView::glowColor(size_t heldCount) { return heldCount > 0 ? QBTheme::critical() : QBTheme::good(); }

// The order of the tests matters: with the mode disabled and 2 events held the dot is muted, and
// the warning colour shows only in the other modes.
QColor ControlCenterView::statusDotColor(VaultProtectionMode mode, size_t heldCount) {
    if (mode == VaultProtectionMode::disabled) return QBTheme::textMuted();
    if (heldCount > 0) return QBTheme::warning();
    return QBTheme::good();
}

std::optional<std::string> ControlCenterView::pendingUpdateText(const AutoUpdateStatus& status,
                                                                ResolvedLanguage lang) {
    return status.localizedPendingVersionBadge(lang);
}

// Reads shownTab_ back as a position in allCases, which relies on the cases being listed in the
// order of their values. The constructor has replaced the initial -1 before a caller can get here.
ControlCenterTab ControlCenterView::shownTab() const { return allCases<ControlCenterTab>()[size_t(shownTab_)]; }

PaintedButton* ControlCenterView::tabButton(ControlCenterTab tab) const { return tabButtons_[size_t(tab)]; }

QColor ControlCenterView::currentGlowColor() const {
    return glowColor(context_.coordinator->pendingHeldEvents.get().size());
}

// Sets the whole bar from the coordinator's current values instead of applying one change, so the
// same method serves each signal and repeated calls give the same result. It reads the language
// anew too, so a language change needs no other path for these texts.
void ControlCenterView::refreshTopBar() {
    const auto& coordinator = *context_.coordinator;
    const ResolvedLanguage lang = context_.l10n->activeLanguage.get();
    const size_t held = coordinator.pendingHeldEvents.get().size();
    const VaultProtectionMode mode = coordinator.globalMode.get();
    const ControlCenterTab selected = coordinator.selectedTab.get();

    subtitle_->setText(QString::fromStdString(L10n::tr("Linux secrets guard", "ochrona sekretów w Linuksie", lang)));
    if (auto text = pendingUpdateText(coordinator.autoUpdateStatus.get(), lang)) {
        updateCapsule_->setText(QString::fromStdString(*text));
        updateCapsule_->show();
    } else {
        updateCapsule_->hide();
    }
    for (ControlCenterTab tab : allCases<ControlCenterTab>()) {
        auto* button = tabButtons_[size_t(tab)];
        button->setLook(tabLook(tab, tab == selected, held, lang));
        button->setText(QString::fromStdString(localizedTitle(tab, lang)));
    }
    statusDot_->setColor(statusDotColor(mode, held));
    modeButton_->setText(mnemonicFree(localizedTopBarTitle(mode, lang)));
    for (QAction* action : modeMenu_->actions()) {
        const auto itemMode = VaultProtectionMode(action->data().toInt());
        action->setText(mnemonicFree(localizedTitle(itemMode, lang)));
        action->setChecked(itemMode == mode);  // no call: only `triggered` reaches the coordinator
    }
}

void ControlCenterView::showSelectedTab() {
    const ControlCenterTab tab = context_.coordinator->selectedTab.get();
    // A signal for the tab already on screen must not rebuild it, as that would throw away what
    // the user has set there.
    if (shownTab_ == int(tab) && tabView_) return;
    if (tabView_) {
        contentLayout_->removeWidget(tabView_);
        // The old view is destroyed at once, before its successor is built, so the two never
        // coexist. Code inside a tab's view must therefore not use that view once a tab change has
        // reached this method.
        delete tabView_;
        tabView_ = nullptr;
    }
    QWidget* parent = contentLayout_->parentWidget();
    // Each tab needs a case here: one left out would leave tabView_ null for the addWidget() call
    // below.
    switch (tab) {
        case ControlCenterTab::accessLog: tabView_ = new LiveAccessLogView(context_, parent); break;
        case ControlCenterTab::vaults: tabView_ = new VaultsView(context_, parent); break;
        case ControlCenterTab::hardening: tabView_ = new HardeningAndIdentityView(context_, parent); break;
        case ControlCenterTab::settings: tabView_ = new RulesAndSettingsView(context_, parent); break;
    }
    shownTab_ = int(tab);
    // Besides placing the view, adding it to the layout gets it shown; a child created after its
    // parent became visible would otherwise stay hidden.
    contentLayout_->addWidget(tabView_);
}

void ControlCenterView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF bounds(rect());
    painter.fillRect(bounds, QBTheme::canvas());
    // The colour is flat up to startRadius and then fades to zero opacity at endRadius. Stops are
    // fractions of endRadius, so radii 20 and 520 put the end of the flat part at 20 / 520, about
    // 0.04. Past endRadius the gradient repeats its last, clear stop, so filling the whole bounds
    // adds nothing there.
    const auto glow = [&](const QPointF& centre, const QColor& color, qreal startRadius, qreal endRadius) {
        QRadialGradient gradient(centre, endRadius);
        gradient.setColorAt(0, color);
        gradient.setColorAt(startRadius / endRadius, color);
        gradient.setColorAt(1, QBTheme::withOpacity(color, 0));
        painter.fillRect(bounds, gradient);
    };
    glow(bounds.topLeft(), QBTheme::withOpacity(QBTheme::accent(), 0.14), 20, 520);
    glow(bounds.bottomRight(), QBTheme::withOpacity(currentGlowColor(), 0.10), 20, 480);
}

}  // namespace qb
