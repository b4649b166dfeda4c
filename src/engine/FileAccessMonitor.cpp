#include "engine/FileAccessMonitor.h"
#include "engine/TextMatch.h"

#include <array>

namespace qb {

using namespace text;

namespace {

bool isExtensionlessChromiumDB(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kNames = {
        "Cookies", "Login Data", "Web Data", "DIPS", "Trust Tokens", "QuotaManager", "History", "Favicons", "Shortcuts"};
    for (const auto candidate : kNames)
        if (name == candidate) return true;
    return false;
}

}  // namespace

std::string FileAccessMonitor::canonicalizeSQLiteSidecar(std::string_view path) {
    constexpr std::string_view kJournal = "-journal";
    if (endsWith(path, kJournal)) return std::string(path.substr(0, path.size() - kJournal.size()));
    for (const std::string_view suffix : {std::string_view("-wal"), std::string_view("-shm"), std::string_view("-lock")}) {
        if (!endsWith(path, suffix)) continue;
        const std::string_view base = path.substr(0, path.size() - suffix.size());
        const size_t slash = base.rfind('/');
        const std::string_view file = slash == std::string_view::npos ? base : base.substr(slash + 1);
        if (endsWith(base, ".db") || endsWith(base, ".sqlite") || endsWith(base, ".sqlite3") ||
            base.find(".keychain") != std::string_view::npos || isExtensionlessChromiumDB(file))
            return std::string(base);
    }
    return std::string(path);
}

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
