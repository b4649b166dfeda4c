#pragma once

#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "models/AccessEvent.h"
#include "models/AccessEventList.h"
#include "models/Localization.h"
#include "models/ProtectedVault.h"
#include "platform/Date.h"

namespace qb {

// A folder row of routine allowed accesses that share one folder key; never fewer than two events.
struct AllowedAccessGroup {
    std::string id;  // the folder key, "-", and the UUID of the oldest event
    std::string primaryProcessName;
    std::vector<std::string> distinctProcessNames;
    std::string vaultID;
    std::string vaultName;
    VaultCategory vaultCategory = VaultCategory::custom;
    Date latestTimestamp;
    Date earliestTimestamp;
    AccessEventList events;  // newest first, shared with the log

    friend bool operator==(const AllowedAccessGroup&, const AllowedAccessGroup&) = default;

    const AccessEvent& latestEvent() const { return events.front(); }

    // "Google Chrome +1 helper"
    std::string actorTitle() const;
    std::string localizedActorTitle(ResolvedLanguage lang) const;
    // "5 allowed accesses · Verified (EQHXZ8M8AV)"
    std::string actorSubtitle() const;
    std::string localizedActorSubtitle(ResolvedLanguage lang) const;
    // File names of the touched paths in order, each once; the vault name stands in for an empty one.
    std::vector<std::string> distinctFileNames() const;
    // "Login Data, Cookies, History +2 more"
    std::string filesPreviewText() const;
    std::string localizedFilesPreviewText(ResolvedLanguage lang) const;
};

// One row of the access log: a single event or a folder of routine allowed ones.
class AccessLogDisplayItem {
public:
    static AccessLogDisplayItem single(AccessEvent event) {
        return AccessLogDisplayItem(std::make_shared<const AccessEvent>(std::move(event)));
    }
    static AccessLogDisplayItem single(AccessEventList::Shared event) { return AccessLogDisplayItem(std::move(event)); }
    static AccessLogDisplayItem allowedFolder(AllowedAccessGroup group) {
        return AccessLogDisplayItem(std::move(group));
    }

    bool isSingle() const { return std::holds_alternative<AccessEventList::Shared>(value_); }
    bool isAllowedFolder() const { return std::holds_alternative<AllowedAccessGroup>(value_); }
    // Only for the matching case.
    const AccessEvent& event() const { return *std::get<AccessEventList::Shared>(value_); }
    const AllowedAccessGroup& group() const { return std::get<AllowedAccessGroup>(value_); }

    // "event-<UUID>" or "folder-<group id>"
    std::string id() const;
    // The single event, or the newest event of the folder.
    const AccessEvent& representativeEvent() const;

    // Equal rows show equal events, shared or not.
    friend bool operator==(const AccessLogDisplayItem& a, const AccessLogDisplayItem& b);

private:
    explicit AccessLogDisplayItem(AccessEventList::Shared event) : value_(std::move(event)) {}
    explicit AccessLogDisplayItem(AllowedAccessGroup group) : value_(std::move(group)) {}

    std::variant<AccessEventList::Shared, AllowedAccessGroup> value_;
};

// Folds the routine allowed events between two non-routine ones into folder rows.
struct AccessLogGrouping {
    AccessLogGrouping() = delete;

    // The log (newest first) as display rows, in display order; with a limit, the first `limit`
    // rows, reading the log only as far as they need.
    static std::vector<AccessLogDisplayItem> group(const AccessEventList& events,
                                                   size_t limit = std::numeric_limits<size_t>::max());
    // Allowed, not held and without a resolution note (an empty note counts as one).
    static bool isGroupableRoutineAllowedEvent(const AccessEvent& event);
    // "owner:<vault id>" for owners of browser and password-manager vaults, else "proc:<name>|<vault id>".
    static std::string folderKey(const AccessEvent& event);
    // Distinct process names in order, the one matching the vault name (ignoring case) moved first.
    static std::vector<std::string> orderedDistinctProcessNames(const AccessEventList& events,
                                                                const std::string& vaultName);

private:
    static void flushAllowedSpan(AccessEventList& span, std::vector<AccessLogDisplayItem>& rows);
};

}  // namespace qb
