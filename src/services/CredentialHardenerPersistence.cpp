#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "platform/PathHandle.h"
#include "platform/UserDirectories.h"
#include "services/CredentialHardener.h"

namespace qb {

namespace {

struct WatchedFile {
    std::string_view locationType;
    std::string_view relativePath;
};

constexpr std::array<WatchedFile, 11> kWatchedFiles{{
    {PersistenceLocation::shellProfile, ".zshrc"},
    {PersistenceLocation::shellProfile, ".zprofile"},
    {PersistenceLocation::shellProfile, ".zshenv"},
    {PersistenceLocation::shellProfile, ".zlogin"},
    {PersistenceLocation::shellProfile, ".zlogout"},
    {PersistenceLocation::shellProfile, ".bashrc"},
    {PersistenceLocation::shellProfile, ".bash_profile"},
    {PersistenceLocation::shellProfile, ".bash_logout"},
    {PersistenceLocation::shellProfile, ".config/fish/config.fish"},
    {PersistenceLocation::gitConfigHook, ".gitconfig"},
    {PersistenceLocation::sshAuthorizedKeys, ".ssh/authorized_keys"},
}};

constexpr std::string_view kAutostartSuffix = ".desktop";

// Flagged entries first, newest first among them; everything else by path.
bool comesBefore(const PersistenceWatchEntry& a, const PersistenceWatchEntry& b) {
    if (a.isNewlyAddedOrChanged != b.isNewlyAddedOrChanged) return a.isNewlyAddedOrChanged;
    if (a.isNewlyAddedOrChanged && a.modifiedAt != b.modifiedAt) return a.modifiedAt > b.modifiedAt;
    return a.path < b.path;
}

}  // namespace

std::optional<PersistenceWatchEntry> CredentialHardener::buildPersistenceEntry(
    std::string_view type, const std::string& path, const std::map<std::string, std::string>& baseline) const {
    // Follows a link: the content that runs is the target's.
    auto digest = CodeSignatureInspector::sha256Hex(path);
    if (!digest) return std::nullopt;
    // The date of the path itself, so a linked profile carries its link's date.
    Date modified = clock_.now();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        modified = Date::fromUnix(static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9);

    bool flagged = false;
    bool added = false;
    if (!baseline.empty()) {
        const auto known = baseline.find(path);
        added = known == baseline.end();
        flagged = added || known->second != *digest;
    }
    return PersistenceWatchEntry{
        .id = path,
        .locationType = std::string(type),
        .path = path,
        .sha256 = std::move(*digest),
        .modifiedAt = modified,
        .isNewlyAddedOrChanged = flagged,
        .isNewlyAdded = added,
    };
}

std::vector<PersistenceWatchEntry> CredentialHardener::scanPersistenceEntries(
    const std::string& homeDirectory, const std::map<std::string, std::string>& baselineHashes,
    const std::string& configHome, const std::string& systemAutostartDirectory) const {
    std::vector<PersistenceWatchEntry> entries;
    const std::pair<std::string, std::string_view> folders[] = {
        {UserDirectories::autostartDirectory(homeDirectory, configHome), PersistenceLocation::userLaunchAgent},
        {systemAutostartDirectory, PersistenceLocation::systemLaunchAgent},
    };
    for (const auto& [folder, type] : folders) {
        auto names = folderEntryNames(folder);
        if (!names) continue;
        std::sort(names->begin(), names->end());
        for (const auto& name : *names) {
            if (!name.ends_with(kAutostartSuffix)) continue;
            if (auto entry = buildPersistenceEntry(type, joinedPath(folder, name), baselineHashes))
                entries.push_back(std::move(*entry));
        }
    }
    for (const auto& file : kWatchedFiles) {
        const std::string path = joinedPath(homeDirectory, file.relativePath);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        if (auto entry = buildPersistenceEntry(file.locationType, path, baselineHashes))
            entries.push_back(std::move(*entry));
    }
    std::sort(entries.begin(), entries.end(), comesBefore);
    return entries;
}

}  // namespace qb
