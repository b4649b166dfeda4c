#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/AutoStartManager.h"

// Any file in the autostart folder may be hostile. A path read back must write the same entry.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)qb::AutoStartManager::isEnabledInEntry(text);
    if (const auto path = qb::AutoStartManager::executablePathInEntry(text)) {
        const auto again = qb::AutoStartManager::executablePathInEntry(qb::AutoStartManager::desktopEntryText(*path));
        if (again != path) std::abort();
    }
    return 0;
}
