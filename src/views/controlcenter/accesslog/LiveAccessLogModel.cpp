#include "views/controlcenter/accesslog/LiveAccessLogModel.h"

#include "models/StoredTextTranslation.h"
#include "models/Unicode.h"

namespace qb {

std::string_view rawValue(LogFilterKind kind) {
    switch (kind) {
        case LogFilterKind::all: return "All Activity";
        case LogFilterKind::threats: return "Held & Stopped";
        case LogFilterKind::allowed: return "Allowed";
        case LogFilterKind::browsers: return "Browsers";
        case LogFilterKind::passwordManagers: return "Vaults & Keychain";
        case LogFilterKind::shellSecrets: return "Shell Secrets";
    }
    return "All Activity";
}

std::string localizedTitle(LogFilterKind kind, ResolvedLanguage lang) {
    std::string_view polish;
    switch (kind) {
        case LogFilterKind::all: polish = "Wszystko"; break;
        case LogFilterKind::threats: polish = "Wstrzymane i blokady"; break;
        case LogFilterKind::allowed: polish = "Dozwolone"; break;
        case LogFilterKind::browsers: polish = "Przeglądarki"; break;
        case LogFilterKind::passwordManagers: polish = "Sejfy i bazy kluczy"; break;
        case LogFilterKind::shellSecrets: polish = "Klucze powłoki"; break;
    }
    // The raw value keeps its macOS word; the title names the Linux stores.
    const std::string_view english = kind == LogFilterKind::passwordManagers ? "Vaults & Keyrings" : rawValue(kind);
    return L10n::tr(english, polish, lang);
}

bool passes(LogFilterKind kind, const AccessEvent& event) {
    switch (kind) {
        case LogFilterKind::all: return true;
        case LogFilterKind::threats:
            return event.verdict == AccessVerdict::held || event.verdict == AccessVerdict::stopped;
        case LogFilterKind::allowed: return event.verdict == AccessVerdict::allowed;
        case LogFilterKind::browsers: return event.vaultCategory == VaultCategory::browser;
        case LogFilterKind::passwordManagers: return event.vaultCategory == VaultCategory::passwordManager;
        case LogFilterKind::shellSecrets: return event.vaultCategory == VaultCategory::shellCredential;
    }
    return false;
}

namespace {

// ASCII, or ASCII with the " › " of a process chain: lower-casing and composing leave such a text
// as it is apart from the ASCII letters, and every code point in it is a whole character (the
// separator joins nothing; CR LF cannot be split by a trimmed query, which neither starts nor ends
// with them). A byte search in it is then the whole comparison, whatever the query holds.
bool isPlainForByteSearch(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) < 0x80) continue;
        if (text.substr(i, 3) != "\u203A") return false;
        i += 2;
    }
    return true;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

// Whether the field, lower-cased and composed, holds the normalised query as whole characters.
bool fieldContains(std::string_view field, std::string_view query) {
    if (isPlainForByteSearch(field)) {
        // The common case, without building the lower-cased copy.
        for (size_t at = 0; at + query.size() <= field.size(); ++at) {
            size_t i = 0;
            while (i < query.size() && asciiLower(field[at + i]) == query[i]) ++i;
            if (i == query.size()) return true;
        }
        return false;
    }
    return unicode::containsWholeCharacters(unicode::nfc(unicode::lowercased(field)), query);
}

}  // namespace

std::string LiveAccessLogModel::normalizedQuery(std::string_view searchQuery) {
    return unicode::nfc(unicode::lowercased(unicode::trimmed(searchQuery)));
}

bool LiveAccessLogModel::matchesSearch(const AccessEvent& event, const std::string& query, ResolvedLanguage lang) {
    if (query.empty()) return true;
    const auto found = [&](std::string_view field) { return fieldContains(field, query); };
    // In this order, stopping at the first hit; each field is built only when it is reached.
    return found(event.actor.processName) || found(event.actor.displayChain()) || found(event.vaultName) ||
           found(L10n::localizedVaultName(event.vaultID, event.vaultName, lang)) || found(event.touchedPath) ||
           found(rawValue(event.verdict)) || found(localizedBadgeText(event.verdict, lang)) ||
           found(std::to_string(event.actor.pid));
}

AccessEventList LiveAccessLogModel::filteredEvents() const {
    const std::string query = normalizedQuery(state_.searchQuery);
    AccessEventList out;
    for (auto it = log_.begin(); it != log_.end(); ++it)
        if (passes(state_.filter, *it) && matchesSearch(*it, query, lang_)) out.push_back(it.shared());
    return out;
}

std::vector<AccessLogDisplayItem> LiveAccessLogModel::displayItems(const AccessEventList& filtered) const {
    if (state_.groupAllowedFolders) return AccessLogGrouping::group(filtered);
    std::vector<AccessLogDisplayItem> items;
    items.reserve(filtered.size());
    for (auto it = filtered.begin(); it != filtered.end(); ++it)
        items.push_back(AccessLogDisplayItem::single(it.shared()));
    return items;
}

AccessEventList::Shared LiveAccessLogModel::firstWithID(const AccessEventList& events, const Uuid& id) {
    for (auto it = events.begin(); it != events.end(); ++it)
        if (it->id == id) return it.shared();
    return nullptr;
}

AccessEventList::Shared LiveAccessLogModel::selectedEvent(const AccessEventList& filtered) const {
    if (state_.selectedEventID) {
        if (auto chosen = firstWithID(filtered, *state_.selectedEventID)) return chosen;
        if (auto chosen = firstWithID(log_, *state_.selectedEventID)) return chosen;
    }
    if (focusedEventID_)
        if (auto focused = firstWithID(log_, *focusedEventID_)) return focused;
    for (auto it = filtered.begin(); it != filtered.end(); ++it)
        if (it->verdict == AccessVerdict::held || it->verdict == AccessVerdict::stopped) return it.shared();
    if (!filtered.empty()) return filtered.shared(0);
    return nullptr;
}

}  // namespace qb
