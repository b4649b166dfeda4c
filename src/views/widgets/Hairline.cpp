/*
 * Fills the whole widget with the theme's hairline colour.
 */
#include "views/widgets/Hairline.h"

#include <QPainter>

#include "views/QBTheme.h"

namespace qb {

void Hairline::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), QBTheme::hairline()); }

}  // namespace qb
