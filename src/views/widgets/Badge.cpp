/*
 * Builds a one-line text on a rounded panel: the base class paints the background, while a label
 * in a padded layout holds the text and gives the badge its fixed size.
 */
#include "views/widgets/Badge.h"

#include <QHBoxLayout>
#include <QLabel>

#include "views/QBTheme.h"
#include "views/widgets/Style.h"

namespace qb {

Badge::Badge(const QString& text, const Look& look, QWidget* parent)
    : RoundedPanel(look.radius, look.fill, look.border, parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(look.paddingX, look.paddingY, look.paddingX, look.paddingY);
    label_ = Style::label(text, look.font, QBTheme::textOnTintedGround(look.foreground), this);
    label_->setObjectName(QStringLiteral("badgeText"));
    layout->addWidget(label_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

}  // namespace qb
