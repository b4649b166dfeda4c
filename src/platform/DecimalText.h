#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qb {

// The whole text as a base-10 signed 64-bit integer with one optional leading "+" or "-";
// nothing for anything else (blanks, a second sign, overflow).
inline std::optional<int64_t> parseSignedDecimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace qb
