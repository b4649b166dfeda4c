/*
 * Lays out a padded row with a single headline, whose text is picked once in the constructor: an
 * item that is single gives its event's alert headline, a group gives its actor title.
 */
#include "views/controlcenter/AccessLogRow.h"

#include <QHBoxLayout>

#include "views/QBTheme.h"
#include "views/controlcenter/ControlCenterStyle.h"

namespace qb {

AccessLogRow::AccessLogRow(const ControlCenterContext& context, AccessLogDisplayItem item, ResolvedLanguage lang,
                           QWidget* parent)
    : QWidget(parent), context_(context), item_(std::move(item)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    const std::string text = item_.isSingle() ? item_.event().localizedAlertHeadline(lang)
                                              : item_.group().localizedActorTitle(lang);
    auto* headline = ControlCenterStyle::label(QString::fromStdString(text), ControlCenterStyle::font(13, QFont::DemiBold),
                                               QBTheme::textPrimary(), this);
    headline->setMinimumWidth(0);
    // Ignored takes the text's own width out of the layout's sums, so a long headline cannot force
    // the row wider.
    headline->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(headline, 1);
}

}  // namespace qb
