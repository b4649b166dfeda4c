/*
 * Answers process queries from a base table and then applies the overrides a test has stored. Both
 * record reads pass through adjusted(), so hiding a pid or replacing its start time shows alike in
 * each. Listings take a separate path that does not consult the hidden pids, so a hidden pid can
 * still be listed.
 */
#include "support/ProcessTableOverlay.h"

#include <unistd.h>

namespace qb::test {

bool isDescendantOfThisProcess(pid_t pid, const ProcessTable& table) {
    const pid_t self = ::getpid();
    if (pid <= 1 || pid == self) return false;
    pid_t current = pid;
    // The bound of 64 generations ends the walk even if the parent chain changes while it is being
    // read.
    for (int step = 0; step < 64; ++step) {
        const auto info = table.statInfo(current);
        if (!info || info->ppid <= 1) return false;
        if (info->ppid == self) return true;
        current = info->ppid;
    }
    return false;
}

std::vector<pid_t> ProcessTableOverlay::listAllPIDs() const {
    ++listings_;
    if (listing_) return {listing_->begin(), listing_->end()};
    auto pids = base_.listAllPIDs();
    // Ancestry is read from base_, so hidden pids and the stat hook play no part in it.
    if (descendantsOnly_) std::erase_if(pids, [&](pid_t pid) { return !isDescendantOfThisProcess(pid, base_); });
    return pids;
}

std::optional<ProcessBsdInfo> ProcessTableOverlay::adjusted(pid_t pid, std::optional<ProcessBsdInfo> info) const {
    if (hidden_.count(pid)) return std::nullopt;
    if (info) {
        if (const auto it = startTimes_.find(pid); it != startTimes_.end()) info->startTime = it->second;
    }
    return info;
}

std::optional<ProcessBsdInfo> ProcessTableOverlay::bsdInfo(pid_t pid) const { return adjusted(pid, base_.bsdInfo(pid)); }

std::optional<ProcessBsdInfo> ProcessTableOverlay::statInfo(pid_t pid) const {
    if (onStatRead_) onStatRead_(pid);
    return adjusted(pid, base_.statInfo(pid));
}

std::optional<std::string> ProcessTableOverlay::executablePath(pid_t pid) const {
    if (hidden_.count(pid)) return std::nullopt;
    if (const auto it = paths_.find(pid); it != paths_.end()) return it->second;
    return base_.executablePath(pid);
}

}  // namespace qb::test
