// Decodes arbitrary bytes as the configuration file; whatever decodes must encode and decode
// again to the same value, and the written form must be text the decoder accepts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "coordinator/PersistedConfig.h"
#include "models/Unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto json = qb::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!json) return 0;
    const auto config = qb::PersistedConfig::fromJson(*json);
    if (!config) return 0;
    const std::string text = qb::compactJson(config->toJson());
    if (!qb::unicode::isValidUtf8(text)) std::abort();
    const auto again = qb::parseJson(text);
    if (!again) std::abort();
    const auto decoded = qb::PersistedConfig::fromJson(*again);
    if (!decoded || !(*decoded == *config)) std::abort();
    return 0;
}
