#include "coordinator/ControlCenterTab.h"

namespace qb {

std::string_view rawValue(ControlCenterTab tab) {
    switch (tab) {
        case ControlCenterTab::accessLog: return "Access Log";
        case ControlCenterTab::vaults: return "Protected Vaults";
        case ControlCenterTab::hardening: return "Identity & Hardening";
        case ControlCenterTab::settings: return "Rules & Engine";
    }
    return "Access Log";
}

}  // namespace qb
