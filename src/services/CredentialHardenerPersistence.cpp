/*
 * Collects autostart entries, systemd units and shell, Git and SSH files, and marks those that
 * differ from a baseline of known hashes. scanPersistenceEntries walks four folders and then a
 * fixed table of files under the home directory, handing each candidate to buildPersistenceEntry,
 * which hashes it and looks its path up in the baseline. Both only read the baseline; keeping it
 * up to date is left to the caller. The merged list is sorted last, with flagged entries at the
 * front.
 */
#include <algorithm>
#include <array>
#include <span>

#include "platform/FileSystem.h"
#include "platform/PathHandle.h"
#include "platform/UserDirectories.h"
#include "services/CredentialHardener.h"

namespace qb {

namespace {

// relativePath is joined to the scanned home directory. Both members are views, so they must point
// at text that lives as long as the table, such as literals.
struct WatchedFile {
    std::string_view locationType;
    std::string_view relativePath;
};

// The row count is part of the type: a fourteenth row needs a higher count or the build fails,
// while a count set too high would leave rows with empty text.
constexpr std::array<WatchedFile, 13> kWatchedFiles{{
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
    // The login shells' profiles Debian reads: dash and bash read ~/.profile, bash also ~/.bash_login.
    {PersistenceLocation::shellProfile, ".profile"},
    {PersistenceLocation::shellProfile, ".bash_login"},
}};

constexpr std::array<std::string_view, 1> kAutostartSuffixes = {".desktop"};
// The unit kinds that start code of their own: at login, on a timer, on a path change or on a
// connection.
constexpr std::array<std::string_view, 4> kSystemdUnitSuffixes = {".service", ".timer", ".path", ".socket"};

// Letter case counts: "a.desktop" matches ".desktop", "a.Desktop" does not.
bool endsWithOneOf(const std::string& name, std::span<const std::string_view> suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view suffix) { return name.ends_with(suffix); });
}

// Flagged entries first, newest first among them; everything else by path.
bool comesBefore(const PersistenceWatchEntry& a, const PersistenceWatchEntry& b) {
    if (a.isNewlyAddedOrChanged != b.isNewlyAddedOrChanged) return a.isNewlyAddedOrChanged;
    // Both flags are equal by now, so testing one is enough. Equal dates fall through to the path,
    // which keeps the order the same from scan to scan.
    if (a.isNewlyAddedOrChanged && a.modifiedAt != b.modifiedAt) return a.modifiedAt > b.modifiedAt;
    return a.path < b.path;
}

}  // namespace

std::optional<PersistenceWatchEntry> CredentialHardener::buildPersistenceEntry(
    std::string_view type, const std::string& path, const std::map<std::string, std::string>& baseline) const {
    // Follows a link: the content that runs is the target's.
    auto digest = CodeSignatureInspector::sha256Hex(path);
    // Without a digest there is nothing to compare or show, so the file is left out of the list
    // instead of failing the scan.
    if (!digest) return std::nullopt;
    // The date of the path itself, so a linked profile carries its link's date.
    Date modified = clock_.now();
    // The current time stays in place when the status cannot be read, for instance if the path
    // vanished after it was hashed. Seconds and nanoseconds are joined as a fraction: 5 s and
    // 500000000 ns give 5.5.
    if (const auto st = fileStatus(path, LinkPolicy::refuse))
        modified = Date::fromUnix(static_cast<double>(st->st_mtim.tv_sec) + static_cast<double>(st->st_mtim.tv_nsec) / 1e9);

    bool flagged = false;
    bool added = false;
    // An empty baseline means there is nothing to compare with, so nothing is flagged; otherwise a
    // first scan would report each file as new. With a baseline holding only A with hash h1, A at
    // h1 stays unflagged, A at h2 is flagged, and B is both flagged and added.
    if (!baseline.empty()) {
        const auto known = baseline.find(path);
        added = known == baseline.end();
        // The order of the operands matters: when the path is not in the baseline, known is the
        // end iterator and must not be dereferenced.
        flagged = added || known->second != *digest;
    }
    // The path doubles as the id and is also the baseline's key, so an entry can be matched to its
    // known hash. The digest is moved out only now that the comparison is done.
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
    const std::string& configHome, const std::string& systemAutostartDirectory,
    const std::string& systemSystemdUnitDirectory) const {
    std::vector<PersistenceWatchEntry> entries;
    struct WatchedFolder {
        std::string path;
        std::string_view locationType;
        std::span<const std::string_view> suffixes;
    };
    const WatchedFolder folders[] = {
        {UserDirectories::autostartDirectory(homeDirectory, configHome), PersistenceLocation::userLaunchAgent,
         kAutostartSuffixes},
        {systemAutostartDirectory, PersistenceLocation::systemLaunchAgent, kAutostartSuffixes},
        {UserDirectories::systemdUserUnitDirectory(homeDirectory, configHome), PersistenceLocation::userSystemdUnit,
         kSystemdUnitSuffixes},
        {systemSystemdUnitDirectory, PersistenceLocation::systemSystemdUnit, kSystemdUnitSuffixes},
    };
    for (const auto& [folder, type, suffixes] : folders) {
        auto names = folderEntryNames(folder);
        // A folder that gives no listing is skipped, so one missing folder does not end the scan.
        if (!names) continue;
        // Directory order is arbitrary; sorting makes the files be hashed in a fixed order. The
        // order of the result comes from comesBefore.
        std::sort(names->begin(), names->end());
        for (const auto& name : *names) {
            if (!endsWithOneOf(name, suffixes)) continue;
            if (auto entry = buildPersistenceEntry(type, joinedPath(folder, name), baselineHashes))
                entries.push_back(std::move(*entry));
        }
    }
    for (const auto& file : kWatchedFiles) {
        const std::string path = joinedPath(homeDirectory, file.relativePath);
        // An absent file is normal here and gives no entry, even if the baseline still holds its
        // path.
        if (!pathExists(path)) continue;
        if (auto entry = buildPersistenceEntry(file.locationType, path, baselineHashes))
            entries.push_back(std::move(*entry));
    }
    // Sorting after both loops lets flagged entries lead whichever folder or table they came from.
    std::sort(entries.begin(), entries.end(), comesBefore);
    return entries;
}

}  // namespace qb
