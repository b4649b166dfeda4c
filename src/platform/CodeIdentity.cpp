#include "platform/CodeIdentity.h"

#include "platform/DpkgProvenance.h"
#include "platform/SignedBundleIdentity.h"

namespace qb {

CodeIdentityChain::CodeIdentityChain(std::vector<std::shared_ptr<CodeIdentity>> backends)
    : backends_(std::move(backends)) {}

std::optional<CodeIdentityFacts> CodeIdentityChain::identifyPath(const std::string& path) {
    for (const auto& backend : backends_) {
        if (auto facts = backend->identifyPath(path)) return facts;
    }
    return std::nullopt;
}

std::optional<CodeIdentityFacts> CodeIdentityChain::identifyExecutable(const std::string& loadedFromPath, int fd) {
    for (const auto& backend : backends_) {
        if (auto facts = backend->identifyExecutable(loadedFromPath, fd)) return facts;
    }
    return std::nullopt;
}

std::shared_ptr<CodeIdentity> makeLinuxCodeIdentity(PublisherKeys keys) {
    return std::make_shared<CodeIdentityChain>(std::vector<std::shared_ptr<CodeIdentity>>{
        DpkgProvenance::shared(), std::make_shared<SignedBundleIdentity>(std::move(keys))});
}

const PublisherKeys& builtInPublisherKeys() {
    // No release key has been issued yet; it is pinned here together with the signing tool.
    static const PublisherKeys keys;
    return keys;
}

}  // namespace qb
