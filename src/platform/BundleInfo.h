#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// The string values we read from a bundle's Contents/Info.plist (XML or binary).
struct BundleInfo {
    static constexpr const char* kKeys[] = {"CFBundleExecutable", "CFBundleIdentifier", "CFBundleShortVersionString",
                                            "CFBundleVersion", "QBUpdateManifestURL"};
    static constexpr std::size_t kMaxBytes = 1u << 20;
    // The parser recurses once per nested container: bound them before it runs.
    static constexpr std::size_t kMaxContainers = 512;
    static constexpr uint64_t kMaxBinaryObjects = 8192;

    std::map<std::string, std::string> strings;  // of kKeys, where present as strings

    std::optional<std::string> string(const std::string& key) const;
    // CFBundleExecutable when it names a plain file (no folder part, not "." or "..").
    std::optional<std::string> executableName() const;

    static std::optional<BundleInfo> parse(std::string_view bytes);
    // Reads bundlePath/Contents/Info.plist without following a link at its end.
    static std::optional<BundleInfo> read(const std::string& bundlePath);
};

}  // namespace qb
