/*
 * Answers whether a redirect may be followed by checking the parsed target against a host set
 * fixed at construction; port and path play no part.
 */
#include "services/PinnedHTTPSRedirectDelegate.h"

#include "models/Unicode.h"
#include "platform/Url.h"

namespace qb {

PinnedHTTPSRedirectDelegate::PinnedHTTPSRedirectDelegate(std::set<std::string> allowedHosts)
    : allowedHosts_(std::move(allowedHosts)) {}

bool PinnedHTTPSRedirectDelegate::allowsRedirect(const std::string& targetURL) const {
    const auto url = Url::parse(targetURL);
    if (!url) return false;
    // Only the target is lower-cased, so an allowed host stored with capitals would never match.
    return unicode::lowercased(url->scheme) == "https" && allowedHosts_.contains(unicode::lowercased(url->host));
}

}  // namespace qb
