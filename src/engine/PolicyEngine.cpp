#include "engine/PolicyEngine.h"

#include <array>

#include "models/Unicode.h"

namespace qb {

namespace {

constexpr std::array<std::string_view, 11> kRuntimeCacheMarkers = {
    "/GPUCache/",   "/GraphiteDawnCache/", "/DawnGraphiteCache/", "/DawnWebGPUCache/",
    "/DawnCache/",  "/ShaderCache/",       "/GrShaderCache/",     "/Code Cache/",
    "/Service Worker/CacheStorage/", "/Cache/Cache_Data/", "/Crashpad/"};

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Trimming without allocating when the path has no white space at its ends, the usual case.
std::string trimmedPath(std::string_view path) {
    auto plainEnd = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; };
    if (path.empty() || (plainEnd(path.front()) && plainEnd(path.back()))) return std::string(path);
    return unicode::trimmed(path);
}

}  // namespace

std::string PolicyEngine::normalizePath(std::string_view path, std::string_view homeDirectory) {
    std::string text = trimmedPath(path);
    if (text == "~") {
        text = homeDirectory;
    } else if (startsWith(text, "~/")) {
        text = std::string(homeDirectory) + text.substr(1);
    }
    if (startsWith(text, "/private/var/")) {
        text.erase(0, 8);
    } else if (startsWith(text, "/private/tmp/") || text == "/private/tmp") {
        text.erase(0, 8);
    }
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool PolicyEngine::isNonSecretRuntimeCachePath(std::string_view path) {
    for (auto marker : kRuntimeCacheMarkers)
        if (path.find(marker) != std::string_view::npos) return true;
    for (auto marker : kRuntimeCacheMarkers) {
        const auto bare = marker.substr(0, marker.size() - 1);
        if (path.size() >= bare.size() && path.compare(path.size() - bare.size(), bare.size(), bare) == 0)
            return true;
    }
    return false;
}

bool PolicyEngine::pathMatchesVaultPrefix(std::string_view path, std::string_view vaultPrefix) {
    if (!startsWith(path, vaultPrefix)) return false;
    if (path.size() == vaultPrefix.size()) return true;
    const char next = path[vaultPrefix.size()];
    if (next == '/') return true;
    constexpr std::string_view kS3Config = "/.s3cfg";
    const bool s3 = vaultPrefix.size() >= kS3Config.size() &&
                    vaultPrefix.compare(vaultPrefix.size() - kS3Config.size(), kS3Config.size(), kS3Config) == 0;
    return s3 && (next == '-' || next == '.' || next == '_');
}

}  // namespace qb
