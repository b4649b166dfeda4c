#pragma once

#include <QWidget>

#include "views/controlcenter/ControlCenterContext.h"

namespace qb {

// The Rules \& Engine tab: the protection layers, the preferences and the trust rules.
// Built afresh each time its tab is selected, so it starts from its defaults.
class RulesAndSettingsView : public QWidget {
public:
    explicit RulesAndSettingsView(const ControlCenterContext& context, QWidget* parent = nullptr);

private:
    ControlCenterContext context_;
};

}  // namespace qb
