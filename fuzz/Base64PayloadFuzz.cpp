// Every payload the decoder returns is bounded, distinct and valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "engine/ExfiltrationHeuristicEngine.h"
#include "models/Unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto payloads = qb::ExfiltrationHeuristicEngine::decodeEmbeddedBase64Payloads(text);
    if (payloads.size() > 8) std::abort();
    std::set<std::string> seen;
    for (const auto& p : payloads) {
        // Both limits are inclusive: 6 and 3,072 bytes pass, 5 and 3,073 abort. The insertion
        // comes last and doubles as the duplicate test, since its second member is false when the
        // same payload was already in the set.
        if (p.size() < 6 || p.size() > 3072 || !qb::unicode::isValidUtf8(p) || !seen.insert(p).second) std::abort();
    }
    (void)qb::ExfiltrationHeuristicEngine::detectActiveNetworkExfiltrationSink("bash", {"bash", "-c", std::string(text)});
    return 0;
}
