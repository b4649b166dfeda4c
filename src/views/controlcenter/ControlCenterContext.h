#pragma once

#include <memory>

namespace qb {

// Declared only: moc reads the headers that include this one.
class ProtectionCoordinator;
class CoordinatorSignals;
class LocalizationManager;

// What every control-center view is built with: the coordinator it reads and calls, its change
// notifications as Qt signals, and the localization manager whose language the texts follow.
// `signals` outlives every view built with it.
struct ControlCenterContext {
    std::shared_ptr<ProtectionCoordinator> coordinator;
    CoordinatorSignals* signals = nullptr;
    std::shared_ptr<LocalizationManager> l10n;
};

}  // namespace qb
