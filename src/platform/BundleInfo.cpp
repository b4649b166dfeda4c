/*
 * Picks a fixed set of string values out of a bundle's property list. read loads the file under a
 * size cap and hands the bytes to parse, which checks size and container counts before the library
 * sees them, then copies the wanted keys into a map. string and executableName answer from that
 * map alone. An oversized or unparsable list gives nothing, while a missing key only leaves a gap
 * in the map.
 */
#include "platform/BundleInfo.h"

#include <plist/plist.h>

#include <memory>

#include "platform/FileHandle.h"

namespace qb {

namespace {
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// A deeply nested property list overflows the library's recursive parser (a crash, found by
// fuzzing). Counting every container bounds the depth whatever comments or closing tags say.
bool withinNestingBounds(std::string_view bytes) {
    if (bytes.starts_with("bplist00")) {
        // Header and trailer need 40 bytes; without this check the trailer pointer could start
        // before the buffer.
        if (bytes.size() < 8 + 32) return false;
        const auto* trailer = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 32);
        uint64_t objects = 0;
        // The object count is big-endian: six zero bytes, then 0x20 0x00, give 8192, which still
        // passes.
        for (int i = 8; i < 16; ++i) objects = objects << 8 | trailer[i];
        return objects <= BundleInfo::kMaxBinaryObjects;
    }
    return occurrences(bytes, "<array") + occurrences(bytes, "<dict") <= BundleInfo::kMaxContainers;
}

}  // namespace

std::optional<std::string> BundleInfo::string(const std::string& key) const {
    const auto it = strings.find(key);
    if (it == strings.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> BundleInfo::executableName() const {
    auto name = string("CFBundleExecutable");
    // The view's length is explicit because a plain literal would end at the NUL and look for the
    // slash only.
    if (!name || name->empty() || *name == "." || *name == ".." ||
        name->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        return std::nullopt;
    }
    return name;
}

std::optional<BundleInfo> BundleInfo::parse(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kMaxBytes || !withinNestingBounds(bytes)) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    const std::unique_ptr<void, PlistFree> root(raw);
    if (!root || plist_get_node_type(raw) != PLIST_DICT) return std::nullopt;
    BundleInfo info;
    // Looked up by name: walking the keys reaches a library assertion (an abort) on a key
    // holding a NUL byte.
    for (const char* key : kKeys) {
        const plist_t value = plist_dict_get_item(raw, key);
        if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) continue;
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(value, &length);
        // The text belongs to the node, so it is copied before root frees the tree.
        if (text != nullptr) info.strings.emplace(key, std::string(text, static_cast<std::size_t>(length)));
    }
    return info;
}

std::optional<BundleInfo> BundleInfo::read(const std::string& bundlePath) {
    if (bundlePath.empty()) return std::nullopt;
    const auto bytes = readRegularFile(bundlePath + "/Contents/Info.plist", kMaxBytes, LinkPolicy::refuse);
    if (!bytes) return std::nullopt;
    return parse(*bytes);
}

}  // namespace qb
