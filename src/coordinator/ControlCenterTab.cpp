/*
 * Maps each control-center tab to its fixed English name, its title in the resolved language and
 * its icon name, through plain switches with no shared state.
 */
#include "coordinator/ControlCenterTab.h"

namespace qb {

std::string_view rawValue(ControlCenterTab tab) {
    switch (tab) {
        case ControlCenterTab::accessLog: return "Access Log";
        case ControlCenterTab::vaults: return "Protected Vaults";
        case ControlCenterTab::hardening: return "Identity & Hardening";
        case ControlCenterTab::settings: return "Rules & Engine";
    }
    // The switch has no default, so a compiler can warn about a tab without a case. A value
    // outside the enum ends up here and reads as the access log.
    return "Access Log";
}

std::string localizedTitle(ControlCenterTab tab, ResolvedLanguage lang) {
    std::string_view polish;
    switch (tab) {
        case ControlCenterTab::accessLog: polish = "Dziennik dostępu"; break;
        case ControlCenterTab::vaults: polish = "Chronione sejfy"; break;
        case ControlCenterTab::hardening: polish = "Tożsamość i ochrona"; break;
        case ControlCenterTab::settings: polish = "Reguły i silnik"; break;
    }
    // The English title is taken from rawValue, so changing a raw value also changes what English
    // users see.
    return L10n::tr(rawValue(tab), polish, lang);
}

std::string_view symbolName(ControlCenterTab tab) {
    switch (tab) {
        case ControlCenterTab::accessLog: return "list.bullet.rectangle.portrait.fill";
        case ControlCenterTab::vaults: return "lock.shield.fill";
        case ControlCenterTab::hardening: return "checkmark.seal.fill";
        case ControlCenterTab::settings: return "slider.horizontal.3";
    }
    return "list.bullet.rectangle.portrait.fill";
}

}  // namespace qb
