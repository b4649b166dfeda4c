/*
 * Answers who signed some code by asking a list of backends in order, and turns the publisher-key
 * setting into the map that one of them verifies against. makeLinuxCodeIdentity puts package
 * provenance ahead of signed bundles. The key setting is parsed once, on first use, and shared
 * from then on.
 */
#include "platform/CodeIdentity.h"

#include <algorithm>
#include <string_view>

#include "platform/DpkgProvenance.h"
#include "platform/SignedBundleIdentity.h"

namespace qb {

CodeIdentityChain::CodeIdentityChain(std::vector<std::shared_ptr<CodeIdentity>> backends)
    : backends_(std::move(backends)) {}

std::optional<CodeIdentityFacts> CodeIdentityChain::identifyPath(const std::string& path) {
    for (const auto& backend : backends_) {
        // The first answer ends the search even when its facts say the code is not valid, so a
        // later backend cannot overrule an earlier one.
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

std::optional<CodeIdentityFacts> CodeIdentityChain::identifyInstallation(const std::string& path) {
    for (const auto& backend : backends_) {
        if (auto facts = backend->identifyInstallation(path)) return facts;
    }
    return std::nullopt;
}

std::shared_ptr<CodeIdentity> makeLinuxCodeIdentity(PublisherKeys keys) {
    return std::make_shared<CodeIdentityChain>(std::vector<std::shared_ptr<CodeIdentity>>{
        DpkgProvenance::shared(), std::make_shared<SignedBundleIdentity>(std::move(keys))});
}

#ifndef QB_PUBLISHER_KEYS
#error "QB_PUBLISHER_KEYS names the trusted publisher keys (a CMake cache variable)"
#endif

PublisherKeys parsePublisherKeys(std::string_view setting) {
    PublisherKeys keys;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    while (!setting.empty()) {
        const size_t comma = std::min(setting.find(','), setting.size());
        const std::string_view entry = setting.substr(0, comma);
        // The last entry has no comma after it, so the step is capped at what remains; removing
        // more than the view holds is undefined.
        setting.remove_prefix(std::min(comma + 1, setting.size()));
        const size_t colon = entry.find(':');
        if (colon == std::string_view::npos || colon == 0 || entry.size() - colon - 1 != 64) continue;
        std::array<uint8_t, 32> key{};
        bool valid = true;
        for (size_t i = 0; i < key.size() && valid; ++i) {
            // With a four-letter team the colon is at 4: byte 0 comes from positions 5 and 6, byte
            // 31 from 67 and 68, the last of the 69 characters.
            const int high = nibble(entry[colon + 1 + 2 * i]);
            const int low = nibble(entry[colon + 2 + 2 * i]);
            valid = high >= 0 && low >= 0;
            // "4f" gives 4 * 16 + 15 = 79. After a bad digit the value is meaningless, but valid
            // is false and the key is dropped.
            key[i] = static_cast<uint8_t>(high * 16 + low);
        }
        // A team listed twice keeps its last valid key.
        if (valid) keys[std::string(entry.substr(0, colon))] = key;
    }
    return keys;
}

const PublisherKeys& builtInPublisherKeys() {
    // Public keys only, from the build setting; the signing tool keeps the private key in a file.
    static const PublisherKeys keys = parsePublisherKeys(QB_PUBLISHER_KEYS);
    return keys;
}

}  // namespace qb
