#include "platform/ProcWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <system_error>

namespace qb {

namespace {

uint64_t ticksPerSecond() {
    static const uint64_t hz = [] {
        const long value = ::sysconf(_SC_CLK_TCK);
        return value > 0 ? static_cast<uint64_t>(value) : 100u;
    }();
    return hz;
}

// Now, in the unit and on the clock of the start time in /proc/PID/stat (boot time).
uint64_t bootTicksNow() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const uint64_t hz = ticksPerSecond();
    return static_cast<uint64_t>(now.tv_sec) * hz + static_cast<uint64_t>(now.tv_nsec) / (1000000000u / hz);
}

}  // namespace

ProcWatcher::ProcWatcher(const ProcessTable& table, double periodSeconds)
    : table_(table), period_(periodSeconds), self_(::getpid()) {}

ProcWatcher::~ProcWatcher() {
    stop();
    queue_.reset();
    if (eventFd_ >= 0) ::close(eventFd_);
}

bool ProcWatcher::open(uid_t uid) {
    if (eventFd_ < 0) {
        eventFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (eventFd_ < 0) return false;
    }
    {
        std::lock_guard guard(eventLock_);
        pending_.clear();
        woken_ = false;
        stopped_ = false;
    }
    std::lock_guard guard(scanLock_);
    uid_ = uid;
    watched_.clear();
    youngPIDs_.clear();
    ignored_.clear();
    lastCreatedBefore_.reset();
    lastCreatedAfter_.reset();
    scanLocked(true);
    started_ = true;
    return true;
}

bool ProcWatcher::startManual(uid_t uid) {
    stop();
    return open(uid);
}

bool ProcWatcher::start(uid_t uid) {
    if (!startManual(uid)) return false;
    try {
        if (!queue_) queue_ = std::make_unique<DispatchQueue>("pro.quellbarrow.proc-watcher",
                                                              DispatchQueue::QualityOfService::userInitiated);
    } catch (const std::system_error&) {
        stop();
        return false;
    }
    timer_ = queue_->scheduleRepeating(period_, period_, period_ / 10, [this] {
        scan();
        std::function<void()> observer;
        {
            std::lock_guard guard(eventLock_);
            observer = passObserver_;
        }
        if (observer) observer();
    });
    return true;
}

void ProcWatcher::stop() {
    if (timer_ != 0) {
        queue_->cancel(timer_);  // waits for a pass under way
        timer_ = 0;
    }
    {
        std::lock_guard guard(scanLock_);
        started_ = false;
    }
    {
        std::lock_guard guard(eventLock_);
        stopped_ = true;
    }
    wake();
}

void ProcWatcher::wake() {
    {
        std::lock_guard guard(eventLock_);
        woken_ = true;
    }
    if (eventFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(eventFd_, &one, sizeof one);
    }
}

void ProcWatcher::setPassObserver(std::function<void()> observer) {
    std::lock_guard guard(eventLock_);
    passObserver_ = std::move(observer);
}

void ProcWatcher::resynchronize(uint64_t tick) {
    if (tick % 64 != 0) return;
    // Never waits for a pass under way: where passes follow one another without a gap (a machine
    // of thousands of processes) the caller's tick, and a stop waiting for that tick, would wait
    // for all of them. The next pass forgets then.
    std::unique_lock guard(scanLock_, std::try_to_lock);
    if (!guard.owns_lock()) {
        forgetIgnoredRequested_ = true;
        return;
    }
    forgetIgnoredLocked();
}

void ProcWatcher::forgetIgnoredLocked() {
    ignored_.clear();
    listNextPass_ = true;
}

void ProcWatcher::scan() {
    std::lock_guard guard(scanLock_);
    if (started_) scanLocked(false);
}

void ProcWatcher::post(ProcessEvent::Kind kind, pid_t pid) {
    {
        std::lock_guard guard(eventLock_);
        if (pending_.size() >= kMaxPendingEvents) return;
        pending_.push_back({kind, pid});
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(eventFd_, &one, sizeof one);
}

void ProcWatcher::checkYoungLocked(pid_t pid, Watched& known, uint64_t now, uint64_t youngTicks, bool baseline) {
    if (now >= known.startTime + youngTicks) {
        known.young = false;
        std::string().swap(known.executable);
        std::string().swap(known.commandLine);
        return;
    }
    // Pids are handed out in a cycle, so a young pid is not reused within two seconds and its
    // start time need not be read again. A zombie or a process in the middle of exec shows no
    // image: look again next pass.
    auto executable = table_.executablePath(pid);
    if (!executable) return;
    auto commandLine = table_.commandLine(pid, kCommandLineBytes).value_or(std::string());
    if (*executable != known.executable || commandLine != known.commandLine) {
        known.executable = std::move(*executable);
        known.commandLine = std::move(commandLine);
        if (!baseline) post(ProcessEvent::Kind::exec, pid);
    }
}

void ProcWatcher::scanLocked(bool baseline) {
    if (forgetIgnoredRequested_.exchange(false)) forgetIgnoredLocked();
    ++pass_;
    const uint64_t now = bootTicksNow();
    const auto youngTicks = static_cast<uint64_t>(kYoungSeconds * static_cast<double>(ticksPerSecond()));

    const std::optional<pid_t> before = table_.lastCreatedPID();
    if (!baseline && !listNextPass_ && before && lastCreatedBefore_ && *before == *lastCreatedBefore_) {
        // No pid handed out since the last pass began: no process started, and the listing
        // would show only what is known already, less what ended.
        std::erase_if(youngPIDs_, [&](pid_t pid) {
            const auto it = watched_.find(pid);
            if (it == watched_.end() || !it->second.young) return true;
            checkYoungLocked(pid, it->second, now, youngTicks, baseline);
            return !it->second.young;
        });
        lastCreatedAfter_ = before;
        return;
    }
    listNextPass_ = false;
    // Handed out after the last listing ended, in the counter's cycle: a known pid among these
    // names a new process. One handed out during that listing may have been listed as the new one.
    const std::optional<pid_t> from = lastCreatedAfter_;
    auto handedOutSince = [&](pid_t pid) {
        if (!from || !before) return false;
        return *from <= *before ? pid > *from && pid <= *before : pid > *from || pid <= *before;
    };

    for (const pid_t pid : table_.listAllPIDs()) {
        if (pid <= 1 || pid == self_) continue;
        const bool reused = handedOutSince(pid);
        if (const auto other = ignored_.find(pid); other != ignored_.end()) {
            if (!reused) {
                other->second = pass_;
                continue;
            }
            ignored_.erase(other);
        }
        if (const auto it = watched_.find(pid); it != watched_.end()) {
            if (!reused) {
                Watched& entry = it->second;
                entry.seenPass = pass_;
                if (entry.young) checkYoungLocked(pid, entry, now, youngTicks, baseline);
                continue;
            }
            watched_.erase(it);
        }
        const auto info = table_.bsdInfo(pid);
        if (!info) continue;
        if (info->uid != uid_) {
            ignored_[pid] = pass_;
            continue;
        }
        Watched entry;
        entry.startTime = info->startTime;
        entry.seenPass = pass_;
        entry.young = now < info->startTime + youngTicks;
        if (entry.young) {
            entry.executable = table_.executablePath(pid).value_or(std::string());
            entry.commandLine = table_.commandLine(pid, kCommandLineBytes).value_or(std::string());
        }
        const bool young = entry.young;
        watched_.emplace(pid, std::move(entry));
        // An old process seen for the first time (after the other-user table was emptied, or
        // a stalled pass) is watched from now on without being reported.
        if (!baseline && young) post(ProcessEvent::Kind::fork, pid);
    }
    std::erase_if(watched_, [&](const auto& item) { return item.second.seenPass != pass_; });
    std::erase_if(ignored_, [&](const auto& item) { return item.second != pass_; });
    youngPIDs_.clear();
    for (const auto& [pid, entry] : watched_)
        if (entry.young) youngPIDs_.push_back(pid);
    lastCreatedBefore_ = before;
    lastCreatedAfter_ = table_.lastCreatedPID();
}

ProcessEventSource::WaitResult ProcWatcher::wait(std::vector<ProcessEvent>& events, size_t maxEvents,
                                                std::chrono::milliseconds timeout) {
    events.clear();
    auto take = [&]() -> std::optional<WaitResult> {
        std::lock_guard guard(eventLock_);
        if (woken_ || stopped_) {
            woken_ = false;
            return WaitResult::woken;
        }
        while (!pending_.empty() && events.size() < maxEvents) {
            events.push_back(pending_.front());
            pending_.pop_front();
        }
        if (!events.empty()) return WaitResult::events;
        return std::nullopt;
    };
    if (eventFd_ < 0) return WaitResult::failed;
    if (auto result = take()) return *result;

    pollfd p{eventFd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0) return errno == EINTR ? WaitResult::timedOut : WaitResult::failed;
    if (ready == 0) return WaitResult::timedOut;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(eventFd_, &count, sizeof count);
    if (auto result = take()) return *result;
    return WaitResult::timedOut;
}

size_t ProcWatcher::watchedCount() const {
    std::lock_guard guard(scanLock_);
    return watched_.size();
}

size_t ProcWatcher::ignoredCount() const {
    std::lock_guard guard(scanLock_);
    return ignored_.size();
}

size_t ProcWatcher::pendingCount() const {
    std::lock_guard guard(eventLock_);
    return pending_.size();
}

}  // namespace qb
