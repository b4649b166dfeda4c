#include "coordinator/IngestBatch.h"

namespace qb {

void IngestBatch::log(AccessEventList::Shared event) { fresh_.push_back(std::move(event)); }

const AccessEvent& IngestBatch::newest(size_t i) const {
    if (i < fresh_.size()) return *fresh_[fresh_.size() - 1 - i];
    return log_[i - fresh_.size()];
}

AccessEventList IngestBatch::takeLog() {
    // The new log shares the old one's buffer: it costs this turn's events, not the log's length.
    AccessEventList log = log_;
    for (auto& event : fresh_) log.pushFront(std::move(event));
    fresh_.clear();
    return log;
}

AccessEventList& IngestBatch::editPending() {
    if (!editedPending_) editedPending_ = pending_;
    return *editedPending_;
}

}  // namespace qb
