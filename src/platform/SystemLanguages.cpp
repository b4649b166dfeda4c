/*
 * Turns locale variables into an ordered list of language tags. The lookup is a parameter, so the
 * same rules work on the process environment or on values supplied by a caller.
 */
#include "platform/SystemLanguages.h"

#include <cstdlib>

namespace qb {

std::vector<std::string> preferredLanguages(const EnvironmentLookup& lookup) {
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto value = lookup(name); value && !value->empty()) {
            locale = *value;
            break;
        }
    }
    std::vector<std::string> list;
    if (!locale.empty() && locale != "C" && locale != "POSIX") {
        if (auto language = lookup("LANGUAGE"); language && !language->empty()) {
            size_t start = 0;
            // The last piece has no colon after it, so its end is clamped to the size. Empty
            // pieces are dropped: "pl::en" gives "pl" and "en".
            while (start <= language->size()) {
                const size_t end = std::min(language->find(':', start), language->size());
                if (end > start) list.push_back(language->substr(start, end - start));
                start = end + 1;
            }
        }
    }
    // "C" and "POSIX" are listed as they stand.
    if (list.empty() && !locale.empty()) list.push_back(locale);
    return list;
}

std::vector<std::string> systemPreferredLanguages() {
    return preferredLanguages([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    });
}

}  // namespace qb
