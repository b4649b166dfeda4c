#pragma once

#include <QWidget>

#include "views/controlcenter/ControlCenterContext.h"

namespace qb {

// The Identity \& Hardening tab: app identities, the canary, the credential audit and the persistence watch.
// Built afresh each time its tab is selected, so it starts from its defaults.
class HardeningAndIdentityView : public QWidget {
public:
    explicit HardeningAndIdentityView(const ControlCenterContext& context, QWidget* parent = nullptr);

private:
    ControlCenterContext context_;
};

}  // namespace qb
