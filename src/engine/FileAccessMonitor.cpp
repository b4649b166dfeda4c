#include "engine/FileAccessMonitor.h"
#include "engine/TextMatch.h"

namespace qb {

using namespace text;

namespace {

}  // namespace

std::string FileAccessMonitor::normalizedAllowedCooldownPath(std::string_view path) {
    std::string_view trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string_view::npos) return std::string(path);
    const std::string_view file = trimmed.substr(slash + 1);
    const std::string_view folder = trimmed.substr(0, slash);
    if (file.empty()) return std::string(path);

    if ((endsWith(file, ".ldb") || endsWith(file, ".log")) &&
        (endsWith(folder, "/leveldb") || endsWith(folder, ".leveldb") || endsWith(folder, "/Session Storage")))
        return std::string(folder) + "/*.leveldb-segment";
    if (file.size() == 11 && file.starts_with(".fl") && folder.find("/Keychains") != std::string_view::npos)
        return std::string(folder) + "/.fl*";
    return std::string(path);
}

}  // namespace qb
