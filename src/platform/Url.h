#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb {

// An absolute URL read by libcurl's own parser, so the host that is checked is the host that
// the transfer contacts. Schemes libcurl does not support still parse (and fail the caller's
// scheme test instead).
struct Url {
    std::string text;    // as given
    std::string scheme;  // lower case
    std::string host;    // as written ("" when none)
    std::string path;    // without query or fragment ("/" at least)

    static std::optional<Url> parse(std::string_view text);
};

}  // namespace qb
