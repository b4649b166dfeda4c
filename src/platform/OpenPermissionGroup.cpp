#include "platform/OpenPermissionGroup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

class LinuxOpenPermissionGroup final : public OpenPermissionGroup {
public:
    LinuxOpenPermissionGroup(Descriptor group, Descriptor wake, std::unique_ptr<ExecEventSocket> execs, int execsError)
        : group_(std::move(group)), wake_(std::move(wake)), execs_(std::move(execs)), execsError_(execsError) {}

    int mark(int objectFd, bool folder) override { return changeMark(FAN_MARK_ADD, objectFd, folder); }
    int unmark(int objectFd, bool folder) override { return changeMark(FAN_MARK_REMOVE, objectFd, folder); }

    ReadResult waitForEvents(int timeoutMs, bool watchExecs, std::vector<Event>& events, Execs& execs) override {
        const bool watching = execs_ && watchExecs;
        pollfd fds[3] = {{group_.get(), POLLIN, 0},
                         {wake_.get(), POLLIN, 0},
                         {watching ? execs_->descriptor() : -1, POLLIN, 0}};
        const size_t before = events.size();
        ReadResult result;
        if (::poll(fds, watching ? 3 : 2, timeoutMs) > 0) {
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                while (::read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
                }
            }
            if (fds[0].revents & POLLIN) {
                ssize_t n;
                while ((n = ::read(group_.get(), buffer_, sizeof buffer_)) < 0 && errno == EINTR) {
                }
                if (n > 0)
                    result.unusableEvents = parse(static_cast<size_t>(n), events);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    result.error = errno;
            }
        }
        // After the read: the kernel queues an exec's report before the new program runs, so
        // every exec before one of these opens was queued is in the socket by now.
        if (execs_ && (events.size() > before || fds[2].revents != 0)) {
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

}  // namespace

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
