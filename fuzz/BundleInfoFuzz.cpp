/*
 * Parses arbitrary bytes as bundle information and, if that succeeds, asks for the executable's
 * name.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/BundleInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto info = qb::BundleInfo::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (info) (void)info->executableName();
    return 0;
}
