#include "engine/EndpointSecurityStatus.h"

namespace qb {

std::string EndpointSecurityStatus::localizedDisplayTitle(ResolvedLanguage lang) const {
    switch (kind) {
    case Kind::activeKernelAuth:
        return L10n::tr("EndpointSecurity Kernel Auth Active", "Autoryzacja jądra EndpointSecurity aktywna", lang);
    case Kind::entitlementNotPresent:
        return L10n::tr("User-Space VNode + libproc Guard Active (ES Entitlement Optional)",
                        "Ochrona VNode + libproc aktywna (uprawnienie ES opcjonalne)", lang);
    case Kind::rootPrivilegesRequired:
        return L10n::tr("User-Space Guard Active (Run Daemon as Root for ES Auth)",
                        "Ochrona przestrzeni użytkownika aktywna (ES Auth wymaga root)", lang);
    case Kind::fullDiskAccessRequired:
        return L10n::tr("Full Disk Access Needed for ES Client", "Klient ES wymaga Pełnego dostępu do dysku", lang);
    case Kind::disabled:
        return L10n::tr("Paused", "Wstrzymano", lang);
    case Kind::error:
        break;
    }
    return L10n::tr("Fallback Guard Active (", "Aktywna ochrona zastępcza (", lang) + message + ")";
}

std::ostream& operator<<(std::ostream& out, const EndpointSecurityStatus& status) {
    return out << status.displayTitle();
}

}  // namespace qb
