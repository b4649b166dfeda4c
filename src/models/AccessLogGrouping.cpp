/*
 * Folds a log into display rows. Consecutive routine allowed events are gathered into a span, the
 * span is split by folder key, and a key with two or more events becomes one folder; everything
 * else stays a row of its own. The log is expected newest first, as a folder takes its newest and
 * oldest event from the two ends of its list. Titles and previews are worked out on request from
 * the names and events the folder holds.
 */
#include "models/AccessLogGrouping.h"

#include <map>
#include <set>

#include "models/Unicode.h"

namespace qb {

namespace {

// Keeps the first of each text; canonically equivalent spellings count as the same text.
class DistinctTexts {
public:
    // True only for a text not seen before. Composing it first lets the set's plain byte
    // comparison treat equivalent spellings as one.
    bool insert(const std::string& text) { return seen_.insert(unicode::nfc(text)).second; }

private:
    std::set<std::string> seen_;
};

// Counts the names beyond the primary one: three distinct names give "Name +2 helpers", two give
// "Name +1 helper". With one name or none there is nothing to add.
std::string titleFor(const AllowedAccessGroup& group, ResolvedLanguage lang) {
    const size_t names = group.distinctProcessNames.size();
    if (names < 2) return group.primaryProcessName;
    const int64_t helpers = static_cast<int64_t>(names - 1);
    std::string title = group.primaryProcessName + " +" + std::to_string(helpers);
    if (lang == ResolvedLanguage::polish)
        return title + " " + L10n::polishPlural(helpers, "pomocniczy", "pomocnicze", "pomocniczych");
    return title + (helpers == 1 ? " helper" : " helpers");
}

}  // namespace

std::string AllowedAccessGroup::actorTitle() const { return localizedActorTitle(ResolvedLanguage::english); }

std::string AllowedAccessGroup::localizedActorTitle(ResolvedLanguage lang) const {
    return titleFor(*this, lang);
}

std::string AllowedAccessGroup::actorSubtitle() const { return localizedActorSubtitle(ResolvedLanguage::english); }

// The badge comes from the latest event alone. English needs no singular here, as flushAllowedSpan
// makes folders of at least two events.
std::string AllowedAccessGroup::localizedActorSubtitle(ResolvedLanguage lang) const {
    const int64_t count = static_cast<int64_t>(events.size());
    const std::string badge = latestEvent().actor.codeSignature.localizedStatusBadge(lang);
    if (lang == ResolvedLanguage::polish)
        return std::to_string(count) + " " +
               L10n::polishPlural(count, "dozwolony dostęp", "dozwolone dostępy", "dozwolonych dostępów") + " · " +
               badge;
    return std::to_string(count) + " allowed accesses · " + badge;
}

// Names keep the order of the events. A path without a last component is listed under the vault's
// name, so no entry is blank because of it.
std::vector<std::string> AllowedAccessGroup::distinctFileNames() const {
    std::vector<std::string> names;
    DistinctTexts seen;
    for (const auto& event : events) {
        std::string name = lastPathComponent(event.touchedPath);
        if (name.empty()) name = event.vaultName;
        if (seen.insert(name)) names.push_back(std::move(name));
    }
    return names;
}

std::string AllowedAccessGroup::filesPreviewText() const {
    return localizedFilesPreviewText(ResolvedLanguage::english);
}

std::string AllowedAccessGroup::localizedFilesPreviewText(ResolvedLanguage lang) const {
    const std::vector<std::string> names = distinctFileNames();
    std::string text;
    // Shows three names at most and counts the rest: five files read "a, b, c +2 more".
    for (size_t i = 0; i < names.size() && i < 3; ++i) {
        if (i) text += ", ";
        text += names[i];
    }
    if (names.size() > 3) text += " +" + std::to_string(names.size() - 3) + L10n::tr(" more", " więcej", lang);
    return text;
}

// The prefixes keep the identifiers of single rows and folders apart.
std::string AccessLogDisplayItem::id() const {
    if (isSingle()) return "event-" + event().id.string();
    return "folder-" + group().id;
}

// The kinds are compared first, so event() and group() are only called on two items of the
// matching kind.
bool operator==(const AccessLogDisplayItem& a, const AccessLogDisplayItem& b) {
    if (a.isSingle() != b.isSingle()) return false;
    return a.isSingle() ? a.event() == b.event() : a.group() == b.group();
}

const AccessEvent& AccessLogDisplayItem::representativeEvent() const {
    return isSingle() ? event() : group().latestEvent();
}

// An event that is held or carries a resolution note, even an empty one, keeps its own row and is
// not hidden in a folder.
bool AccessLogGrouping::isGroupableRoutineAllowedEvent(const AccessEvent& event) {
    return event.verdict == AccessVerdict::allowed && !event.isProcessCurrentlyHeld && !event.resolutionNote;
}

// Owner accesses to a browser or password manager leave the process name out of the key, so the
// app's several processes share one folder per vault. Elsewhere two processes touching the same
// vault get separate folders.
std::string AccessLogGrouping::folderKey(const AccessEvent& event) {
    if (event.threatKind == ThreatKind::ownerAccess &&
        (event.vaultCategory == VaultCategory::browser || event.vaultCategory == VaultCategory::passwordManager))
        return "owner:" + event.vaultID;
    return "proc:" + event.actor.processName + "|" + event.vaultID;
}

// Lists names by first appearance, then moves the first one equal to the vault's name, ignoring
// case, to the front, because the front name becomes the folder's title. For the vault "Firefox",
// the names helper, firefox, updater become firefox, helper, updater.
std::vector<std::string> AccessLogGrouping::orderedDistinctProcessNames(const AccessEventList& events,
                                                                         const std::string& vaultName) {
    std::vector<std::string> names;
    DistinctTexts seen;
    for (const auto& event : events)
        if (seen.insert(event.actor.processName)) names.push_back(event.actor.processName);
    const std::string vaultLower = unicode::lowercased(vaultName);
    for (size_t i = 0; i < names.size(); ++i) {
        if (!unicode::canonicallyEqual(unicode::lowercased(names[i]), vaultLower)) continue;
        if (i > 0) {
            std::string match = std::move(names[i]);
            names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
            names.insert(names.begin(), std::move(match));
        }
        break;
    }
    return names;
}

// Turns one span into rows and empties it, so the caller can go on filling the same list. The
// buckets share the events, which therefore outlive the clearing.
void AccessLogGrouping::flushAllowedSpan(AccessEventList& span, std::vector<AccessLogDisplayItem>& rows) {
    if (span.empty()) return;
    struct Bucket {
        std::string key;
        AccessEventList events;
    };
    std::vector<Bucket> buckets;  // in order of each key's first appearance
    std::map<std::string, size_t> indexByKey;
    for (auto it = span.begin(); it != span.end(); ++it) {
        std::string key = folderKey(*it);
        // The map holds positions, not pointers, because the vector may move its buckets as it
        // grows. The size is taken before the new bucket is added, which makes it that bucket's
        // index.
        auto [at, inserted] = indexByKey.try_emplace(unicode::nfc(key), buckets.size());
        if (inserted) buckets.push_back(Bucket{std::move(key), {}});
        buckets[at->second].events.push_back(it.shared());
    }
    span.clear();

    for (auto& bucket : buckets) {
        if (bucket.events.size() == 1) {
            rows.push_back(AccessLogDisplayItem::single(bucket.events.shared(0)));
            continue;
        }
        const AccessEvent& newest = bucket.events.front();
        const AccessEvent& oldest = bucket.events.back();
        AllowedAccessGroup group;
        // The oldest event is used because newer ones join at the other end: the folder keeps its
        // id while it grows.
        group.id = bucket.key + "-" + oldest.id.string();
        group.distinctProcessNames = orderedDistinctProcessNames(bucket.events, newest.vaultName);
        group.primaryProcessName =
            group.distinctProcessNames.empty() ? newest.actor.processName : group.distinctProcessNames.front();
        group.vaultID = newest.vaultID;
        group.vaultName = newest.vaultName;
        group.vaultCategory = newest.vaultCategory;
        group.latestTimestamp = newest.timestamp;
        group.earliestTimestamp = oldest.timestamp;
        // Moved only after the process names have been gathered from the bucket.
        group.events = std::move(bucket.events);
        rows.push_back(AccessLogDisplayItem::allowedFolder(std::move(group)));
    }
}

std::vector<AccessLogDisplayItem> AccessLogGrouping::group(const AccessEventList& events, size_t limit) {
    std::vector<AccessLogDisplayItem> rows;
    AccessEventList span;
    // The limit is tested against finished rows, so a run in progress is read to its end before it
    // is folded. A limit of 0 gives no rows.
    for (auto it = events.begin(); it != events.end() && rows.size() < limit; ++it) {
        if (isGroupableRoutineAllowedEvent(*it)) {
            span.push_back(it.shared());
            continue;
        }
        // A run of routine events is folded whole before the event that ends it, so the rows
        // made so far are the same whatever follows.
        flushAllowedSpan(span, rows);
        rows.push_back(AccessLogDisplayItem::single(it.shared()));
    }
    flushAllowedSpan(span, rows);
    // One flush can add several rows at once: with a limit of 3 and two rows made, a span of four
    // folders plus the event ending it gives seven, cut back to three.
    if (rows.size() > limit) rows.erase(rows.begin() + std::ptrdiff_t(limit), rows.end());
    return rows;
}

}  // namespace qb
