/*
 * Parses arbitrary bytes as a resource listing and runs the containment check on each link entry,
 * discarding the answer: only crashes count.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/CodeResources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto listing = qb::CodeResources::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (listing) {
        for (const auto& [path, entry] : listing->files) {
            if (entry.kind == qb::CodeResources::Entry::Kind::link) (void)listing->linkStaysInside(path);
        }
    }
    return 0;
}
