/*
 * Creates a bare widget holding its own copy of the context.
 */
#include "views/controlcenter/RulesAndSettingsView.h"

namespace qb {

RulesAndSettingsView::RulesAndSettingsView(const ControlCenterContext& context, QWidget* parent) : QWidget(parent), context_(context) {}

}  // namespace qb
