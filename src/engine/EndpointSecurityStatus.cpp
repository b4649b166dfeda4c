/*
 * Turns a status into a display title in English or Polish by switching on its kind; the stream
 * operator prints the English title whatever the language in use.
 */
#include "engine/EndpointSecurityStatus.h"

namespace qb {

std::string EndpointSecurityStatus::localizedDisplayTitle(ResolvedLanguage lang) const {
    switch (kind) {
    case Kind::activeKernelAuth:
        return L10n::tr("fanotify Kernel Open Authorization Active", "Autoryzacja otwarć w jądrze (fanotify) aktywna", lang);
    case Kind::entitlementNotPresent:
        return L10n::tr("User-Space inotify + /proc Guard Active (Kernel Gate Needs Root)",
                        "Ochrona inotify + /proc w przestrzeni użytkownika aktywna (bramka jądra wymaga roota)", lang);
    case Kind::rootPrivilegesRequired:
        return L10n::tr("User-Space Guard Active (Run as Root for the Kernel Gate)",
                        "Ochrona w przestrzeni użytkownika aktywna (bramka jądra wymaga roota)", lang);
    case Kind::fullDiskAccessRequired:
        return L10n::tr("Root Needed for the Kernel Gate", "Bramka jądra wymaga uprawnień roota", lang);
    case Kind::disabled:
        return L10n::tr("Paused", "Wstrzymano", lang);
    case Kind::error:
        break;
    }
    // Only `error` breaks out of the switch to get here. The message goes in untranslated between
    // the two translated parts, so "no access" gives "Fallback Guard Active (no access)".
    return L10n::tr("Fallback Guard Active (", "Aktywna ochrona zastępcza (", lang) + message + ")";
}

std::ostream& operator<<(std::ostream& out, const EndpointSecurityStatus& status) {
    return out << status.displayTitle();
}

}  // namespace qb
