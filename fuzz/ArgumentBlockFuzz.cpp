// The argument-block readers hold their bounds on any bytes: at most 4,095 arguments and 256
// environment strings, none empty, all valid UTF-8; the arguments-only reader agrees with the
// full reader's arguments.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/ProcessInspector.h"
#include "models/Unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view block(reinterpret_cast<const char*>(data), size);
    const auto parsed = qb::ProcessInspector::parseArgumentBlock(block);
    if (parsed.args.size() > 4095 || parsed.env.size() > 256) std::abort();
    for (const auto* list : {&parsed.args, &parsed.env})
        for (const auto& s : *list)
            if (s.empty() || s.find('\0') != std::string::npos || !qb::unicode::isValidUtf8(s)) std::abort();
    const auto args = qb::ProcessInspector::parseArgumentsOnly(block);
    if (!args.empty() && args != parsed.args) std::abort();
    return 0;
}
