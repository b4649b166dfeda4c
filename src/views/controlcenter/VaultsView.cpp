/*
 * Sets up a blank widget with a copy of the context.
 */
#include "views/controlcenter/VaultsView.h"

namespace qb {

VaultsView::VaultsView(const ControlCenterContext& context, QWidget* parent) : QWidget(parent), context_(context) {}

}  // namespace qb
