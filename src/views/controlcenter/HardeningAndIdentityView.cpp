/*
 * Creates an otherwise empty widget that keeps a copy of the context.
 */
#include "views/controlcenter/HardeningAndIdentityView.h"

namespace qb {

HardeningAndIdentityView::HardeningAndIdentityView(const ControlCenterContext& context, QWidget* parent) : QWidget(parent), context_(context) {}

}  // namespace qb
