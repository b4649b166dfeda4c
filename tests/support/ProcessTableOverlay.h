#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/ProcessTable.h"

namespace qb::test {

// Whether pid is a child of this process, or a child's child, and so on (its parents read
// from /proc as they are now).
bool isDescendantOfThisProcess(pid_t pid, const ProcessTable& table = ProcessTable::system());

// The system's process table with a few facts changed, for what a test cannot arrange for
// real: a process listing limited to the test's children, another executable path, a reused
// pid's new start time, an unreadable path.
class ProcessTableOverlay final : public ProcessTable {
public:
    explicit ProcessTableOverlay(const ProcessTable& base = ProcessTable::system()) : base_(base) {}

    // Only these pids are listed (the ancestry of the test process stays readable).
    void limitListingTo(std::set<pid_t> pids) { listing_ = std::move(pids); }
    // Only the descendants of this test process are listed, as they come and go, in place of
    // a fixed list. Set it before the table is shared with other threads.
    void limitListingToDescendants() {
        listing_.reset();
        descendantsOnly_ = true;
    }
    void setExecutablePath(pid_t pid, std::optional<std::string> path) { paths_[pid] = std::move(path); }
    void setStartTime(pid_t pid, uint64_t ticks) { startTimes_[pid] = ticks; }
    void hide(pid_t pid) { hidden_.insert(pid); }
    void show(pid_t pid) { hidden_.erase(pid); }
    // The system-call and run-time counters of pid become unreadable.
    void hideActivity(pid_t pid) { hiddenActivity_.insert(pid); }
    // Called on each stat read of a pid, before it is read (a test holds a reader there). Set it
    // before the table is shared with other threads.
    void onStatRead(std::function<void(pid_t)> hook) { onStatRead_ = std::move(hook); }
    // From now on the pids handed out come from the system, looked at however many the machine's
    // other processes took meanwhile, and each listing is counted. Set it before the table is
    // shared with other threads.
    void passHandedOutPIDs() { handedOut_ = true; }
    int listings() const { return listings_.load(); }

    std::vector<pid_t> listAllPIDs() const override;
    std::optional<ProcessBsdInfo> bsdInfo(pid_t pid) const override;
    std::optional<ProcessBsdInfo> statInfo(pid_t pid) const override;
    std::optional<std::string> executablePath(pid_t pid) const override;
    std::optional<std::string> argumentBlock(pid_t pid, size_t maxBytes) const override {
        return hidden_.count(pid) ? std::nullopt : base_.argumentBlock(pid, maxBytes);
    }
    std::optional<std::string> commandLine(pid_t pid, size_t maxBytes) const override {
        return hidden_.count(pid) ? std::nullopt : base_.commandLine(pid, maxBytes);
    }
    std::optional<std::string> currentWorkingDirectory(pid_t pid) const override {
        return base_.currentWorkingDirectory(pid);
    }
    std::vector<pid_t> childPIDs(pid_t pid, size_t limit) const override { return base_.childPIDs(pid, limit); }
    std::optional<pid_t> lastCreatedPID() const override {
        return handedOut_ ? base_.lastCreatedPID() : std::nullopt;
    }
    std::optional<std::vector<pid_t>> processesHandedOutBetween(pid_t after, pid_t upTo, size_t limit) const override {
        if (!handedOut_) return std::nullopt;
        return base_.processesHandedOutBetween(after, upTo, std::max<size_t>(limit, 1 << 16));
    }
    std::optional<uint32_t> openDescriptorCount(pid_t pid) const override { return base_.openDescriptorCount(pid); }
    std::optional<uint64_t> activityCounter(pid_t pid) const override {
        return hiddenActivity_.count(pid) ? std::nullopt : base_.activityCounter(pid);
    }
    std::optional<std::vector<DescriptorEntry>> descriptors(pid_t pid, size_t limit) const override {
        return base_.descriptors(pid, limit);
    }
    std::optional<std::string> descriptorPath(pid_t pid, int fd) const override { return base_.descriptorPath(pid, fd); }
    std::optional<UnixSocketInfo> unixSocket(uint64_t inode) const override { return base_.unixSocket(inode); }
    std::vector<ListeningUnixSocket> listeningUnixSockets() const override { return base_.listeningUnixSockets(); }

private:
    std::optional<ProcessBsdInfo> adjusted(pid_t pid, std::optional<ProcessBsdInfo> info) const;

    const ProcessTable& base_;
    std::optional<std::set<pid_t>> listing_;
    bool descendantsOnly_ = false;
    std::map<pid_t, std::optional<std::string>> paths_;
    std::map<pid_t, uint64_t> startTimes_;
    std::set<pid_t> hidden_;
    std::set<pid_t> hiddenActivity_;
    std::function<void(pid_t)> onStatRead_;
    bool handedOut_ = false;
    mutable std::atomic<int> listings_{0};
};

}  // namespace qb::test
