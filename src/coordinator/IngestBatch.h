#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/AccessEventList.h"

namespace qb {

// The events one main-queue turn takes in, before the log and the pending list are published once
// for all of them: each event's duplicate test sees the events taken in before it.
class IngestBatch {
public:
    // Both lists are read, never changed, and must outlive the batch.
    IngestBatch(const AccessEventList& log, const AccessEventList& pending) : log_(log), pending_(pending) {}

    // Puts the event at the head of the log.
    void log(AccessEventList::Shared event);
    bool loggedAny() const { return !fresh_.empty(); }
    // The log as it stands with this turn's events, newest first: its size and its i-th entry.
    size_t logSize() const { return fresh_.size() + log_.size(); }
    const AccessEvent& newest(size_t i) const;
    // The log with this turn's events at its head.
    AccessEventList takeLog();

    const AccessEventList& pending() const { return editedPending_ ? *editedPending_ : pending_; }
    AccessEventList& editPending();
    bool pendingChanged() const { return editedPending_.has_value(); }
    AccessEventList takePending() { return std::move(*editedPending_); }

    // The vault of the newest threat taken in, and every threat to alert of, in order.
    std::optional<std::string> highlightedVaultID;
    std::vector<AccessEventList::Shared> alerts;

private:
    const AccessEventList& log_;
    const AccessEventList& pending_;
    std::vector<AccessEventList::Shared> fresh_;  // oldest first
    std::optional<AccessEventList> editedPending_;
};

}  // namespace qb
