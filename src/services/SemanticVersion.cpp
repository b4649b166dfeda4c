/*
 * Turns version text into three comparable numbers and back, refusing text that does not fit.
 */
#include "services/SemanticVersion.h"

#include <vector>

#include "models/Unicode.h"
#include "platform/DecimalText.h"

namespace qb {

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view input) {
    std::string text = unicode::trimmed(input);
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.erase(0, 1);
    // A pre-release suffix is cut off, so "v1.2.0-beta" parses as 1.2.0 and compares equal to that
    // release.
    if (const auto dash = text.find('-'); dash != std::string::npos) text.resize(dash);

    std::vector<int64_t> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        const std::string_view piece =
            std::string_view(text).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const auto value = parseSignedDecimal(piece);
        if (!value || *value < 0) return std::nullopt;
        parts.push_back(*value);
        // Checked inside the loop, so long input stops at its fourth part.
        if (parts.size() > 3) return std::nullopt;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // A lone number such as "14" is refused, while "1.4" gets patch 0 and equals "1.4.0".
    if (parts.size() < 2) return std::nullopt;
    return SemanticVersion{.major = parts[0], .minor = parts[1], .patch = parts.size() == 3 ? parts[2] : 0};
}

std::string SemanticVersion::description() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace qb
