/*
 * Supplies the texts of protection modes and vault categories, finds a vault's files on disk, and
 * converts vaults and their owner rules to and from JSON. Every mode or category text comes from a
 * constant table indexed by the enumerator's value, and one of its columns doubles as the stored
 * raw value. Path queries build on one another: resolvedPaths expands the home folder,
 * existingPaths keeps what is on disk, and isInstalled falls back on that when no application path
 * is found. The disk is asked afresh on each call and nothing is cached, so answers can change
 * between calls.
 */
#include "models/ProtectedVault.h"

#include <sys/stat.h>

namespace qb {

namespace {

// The views point at string literals, so accessors can return them without copying and they stay
// valid for the life of the program.
struct ModeTexts {
    std::string_view title, polishTitle, polishTopBar, shortLabel, polishShort;
};

// Rows follow the declaration order of VaultProtectionMode, as the enumerator's number is the
// index: watchOnly is 2 and picks "Watch Only". A new or moved enumerator needs the same change
// here, since nothing checks the index against the table's end.
const ModeTexts& texts(VaultProtectionMode mode) {
    static constexpr ModeTexts kTexts[] = {
        {"Armed (Hold & Ask)", "Uzbrojony (wstrzymaj i pytaj)", "Uzbrojony (pytaj)", "Armed", "Uzbrojony"},
        {"Strict (Auto-Stop)", "Ścisły (auto-blokada)", "Ścisły (blokuj)", "Strict", "Ścisły"},
        {"Watch Only", "Tylko nadzór", "Tylko nadzór", "Watched", "Nadzór"},
        {"Disabled", "Wyłączony", "Wyłączony", "Off", "Wył."},
    };
    return kTexts[static_cast<int>(mode)];
}

// The raw value is stored and is also the English title, save where `title` names the Linux word.
struct CategoryTexts {
    // The title comes last with a default so that rows can leave it out; only the password manager
    // row sets it.
    std::string_view raw, polishTitle, symbol, title = {};
    std::string_view englishTitle() const { return title.empty() ? raw : title; }
};

// Indexed like the mode table, so rows must keep the order of VaultCategory. Rewording a raw value
// changes what is stored, while titles and symbols can change freely: passwordManager stores
// "Password Managers & Keychain" but shows "Password Managers & Keyring" in English.
const CategoryTexts& texts(VaultCategory category) {
    static constexpr CategoryTexts kTexts[] = {
        {"Browsers", "Przeglądarki", "globe"},
        {"Password Managers & Keychain", "Menedżery haseł i baza kluczy", "key.viewfinder", "Password Managers & Keyring"},
        {"Shell & Cloud Secrets", "Sekrety powłoki i chmury", "terminal.fill"},
        {"Canary Tripwires", "Pułapki Canary", "sensor.tag.radiowaves.forward.fill"},
        {"Custom Secrets", "Własne sekrety", "lock.doc.fill"},
    };
    return kTexts[static_cast<int>(category)];
}

// Any kind of file counts, directories included. stat follows links, so a dangling link counts as
// absent, and so does a path that cannot be reached for lack of permission.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The English title is the stored value too, so rewording it in the table also changes what saved
// configurations are matched against.
std::string_view rawValue(VaultProtectionMode mode) { return texts(mode).title; }

std::string localizedTitle(VaultProtectionMode mode, ResolvedLanguage lang) {
    return L10n::tr(texts(mode).title, texts(mode).polishTitle, lang);
}

// Only Polish has a separate, shorter top bar text; English reuses the full title.
std::string localizedTopBarTitle(VaultProtectionMode mode, ResolvedLanguage lang) {
    return L10n::tr(texts(mode).title, texts(mode).polishTopBar, lang);
}

std::string_view shortLabel(VaultProtectionMode mode) { return texts(mode).shortLabel; }

std::string localizedShortLabel(VaultProtectionMode mode, ResolvedLanguage lang) {
    return L10n::tr(texts(mode).shortLabel, texts(mode).polishShort, lang);
}

std::string_view rawValue(VaultCategory category) { return texts(category).raw; }

// Goes through englishTitle rather than raw, so the shown text can differ from the stored one.
std::string localizedTitle(VaultCategory category, ResolvedLanguage lang) {
    return L10n::tr(texts(category).englishTitle(), texts(category).polishTitle, lang);
}

std::string_view symbolName(VaultCategory category) { return texts(category).symbol; }

Json OwnerMatcher::toJson(DateCoding coding) const {
    return JsonObjectWriter(coding)
        .add("allowedBundleIDPrefixes", allowedBundleIDPrefixes)
        .add("allowedTeamIDs", allowedTeamIDs)
        .add("allowedAppleProcessNames", allowedAppleProcessNames)
        .add("allowedExecutableNames", allowedExecutableNames)
        .add("requireValidCodeSignatureForApps", requireValidCodeSignatureForApps)
        .take();
}

// All five fields are required, the signature flag included, so incomplete owner rules give
// nullopt instead of a matcher with defaults filled in.
std::optional<OwnerMatcher> OwnerMatcher::fromJson(const Json& json, DateCoding coding) {
    JsonObjectReader r(json, coding);
    OwnerMatcher m;
    m.allowedBundleIDPrefixes = r.required<std::vector<std::string>>("allowedBundleIDPrefixes");
    m.allowedTeamIDs = r.required<std::set<std::string>>("allowedTeamIDs");
    m.allowedAppleProcessNames = r.required<std::set<std::string>>("allowedAppleProcessNames");
    m.allowedExecutableNames = r.required<std::set<std::string>>("allowedExecutableNames");
    m.requireValidCodeSignatureForApps = r.required<bool>("requireValidCodeSignatureForApps");
    if (!r.ok()) return std::nullopt;
    return m;
}

// Only the current user's home is expanded; "~bob/x" is returned unchanged. substr(1) keeps the
// slash, so "~/.ssh" with home "/home/ann" becomes "/home/ann/.ssh". The home folder should
// therefore come without a trailing slash, or the result has two.
std::string expandTilde(const std::string& path, const std::string& homeDirectory) {
    if (path == "~") return homeDirectory;
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/') return homeDirectory + path.substr(1);
    return path;
}

// Gives one result per monitored path, in the same order and with duplicates kept, whether or not
// the path exists.
std::vector<std::string> ProtectedVault::resolvedPaths(const std::string& homeDirectory) const {
    std::vector<std::string> out;
    out.reserve(monitoredPaths.size());
    for (const auto& path : monitoredPaths) out.push_back(expandTilde(path, homeDirectory));
    return out;
}

std::vector<std::string> ProtectedVault::existingPaths(const std::string& homeDirectory) const {
    std::vector<std::string> out;
    // The loop works on a temporary list that lives until the loop ends, so its strings can be
    // moved out. The move comes after the check because exists still needs the path.
    for (auto& path : resolvedPaths(homeDirectory))
        if (exists(path)) out.push_back(std::move(path));
    return out;
}

// Stops at the first application path found. Without one, a single existing monitored path is
// enough, so a vault whose data is present counts as installed even if its application is not. A
// vault with both lists empty is not installed.
bool ProtectedVault::isInstalled(const std::string& homeDirectory) const {
    for (const auto& bundle : appBundlePaths) {
        // Expands a leading "~/" as expandTilde does, but leaves a lone "~" as it is.
        const std::string path =
            bundle.size() >= 2 && bundle[0] == '~' && bundle[1] == '/' ? homeDirectory + bundle.substr(1) : bundle;
        if (exists(path)) return true;
    }
    return !existingPaths(homeDirectory).empty();
}

// Ids are compared exactly, and any other id, including that of a custom vault, gives true.
bool ProtectedVault::hasLinuxCounterpart() const {
    return id != "browser.safari" && id != "pm.applenotes" && id != "system.messages";
}

// Compares the paths as stored, before "~" is expanded, and returns them in that form, so a caller
// that opens them must expand them first. The slash ending each prefix limits the match to entries
// inside those folders: "/Applications/X.app" is left out, "/ApplicationsOld/X" is kept.
std::vector<std::string> ProtectedVault::linuxApplicationPaths() const {
    std::vector<std::string> paths;
    for (const auto& path : appBundlePaths)
        if (!path.starts_with("/Applications/") && !path.starts_with("~/Applications/") && !path.starts_with("/System/"))
            paths.push_back(path);
    return paths;
}

// Category and mode are stored by raw value, not by number, so reordering the enumerators does not
// alter the meaning of saved vaults.
Json ProtectedVault::toJson(DateCoding coding) const {
    return JsonObjectWriter(coding)
        .add("id", id)
        .add("name", name)
        .add("vendor", vendor)
        .add("category", category)
        .add("iconSymbol", iconSymbol)
        .add("accentHex", accentHex)
        .add("monitoredPaths", monitoredPaths)
        .add("appBundlePaths", appBundlePaths)
        .add("ownerMatcher", ownerMatcher)
        .add("mode", mode)
        .add("keychainServiceLabels", keychainServiceLabels)
        .take();
}

// Every key is required and must match the one written by toJson. A field added here as required
// makes previously saved vaults without it decode to nullopt.
std::optional<ProtectedVault> ProtectedVault::fromJson(const Json& json, DateCoding coding) {
    JsonObjectReader r(json, coding);
    ProtectedVault v;
    v.id = r.required<std::string>("id");
    v.name = r.required<std::string>("name");
    v.vendor = r.required<std::string>("vendor");
    v.category = r.required<VaultCategory>("category");
    v.iconSymbol = r.required<std::string>("iconSymbol");
    v.accentHex = r.required<std::string>("accentHex");
    v.monitoredPaths = r.required<std::vector<std::string>>("monitoredPaths");
    v.appBundlePaths = r.required<std::vector<std::string>>("appBundlePaths");
    v.ownerMatcher = r.required<OwnerMatcher>("ownerMatcher");
    v.mode = r.required<VaultProtectionMode>("mode");
    v.keychainServiceLabels = r.required<std::vector<std::string>>("keychainServiceLabels");
    if (!r.ok()) return std::nullopt;
    return v;
}

}  // namespace qb
