/*
 * Turns a bundle's JSON listing into checked entries and decides whether a listed link leads out
 * of the bundle. parse bounds the size and shape of the text before building the document, then
 * accepts or refuses the listing as a whole: one bad entry gives nothing. It does not judge where
 * links lead; linkStaysInside does that afterwards, on the finished map, since a target may pass
 * through other listed links.
 */
#include "platform/CodeResources.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <vector>

namespace qb {

namespace {

constexpr std::string_view kSignatureFolder = "Contents/_CodeSignature";
constexpr int kMaxLinkHops = 40;

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The comparison includes the end so that "a/" yields "a" and an empty part, and "a//b" yields
    // an empty part in the middle. validEntryPath relies on these empty parts to refuse such
    // paths.
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        out.emplace_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool validEntryPath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    for (const auto& part : components(path)) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    if (path == kSignatureFolder) return false;
    // The slash test limits this to what lies inside the folder: "Contents/_CodeSignature/x" is
    // refused, "Contents/_CodeSignatureX" is not.
    if (path.starts_with(kSignatureFolder) && path.size() > kSignatureFolder.size() &&
        path[kSignatureFolder.size()] == '/') {
        return false;
    }
    return true;
}

bool isLowerHex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<uint32_t> parseMode(std::string_view text) {
    // Five octal digits cannot overflow the sum. "0755" gives 493, while "10000" gives 4096 and
    // fails the range check below.
    if (text.empty() || text.size() > 5) return std::nullopt;
    uint32_t mode = 0;
    for (const char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        mode = mode * 8 + static_cast<uint32_t>(c - '0');
    }
    if (mode > 07777) return std::nullopt;
    return mode;
}

// The listing is at most three levels deep; deeper or far larger text is refused before the
// parser builds it (16 MB of "[" would otherwise cost over a gigabyte).
bool withinShapeBounds(std::string_view json) {
    constexpr int kMaxDepth = 4;
    // A file entry with its three fields takes four colons and up to three commas, so 50000 of
    // them need about 350000 separators, below this limit of 400000.
    constexpr std::size_t kMaxSeparators = 8 * CodeResources::kMaxEntries;
    int depth = 0;
    std::size_t separators = 0;
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        // Brackets and commas inside a string are text and must not count. The character after a
        // backslash is skipped, so an escaped quote does not end the string.
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > kMaxDepth) return false;
                break;
            case ']':
            case '}': --depth; break;
            case ',':
            case ':':
                if (++separators > kMaxSeparators) return false;
                break;
            default: break;
        }
    }
    return true;
}

// The returned pointer refers into the document and is good only while that document lives, which
// is why parse copies each value out.
const std::string* stringField(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace

std::optional<CodeResources> CodeResources::parse(std::string_view json) {
    if (json.size() > kMaxBytes || !withinShapeBounds(json)) return std::nullopt;
    // With exceptions turned off, malformed text comes back as a discarded value, tested on the
    // next line.
    const auto root = nlohmann::json::parse(json, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    const auto* identifier = stringField(root, "identifier");
    const auto* team = stringField(root, "teamIdentifier");
    const auto* authority = stringField(root, "authority");
    const auto files = root.find("files");
    if (identifier == nullptr || identifier->empty() || team == nullptr || team->empty() || authority == nullptr ||
        files == root.end() || !files->is_object() || files->size() > kMaxEntries) {
        return std::nullopt;
    }
    CodeResources out;
    out.identifier = *identifier;
    out.teamIdentifier = *team;
    out.authority = *authority;
    for (const auto& [path, value] : files->items()) {
        if (!validEntryPath(path) || !value.is_object()) return std::nullopt;
        const auto* type = stringField(value, "type");
        if (type == nullptr) return std::nullopt;
        Entry entry;
        if (*type == "file") {
            const auto* mode = stringField(value, "mode");
            const auto* sha = stringField(value, "sha256");
            if (mode == nullptr || sha == nullptr || !isLowerHex(*sha, 64)) return std::nullopt;
            const auto bits = parseMode(*mode);
            if (!bits) return std::nullopt;
            entry.kind = Entry::Kind::file;
            entry.mode = *bits;
            entry.sha256 = *sha;
        } else if (*type == "link") {
            const auto* target = stringField(value, "target");
            if (target == nullptr || target->empty() || target->find('\0') != std::string::npos) return std::nullopt;
            entry.kind = Entry::Kind::link;
            entry.target = *target;
        } else {
            return std::nullopt;
        }
        out.files.emplace(path, std::move(entry));
    }
    return out;
}

// Walks the target one component at a time, as the system would resolve it: position is the place
// reached below the bundle folder, pending what is still to be walked. For a link "a/b" the target
// "../c" ends at "c" and stays inside, while "../../c" climbs above the bundle folder and fails.
// Names absent from the listing are walked as ordinary components.
bool CodeResources::linkStaysInside(const std::string& linkPath) const {
    const auto link = files.find(linkPath);
    if (link == files.end() || link->second.kind != Entry::Kind::link) return false;
    std::vector<std::string> position = components(linkPath);
    // A relative target starts from the link's folder, so the link's own name is dropped.
    position.pop_back();
    std::deque<std::string> pending;
    auto pushTarget = [&pending](const std::string& target) {
        if (target.empty() || target.front() == '/') return false;
        auto parts = components(target);
        // The parts go in front of what is pending, because an inner link must be resolved before
        // the rest of the path that runs through it.
        pending.insert(pending.begin(), parts.begin(), parts.end());
        return true;
    };
    if (!pushTarget(link->second.target)) return false;
    int hops = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // An empty position is the bundle folder itself. Going above it fails at once, even if
            // later parts would lead back in.
            if (position.empty()) return false;
            position.pop_back();
            continue;
        }
        position.push_back(std::move(part));
        std::string here;
        for (const auto& p : position) here += (here.empty() ? "" : "/") + p;
        const auto inner = files.find(here);
        if (inner == files.end() || inner->second.kind != Entry::Kind::link) continue;
        // Ends a cycle: a link "a" whose target is "a" is followed 40 times and refused on the
        // next.
        if (++hops > kMaxLinkHops) return false;
        // The inner link's name gives way to its target, which is read from the folder holding
        // that link.
        position.pop_back();
        if (!pushTarget(inner->second.target)) return false;
    }
    return true;
}

}  // namespace qb
