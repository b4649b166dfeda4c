/*
 * Keeps a replaceable helper process supplied with the list of held processes. Callers add and
 * remove entries, which are recorded here as well as passed to the keeper, so that a successor can
 * be given the same list. A watcher thread sleeps in poll on the keeper's pidfd and on an eventfd
 * that the destructor uses to wake it. One mutex guards the keeper, the list, the observer and the
 * stop flag; the observer is called only after it is released.
 */
#include "platform/KeeperSupervisor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/DispatchQueue.h"
#include "platform/Logger.h"

namespace qb {

KeeperSupervisor::KeeperSupervisor(Launcher launch) : launch_(std::move(launch)) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        std::lock_guard guard(lock_);
        keeper_ = launch_ ? launch_() : nullptr;
        if (!keeper_) Logger::error("keeper", "No keeper process could be started: processes are not held");
    }
    try {
        watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
        // keep() can still replace a keeper it finds unreachable, as it does so on the caller's
        // thread.
        Logger::error("keeper", "The keeper is not watched: a keeper that ends is not replaced");
    }
}

std::shared_ptr<KeeperSupervisor> KeeperSupervisor::forProgram(const std::string& keeperExecutable) {
    return std::make_shared<KeeperSupervisor>([keeperExecutable] { return KeeperProcess::launch(keeperExecutable); });
}

// The order matters: the flag is set before the wake-up so the watcher sees it, and the eventfd is
// closed only after the join because the watcher polls it. Nobody reads the eventfd, so a write
// made before poll starts still wakes it.
KeeperSupervisor::~KeeperSupervisor() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
    if (watcher_.joinable()) watcher_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// A keeper without a pidfd is judged by reachability alone.
bool KeeperSupervisor::keeperRuns() const {
    std::lock_guard guard(lock_);
    return keeper_ && keeper_->isReachable() && !(keeper_->handle() && pidfdHasExited(*keeper_->handle()));
}

pid_t KeeperSupervisor::keeperPid() const {
    std::lock_guard guard(lock_);
    return keeper_ ? keeper_->pid() : 0;
}

void KeeperSupervisor::setStateObserver(StateObserver observer) {
    {
        std::lock_guard guard(lock_);
        observer_ = std::move(observer);
    }
    tellState();
}

// The observer is copied out and called unlocked, since keeperRuns() takes the same non-recursive
// mutex and an observer may call back in. It is told the state at the time of the call.
void KeeperSupervisor::tellState() {
    StateObserver observer;
    {
        std::lock_guard guard(lock_);
        observer = observer_;
    }
    if (observer) observer(keeperRuns());
}

bool KeeperSupervisor::restartLocked(const char* why) {
    const pid_t ended = keeper_ ? keeper_->pid() : 0;
    keeper_.reset();  // reaps an ended keeper
    keeper_ = launch_ ? launch_() : nullptr;
    if (!keeper_) {
        Logger::error("keeper", std::string(why) + (ended ? " (pid " + std::to_string(ended) + ")" : std::string()) +
                                    "; no new keeper could be started: " + std::to_string(kept_.size()) +
                                    " held processes would stay stopped if Quellbarrow ended, and nothing more is held");
        return false;
    }
    // An entry the new keeper does not take stays in kept_ and is offered again at the next
    // restart.
    size_t handed = 0;
    for (const auto& [pid, entry] : kept_)
        if (keeper_->keep(pid, entry.process, entry.startTime)) ++handed;
    Logger::error("keeper", std::string(why) + (ended ? " (pid " + std::to_string(ended) + ")" : std::string()) +
                                "; keeper " + std::to_string(keeper_->pid()) + " started and handed " +
                                std::to_string(handed) + " of " + std::to_string(kept_.size()) + " held processes");
    return true;
}

bool KeeperSupervisor::keep(pid_t pid, const ProcessHandle& process, uint64_t startTime) {
    if (!process) return false;
    bool took = false;
    bool restarted = false;
    {
        std::lock_guard guard(lock_);
        if (stopping_) return false;
        // Recorded before the keeper is asked, so that a restart below hands this process over
        // too; it is erased again if the hold is refused.
        kept_[pid] = Kept{process, startTime};
        took = keeper_ && keeper_->keep(pid, process, startTime);
        // A refusal from a keeper that is still reachable stands and starts no new one.
        if (!took && (!keeper_ || !keeper_->isReachable())) {
            // Gone before the watcher saw it: the new keeper is handed this one with the rest.
            restarted = true;
            took = restartLocked(keeper_ ? "The keeper process could not be reached" : "No keeper process runs") &&
                   keeper_->isReachable();
        }
        if (!took) kept_.erase(pid);
    }
    if (restarted) tellState();
    return took;
}

void KeeperSupervisor::release(pid_t pid, uint64_t startTime) {
    std::lock_guard guard(lock_);
    const auto it = kept_.find(pid);
    // The start time tells a reused pid apart: releasing pid 500 with start time 700 leaves an
    // entry for pid 500 with start time 900 in place.
    if (it != kept_.end() && it->second.startTime == startTime) kept_.erase(it);
    if (keeper_) keeper_->release(pid, startTime);
}

void KeeperSupervisor::watch() {
    nameCurrentThread("pro.quellbarrow.keeper-watch");
    for (;;) {
        // Our reference keeps the watched keeper's pidfd open, so its number is not reused.
        std::shared_ptr<KeeperProcess> watched;
        {
            std::lock_guard guard(lock_);
            if (stopping_) return;
            watched = keeper_;
        }
        const int keeperFd = watched && watched->handle() ? *watched->handle() : -1;
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {keeperFd, POLLIN, 0}};
        // With a pidfd, poll waits without limit; otherwise it wakes after 5,000 ms to try again
        // or to pick up a keeper that keep() has started meanwhile.
        const int timeout = keeperFd >= 0 ? -1 : static_cast<int>(kRetrySeconds * 1000);
        const int ready = ::poll(fds, keeperFd >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR) return;
        bool changed = false;
        {
            std::lock_guard guard(lock_);
            if (stopping_) return;
            // If keep() has already replaced the keeper, the event belongs to the old one and the
            // next round watches the new one.
            if (watched && keeper_ == watched && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                // Dropped first, so that this reference does not keep the ended keeper alive past
                // the reset in restartLocked().
                watched.reset();
                restartLocked("The keeper process ended");
                changed = true;
            } else if (!keeper_ && ready == 0) {
                // Reported only on success, so failed retries do not repeat the same state to the
                // observer.
                changed = restartLocked("No keeper process runs");
            }
        }
        if (changed) tellState();
    }
}

}  // namespace qb
