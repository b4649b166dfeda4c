#pragma once

#include <QWidget>

#include "views/controlcenter/ControlCenterContext.h"

namespace qb {

// The Protected Vaults tab: the vault catalogue with each vault's mode and the custom secrets.
// Built afresh each time its tab is selected, so it starts from its defaults.
class VaultsView : public QWidget {
public:
    explicit VaultsView(const ControlCenterContext& context, QWidget* parent = nullptr);

private:
    ControlCenterContext context_;
};

}  // namespace qb
