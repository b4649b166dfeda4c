#include "coordinator/IngestBatch.h"

namespace qb {

void IngestBatch::log(AccessEventList::Shared event) { fresh_.push_back(std::move(event)); }

const AccessEvent& IngestBatch::newest(size_t i) const {
    if (i < fresh_.size()) return *fresh_[fresh_.size() - 1 - i];
    return log_[i - fresh_.size()];
}

AccessEventList IngestBatch::takeLog() {
    AccessEventList log;
    log.reserve(logSize());
    for (auto it = fresh_.rbegin(); it != fresh_.rend(); ++it) log.push_back(std::move(*it));
    log.append(log_);
    fresh_.clear();
    return log;
}

AccessEventList& IngestBatch::editPending() {
    if (!editedPending_) editedPending_ = pending_;
    return *editedPending_;
}

}  // namespace qb
