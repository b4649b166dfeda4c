#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// major.minor.patch, compared part by part.
struct SemanticVersion {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;

    // Trims white space, drops one leading "v" or "V" and anything from the first "-"; then 2 or 3
    // non-negative decimal parts (a leading "+" allowed). Anything else gives nothing.
    static std::optional<SemanticVersion> parse(std::string_view text);
    // Always three parts: "14.0.0".
    std::string description() const;

    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
    friend auto operator<=>(const SemanticVersion&, const SemanticVersion&) = default;
};

}  // namespace qb
