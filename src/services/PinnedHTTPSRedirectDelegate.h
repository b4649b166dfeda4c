#pragma once

#include <set>
#include <string>

namespace qb {

// Confines HTTP redirects to HTTPS on a pinned host: a redirect is followed only when its target
// parses, its scheme is https and its lower-cased host is one of allowedHosts.
class PinnedHTTPSRedirectDelegate {
public:
    explicit PinnedHTTPSRedirectDelegate(std::set<std::string> allowedHosts);

    bool allowsRedirect(const std::string& targetURL) const;
    const std::set<std::string>& allowedHosts() const { return allowedHosts_; }

private:
    std::set<std::string> allowedHosts_;  // lower case
};

}  // namespace qb
