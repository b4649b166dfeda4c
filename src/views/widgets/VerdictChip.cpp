/*
 * Draws a verdict badge whose size, painted text and accessible name all come from the same two
 * values, the verdict and the language. A change to either one refreshes the name, asks the layout
 * for a new size and schedules a repaint. Size hint and painting share the same constants and
 * font, so they have to change together.
 */
#include "views/widgets/VerdictChip.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "views/QBTheme.h"

namespace qb {
namespace {

constexpr qreal dotDiameter = 5.5;
constexpr qreal spacing = 5;
constexpr qreal horizontalPadding = 8;
constexpr qreal verticalPadding = 4;
constexpr qreal cornerRadius = 6;

// Shared ownership keeps the manager alive until the chip's destructor has unsubscribed.
std::shared_ptr<LocalizationManager> sharedManager() { return LocalizationManager::shared().shared_from_this(); }

}  // namespace

VerdictChip::VerdictChip(AccessVerdict verdict, QWidget* parent) : VerdictChip(verdict, sharedManager(), parent) {}

// `l10n` must not be null. It is moved from in the initializer list, so the body goes through
// `l10n_`.
VerdictChip::VerdictChip(AccessVerdict verdict, std::shared_ptr<LocalizationManager> l10n, QWidget* parent)
    : QWidget(parent), verdict_(verdict), l10n_(std::move(l10n)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The subscription delivers before the manager stores, so the chip keeps the value it is given.
    subscription_ = l10n_->activeLanguage.subscribe([this](ResolvedLanguage lang) { languageChanged(lang); });
}

// The callback captures `this`, so it must not outlive the chip.
VerdictChip::~VerdictChip() { l10n_->activeLanguage.unsubscribe(subscription_); }

QColor VerdictChip::tint(AccessVerdict verdict) {
    switch (verdict) {
        case AccessVerdict::allowed: return QBTheme::good();
        case AccessVerdict::held: return QBTheme::warning();
        case AccessVerdict::stopped: return QBTheme::critical();
        case AccessVerdict::watched: return QBTheme::accent();
    }
    // Reached only by a value outside the four enumerators.
    return QBTheme::accent();
}

QString VerdictChip::text(AccessVerdict verdict, ResolvedLanguage lang) {
    return QString::fromStdString(localizedBadgeText(verdict, lang)).toUpper();
}

QFont VerdictChip::font() {
    QFont font(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(10);
    font.setBold(true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.7);
    return font;
}

void VerdictChip::setVerdict(AccessVerdict verdict) {
    // A row refilled with an event of the same verdict neither lays out nor paints again.
    if (verdict == verdict_) return;
    verdict_ = verdict;
    setAccessibleName(text());
    // The size policy is fixed and the hint follows the text's width, so the layout has to be told
    // to ask again.
    updateGeometry();
    update();
}

void VerdictChip::languageChanged(ResolvedLanguage lang) {
    language_ = lang;
    setAccessibleName(text());
    updateGeometry();
    update();
}

QSize VerdictChip::sizeHint() const {
    const QFontMetricsF metrics(font());
    // With a text advance of 40.2 this gives 8 + 5.5 + 5 + 40.2 + 8 = 66.7, rounded up to 67 below
    // so the text is not cut.
    const qreal width = horizontalPadding + dotDiameter + spacing + metrics.horizontalAdvance(text()) + horizontalPadding;
    const qreal height = verticalPadding + std::max(dotDiameter, metrics.height()) + verticalPadding;
    return {int(std::ceil(width)), int(std::ceil(height))};
}

void VerdictChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor tone = tint(verdict_);
    const QRectF bounds(rect());

    painter.setPen(Qt::NoPen);
    painter.setBrush(QBTheme::withOpacity(tone, 0.14));
    painter.drawRoundedRect(bounds, cornerRadius, cornerRadius);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QBTheme::withOpacity(tone, 0.38), 1));
    // A 1-wide pen is centred on its path, so the half-pixel inset keeps the whole stroke inside
    // the widget, and the radius shrinks by the same half to follow the fill's corner.
    painter.drawRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius - 0.5, cornerRadius - 0.5);

    const qreal midY = bounds.center().y();
    painter.setPen(Qt::NoPen);
    painter.setBrush(tone);
    painter.drawEllipse(QPointF(horizontalPadding + dotDiameter / 2, midY), dotDiameter / 2, dotDiameter / 2);

    painter.setFont(font());
    painter.setPen(QBTheme::textOnTintedGround(tone));
    // The text starts at 8 + 5.5 + 5 = 18.5, the same sum that the size hint puts before it.
    const qreal textX = horizontalPadding + dotDiameter + spacing;
    painter.drawText(QRectF(textX, 0, bounds.width() - textX, bounds.height()), Qt::AlignVCenter | Qt::AlignLeft,
                     text());
}

}  // namespace qb
