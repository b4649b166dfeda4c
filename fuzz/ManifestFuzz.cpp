/*
 * Feeds arbitrary bytes to the manifest validator. An accepted manifest is encoded again, and a
 * refusal thrown as AutoUpdateError is rendered as a Polish message. An exception of another type
 * escapes and ends the run.
 */
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "services/AutoUpdateError.h"
#include "services/AutoUpdateManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so one manager serves every input.
    static const qb::AutoUpdateManager manager("https://updates.example/d/quellbarrow-latest.json",
                                               std::set<std::string>{"updates.example"}, "/nonexistent");
    try {
        const auto result = manager.parseAndValidateManifest(std::string_view(reinterpret_cast<const char*>(data), size),
                                                             "1.2.0", 7, qb::SemanticVersion{14, 6, 1}, "Debian GNU/Linux");
        (void)result.manifest.toJson();
    } catch (const qb::AutoUpdateError& e) {
        (void)e.localizedMessage(qb::ResolvedLanguage::polish, "/home/fuzz");
    }
    return 0;
}
