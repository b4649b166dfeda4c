#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/AccessEvent.h"
#include "models/AccessEventList.h"
#include "models/AccessLogGrouping.h"
#include "models/Localization.h"
#include "platform/Uuid.h"

// Plain C++ on purpose: the access log's filtering and selection are tested without a display.

namespace qb {

// The filter chips of the access log, in chip order.
enum class LogFilterKind { all, threats, allowed, browsers, passwordManagers, shellSecrets };

template <>
struct EnumCases<LogFilterKind> {
    static constexpr std::array values{LogFilterKind::all,      LogFilterKind::threats,
                                       LogFilterKind::allowed,  LogFilterKind::browsers,
                                       LogFilterKind::passwordManagers, LogFilterKind::shellSecrets};
};

// The raw value is also the kind's id and its English title.
std::string_view rawValue(LogFilterKind kind);
std::string localizedTitle(LogFilterKind kind, ResolvedLanguage lang);
// The kind test alone: watched events pass no verdict kind, canary and custom vaults no category kind.
bool passes(LogFilterKind kind, const AccessEvent& event);

// The view state of the access-log tab: it starts at these defaults each time the tab is shown and
// is gone when another tab is selected.
struct LiveAccessLogState {
    std::string searchQuery;  // as typed
    LogFilterKind filter = LogFilterKind::all;
    std::optional<Uuid> selectedEventID;
    std::set<std::string> expandedFolderIDs;
    bool groupAllowedFolders = true;
    std::optional<std::string> copiedFeedbackLabel;
};

// What the tab shows, derived afresh on every call from the log, the focused event, the language
// and the view state; nothing is cached. The log and the state must outlive the model (it is made
// for one rebuild).
class LiveAccessLogModel {
public:
    LiveAccessLogModel(const AccessEventList& accessLog, std::optional<Uuid> focusedEventID,
                       const LiveAccessLogState& state, ResolvedLanguage lang)
        : log_(accessLog), focusedEventID_(focusedEventID), state_(state), lang_(lang) {}

    // The events the filter and the search let through, in log order (newest first).
    AccessEventList filteredEvents() const;
    // The list rows: folders of routine allowed events while grouping is on, else one row per event.
    std::vector<AccessLogDisplayItem> displayItems() const { return displayItems(filteredEvents()); }
    // The event of the inspector: the chosen one, the focused one, the first held or stopped one,
    // the first one; none when no rule yields an event.
    AccessEventList::Shared selectedEvent() const { return selectedEvent(filteredEvents()); }
    // The same from filteredEvents() taken once, for a caller that needs both.
    std::vector<AccessLogDisplayItem> displayItems(const AccessEventList& filtered) const;
    AccessEventList::Shared selectedEvent(const AccessEventList& filtered) const;

    // The search query as compared: trimmed of Unicode white space and line breaks, lower-cased, NFC.
    static std::string normalizedQuery(std::string_view searchQuery);
    // The search test against an already normalised query (empty: every event passes).
    static bool matchesSearch(const AccessEvent& event, const std::string& normalizedQuery, ResolvedLanguage lang);

private:
    static AccessEventList::Shared firstWithID(const AccessEventList& events, const Uuid& id);

    const AccessEventList& log_;
    std::optional<Uuid> focusedEventID_;
    const LiveAccessLogState& state_;
    ResolvedLanguage lang_;
};

}  // namespace qb
