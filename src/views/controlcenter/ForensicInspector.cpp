/*
 * Shows one event's alert headline at the top of a padded column, in the language given at
 * construction. The event must not be null, as the constructor reads through it.
 */
#include "views/controlcenter/ForensicInspector.h"

#include <QLabel>
#include <QVBoxLayout>

#include "views/QBTheme.h"
#include "views/controlcenter/ControlCenterStyle.h"

namespace qb {

ForensicInspector::ForensicInspector(const ControlCenterContext& context, AccessEventList::Shared event,
                                     ResolvedLanguage lang, QWidget* parent)
    : QWidget(parent), context_(context), event_(std::move(event)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    // Reads event_ because the parameter `event` has already been moved from.
    auto* headline = ControlCenterStyle::label(QString::fromStdString(event_->localizedAlertHeadline(lang)),
                                               ControlCenterStyle::font(14, QFont::Bold), QBTheme::textPrimary(), this);
    headline->setWordWrap(true);
    column->addWidget(headline);
    column->addStretch();
}

}  // namespace qb
