#pragma once

#include <optional>
#include <string>

#include "platform/CodeIdentity.h"

namespace qb {

// Our signed bundles: Name.app/Contents/{Info.plist, MacOS/<CFBundleExecutable>, Resources/}
// with Contents/_CodeSignature/CodeResources.json (the listing) and CodeSignature (the raw
// 64-byte Ed25519 signature of the listing's exact bytes). Valid when the signature verifies
// with the key pinned for the listing's team and the tree matches the listing exactly.
class SignedBundleIdentity final : public CodeIdentity {
public:
    explicit SignedBundleIdentity(PublisherKeys keys);

    // A path ending in ".app", or the main executable inside such a bundle.
    std::optional<CodeIdentityFacts> identifyPath(const std::string& path) override;
    std::optional<CodeIdentityFacts> identifyExecutable(const std::string& loadedFromPath, int fd) override;

    // The whole check of the bundle folder at bundlePath.
    CodeIdentityFacts verifyBundle(const std::string& bundlePath) const;

    // The ".app" folder whose Contents/MacOS/ holds executablePath (compared as text).
    static std::optional<std::string> bundleForExecutable(const std::string& executablePath);

private:
    struct Verification;
    Verification verify(const std::string& bundlePath) const;

    PublisherKeys keys_;
};

}  // namespace qb
