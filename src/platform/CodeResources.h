#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// The signed listing of a bundle, Contents/_CodeSignature/CodeResources.json: who signed it and
// every entry of the bundle but the _CodeSignature folder, by path relative to the bundle folder.
struct CodeResources {
    struct Entry {
        enum class Kind { file, link };
        Kind kind = Kind::file;
        uint32_t mode = 0;     // permission bits of a file (07777)
        std::string sha256;    // file content, 64 lower-case hexadecimal characters
        std::string target;    // a link's target text
    };

    static constexpr std::size_t kMaxBytes = 8u << 20;
    static constexpr std::size_t kMaxEntries = 50000;

    std::string identifier;
    std::string teamIdentifier;
    std::string authority;
    std::map<std::string, Entry> files;

    // Nothing for text that is not such a listing: a missing or mistyped field, an unknown
    // entry type, or an entry path that is absolute, holds "." or ".." or empty components, or
    // lies inside Contents/_CodeSignature.
    static std::optional<CodeResources> parse(std::string_view json);

    // Whether a link's target, read from the link's folder and through the listing's other
    // links, stays inside the bundle.
    bool linkStaysInside(const std::string& linkPath) const;
};

}  // namespace qb
