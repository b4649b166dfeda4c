#include "support/ProcessTableOverlay.h"

namespace qb::test {

std::vector<pid_t> ProcessTableOverlay::listAllPIDs() const {
    if (!listing_) return base_.listAllPIDs();
    return {listing_->begin(), listing_->end()};
}

std::optional<ProcessBsdInfo> ProcessTableOverlay::adjusted(pid_t pid, std::optional<ProcessBsdInfo> info) const {
    if (hidden_.count(pid)) return std::nullopt;
    if (info) {
        if (const auto it = startTimes_.find(pid); it != startTimes_.end()) info->startTime = it->second;
    }
    return info;
}

std::optional<ProcessBsdInfo> ProcessTableOverlay::bsdInfo(pid_t pid) const { return adjusted(pid, base_.bsdInfo(pid)); }

std::optional<ProcessBsdInfo> ProcessTableOverlay::statInfo(pid_t pid) const { return adjusted(pid, base_.statInfo(pid)); }

std::optional<std::string> ProcessTableOverlay::executablePath(pid_t pid) const {
    if (hidden_.count(pid)) return std::nullopt;
    if (const auto it = paths_.find(pid); it != paths_.end()) return it->second;
    return base_.executablePath(pid);
}

}  // namespace qb::test
