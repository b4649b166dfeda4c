#include "platform/OpenPermissionGroup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/Descriptor.h"
#include "platform/ExecEventSocket.h"

namespace qb {

namespace {

// Unlimited queue: a permission event dropped on overflow would be allowed unasked.
// Unlimited marks: the bridge's own bound applies instead of the per-user one.
// No pidfd in the events: making one per event costs more than the rest of a reused answer
// (measured: 4.6 of a 12 us round trip); the bridge opens one per process instead, while the
// opener waits for its answer and so cannot be gone.
constexpr unsigned kGroupFlags =
    FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS;
// The descriptor the kernel opens for each event: never waits on a FIFO's other end.
constexpr unsigned kEventFileFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_LARGEFILE;
constexpr uint64_t kFileMask = FAN_OPEN_PERM;
// Sub-folders' own opens too, so that a folder made after the marks were placed can be marked.
constexpr uint64_t kFolderMask = FAN_OPEN_PERM | FAN_EVENT_ON_CHILD | FAN_ONDIR;
constexpr uint64_t kPermissionEvents = FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_OPEN_EXEC_PERM;
// The group reports no names or other extra records: an event is its metadata, with room to spare.
constexpr size_t kLongestEvent = 256;

// Waits in an epoll set of its own holding the group exclusively (each queued batch wakes one
// such waiter) and a wake-up of its own.
class LinuxGroupWaiter final : public OpenPermissionGroup::Waiter {
public:
    LinuxGroupWaiter(Descriptor set, Descriptor wake) : set_(std::move(set)), wake_(std::move(wake)) {}

    bool wait() override {
        epoll_event ready[2];
        int n;
        while ((n = ::epoll_wait(set_.get(), ready, 2, -1)) < 0 && errno == EINTR) {
        }
        bool events = false, woken = n < 0;  // a failed wait counts as a wake-up: its caller looks again
        for (int i = 0; i < n; ++i) (ready[i].data.fd == wake_.get() ? woken : events) = true;
        if (woken && !events) {
            uint64_t count = 0;
            while (::read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
        return events;
    }

    void wake() override {
        const uint64_t one = 1;
        while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    bool watchesEvents() const override { return true; }

private:
    const Descriptor set_;
    const Descriptor wake_;
};

// Only wake() ends its wait.
class WakeOnlyWaiter final : public OpenPermissionGroup::Waiter {
public:
    bool wait() override {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return woken_; });
        woken_ = false;
        return false;
    }
    void wake() override {
        std::lock_guard guard(lock_);
        woken_ = true;
        changed_.notify_one();
    }
    bool watchesEvents() const override { return false; }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool woken_ = false;
};

class LinuxOpenPermissionGroup final : public OpenPermissionGroup {
public:
    LinuxOpenPermissionGroup(Descriptor group, Descriptor wake, std::unique_ptr<ExecEventSocket> execs, int execsError)
        : group_(std::move(group)), wake_(std::move(wake)), execs_(std::move(execs)), execsError_(execsError) {}

    int mark(int objectFd, bool folder) override { return changeMark(FAN_MARK_ADD, objectFd, folder); }
    int unmark(int objectFd, bool folder) override { return changeMark(FAN_MARK_REMOVE, objectFd, folder); }

    Ready wait(int timeoutMs, bool watchGroup, bool watchExecs) override {
        const bool watching = execs_ && watchExecs;
        pollfd fds[3] = {{wake_.get(), POLLIN, 0},
                         {watchGroup ? group_.get() : -1, POLLIN, 0},
                         {watching ? execs_->descriptor() : -1, POLLIN, 0}};
        Ready ready;
        if (::poll(fds, 3, timeoutMs) <= 0) return ready;
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            while (::read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
        ready.events = (fds[1].revents & POLLIN) != 0;
        ready.execs = fds[2].revents != 0;
        return ready;
    }

    ReadResult read(bool events, bool execsReady, std::vector<Event>& out, Execs& execs) override {
        const size_t before = out.size();
        ReadResult result;
        // A full buffer may have left events behind: they are read now, not at the next wake.
        for (bool more = events; more;) {
            ssize_t n;
            while ((n = ::read(group_.get(), buffer_, sizeof buffer_)) < 0 && errno == EINTR) {
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) result.error = errno;
            if (n <= 0) break;
            result.unusableEvents += parse(static_cast<size_t>(n), out);
            more = static_cast<size_t>(n) > sizeof buffer_ - kLongestEvent;
        }
        // After the read: the kernel queues an exec's report before the new program runs, so
        // every exec before one of these opens was queued is in the socket by now.
        if (execs_ && (out.size() > before || execsReady)) {
            const auto drained = execs_->drain(execs.processes, execs.forked);
            execs.missed = execs.missed || drained.missed;
            if (drained.error != 0) {
                execs_.reset();
                execsError_ = drained.error;
                execs.missed = true;
            }
        }
        execs.watched = execs_ != nullptr;
        execs.sourceError = execs_ ? 0 : execsError_;
        return result;
    }

    std::unique_ptr<Waiter> newWaiter() override;

    void wake() override {
        const uint64_t one = 1;
        while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    int answer(int eventFd, bool allow) override {
        const fanotify_response response{eventFd, static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY)};
        int error = 0;
        while (::write(group_.get(), &response, sizeof response) < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        return error;
    }

private:
    int changeMark(unsigned action, int objectFd, bool folder) const {
        const uint64_t mask = folder ? kFolderMask : kFileMask;
        if (::fanotify_mark(group_.get(), action, mask, objectFd, nullptr) == 0) return 0;
        if (errno != EBADF || objectFd < 0) return errno;
        // An O_PATH descriptor (which opens nothing, so raises no event) is refused as the object
        // itself; its link in /proc names the same inode.
        const std::string link = "/proc/self/fd/" + std::to_string(objectFd);
        return ::fanotify_mark(group_.get(), action, mask, AT_FDCWD, link.c_str()) == 0 ? 0 : errno;
    }

    // The events of one read; returns how many could not be used.
    size_t parse(size_t length, std::vector<Event>& events) {
        size_t unusable = 0;
        size_t offset = 0;
        while (length - offset >= sizeof(fanotify_event_metadata)) {
            fanotify_event_metadata meta;
            std::memcpy(&meta, buffer_ + offset, sizeof meta);
            if (meta.event_len < sizeof meta || meta.event_len > length - offset) break;
            if (meta.fd >= 0) {
                if (meta.vers != FANOTIFY_METADATA_VERSION) {
                    // A layout we cannot read: whatever it asks is refused, so that nobody waits
                    // on it and nothing passes unjudged.
                    (void)answer(meta.fd, false);
                    ::close(meta.fd);
                    ++unusable;
                } else if ((meta.mask & kPermissionEvents) == 0) {
                    ::close(meta.fd);  // nothing to answer
                } else {
                    events.push_back(Event{meta.fd, meta.pid, (meta.mask & FAN_OPEN_PERM) != 0});
                }
            }
            offset += meta.event_len;
        }
        return unusable;
    }

    const Descriptor group_;
    const Descriptor wake_;
    std::unique_ptr<ExecEventSocket> execs_;  // none when it could not be opened or failed since
    int execsError_ = 0;
    alignas(fanotify_event_metadata) char buffer_[16384];
};

std::unique_ptr<OpenPermissionGroup::Waiter> LinuxOpenPermissionGroup::newWaiter() {
    Descriptor set(::epoll_create1(EPOLL_CLOEXEC));
    Descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!set || !wake) return std::make_unique<WakeOnlyWaiter>();
    epoll_event onEvents{};
    onEvents.events = EPOLLIN | EPOLLEXCLUSIVE;
    onEvents.data.fd = group_.get();
    epoll_event onWake{};
    onWake.events = EPOLLIN;
    onWake.data.fd = wake.get();
    if (::epoll_ctl(set.get(), EPOLL_CTL_ADD, group_.get(), &onEvents) != 0 ||
        ::epoll_ctl(set.get(), EPOLL_CTL_ADD, wake.get(), &onWake) != 0)
        return std::make_unique<WakeOnlyWaiter>();
    return std::make_unique<LinuxGroupWaiter>(std::move(set), std::move(wake));
}

}  // namespace

std::unique_ptr<OpenPermissionGroup::Waiter> OpenPermissionGroup::newWaiter() { return wakeOnlyWaiter(); }

std::unique_ptr<OpenPermissionGroup::Waiter> OpenPermissionGroup::wakeOnlyWaiter() {
    return std::make_unique<WakeOnlyWaiter>();
}

std::unique_ptr<OpenPermissionGroup> OpenPermissionGroup::openLinux(int& error) {
    // Every open waiting for its answer holds a descriptor of ours: a storm of openers must not
    // run the process out of them (a failed read would leave them all waiting).
    raiseDescriptorLimit();
    Descriptor group(::fanotify_init(kGroupFlags, kEventFileFlags));
    if (!group) {
        error = errno;
        return nullptr;
    }
    Descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        error = errno;
        return nullptr;
    }
    // Subscribed before the group has a mark, so before any open it reports.
    int execsError = 0;
    auto execs = ExecEventSocket::open(execsError);
    error = 0;
    return std::make_unique<LinuxOpenPermissionGroup>(std::move(group), std::move(wake), std::move(execs), execsError);
}

}  // namespace qb
