#include "engine/EndpointSecurityBridge.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <system_error>
#include <thread>

#include "platform/Pidfd.h"

namespace qb {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Unlimited queue: a permission event dropped on overflow would be allowed unasked.
// Unlimited marks: our own bound applies instead of the per-user one.
constexpr unsigned kGroupFlags =
    FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_PIDFD | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS;
// The descriptor the kernel opens for each event: never waits on a FIFO's other end.
constexpr unsigned kEventFileFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_LARGEFILE;
constexpr uint64_t kFileMask = FAN_OPEN_PERM;
constexpr uint64_t kFolderMask = FAN_OPEN_PERM | FAN_EVENT_ON_CHILD;
constexpr uint64_t kPermissionEvents = FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_OPEN_EXEC_PERM;

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    friend auto operator<=>(const FileId&, const FileId&) = default;
};

FileId fileId(const struct stat& st) { return {st.st_dev, st.st_ino}; }

std::string descriptorLink(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void closeQuietly(int fd) {
    if (fd >= 0) ::close(fd);
}

// A thread running posted jobs one at a time, in order.
class SerialWorker {
public:
    SerialWorker() : thread_([this] { run(); }) {}
    ~SerialWorker() { stop(); }
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void post(std::function<void()> job) {
        {
            std::lock_guard guard(lock_);
            if (stopping_) return;
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

    // Drops the jobs not yet started and waits for the running one.
    void stop() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
            dropped.swap(jobs_);
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock guard(lock_);
                wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the rest exists
};

}  // namespace

// A live group with its reader and worker. Marks are changed only under the bridge's lock.
struct EndpointSecurityBridge::Client {
    struct Pending {
        int eventFd = -1;
        SteadyClock::time_point deadline;
    };
    struct Mark {
        std::string path;
        bool followsLink = false;
    };

    Client(int group, int wake, std::chrono::milliseconds budget, const ProcessTable& table, AuthOpenHandler handler)
        : groupFd(group), wakeFd(wake), ownPid(::getpid()), budget(budget), table(table), handler(std::move(handler)) {}

    ~Client() { shutDown(); }

    void startReader() { reader = std::thread([this] { readLoop(); }); }

    void shutDown() {
        if (reader.joinable()) {
            stopping.store(true);
            const uint64_t one = 1;
            while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
            }
            reader.join();
        }
        // The worker may still be answering: the group stays open until it is done.
        worker.stop();
        closeQuietly(groupFd);
        closeQuietly(wakeFd);
        groupFd = wakeFd = -1;
    }

    // --- answers -----------------------------------------------------------------------------

    void respond(int eventFd, bool allow) const {
        const fanotify_response response{eventFd, static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY)};
        while (::write(groupFd, &response, sizeof response) < 0 && errno == EINTR) {
        }
        // Only after the answer: a closed number is reused by the next event.
        ::close(eventFd);
    }

    // Takes the event out of the waiting list; false when it was answered already.
    bool claim(uint64_t id, int& eventFd) {
        std::lock_guard guard(pendingLock);
        const auto it = pending.find(id);
        if (it == pending.end()) return false;
        eventFd = it->second.eventFd;
        pending.erase(it);
        return true;
    }

    bool isPending(uint64_t id) {
        std::lock_guard guard(pendingLock);
        return pending.count(id) != 0;
    }

    // Allows every open whose budget ran out (or all of them); ids grow with their deadlines.
    void allowExpired(bool all) {
        std::vector<int> due;
        {
            std::lock_guard guard(pendingLock);
            const auto now = SteadyClock::now();
            while (!pending.empty() && (all || pending.begin()->second.deadline <= now)) {
                due.push_back(pending.begin()->second.eventFd);
                pending.erase(pending.begin());
            }
        }
        for (const int fd : due) respond(fd, true);
    }

    int pollTimeoutMs() {
        std::lock_guard guard(pendingLock);
        if (pending.empty()) return -1;
        const auto left = pending.begin()->second.deadline - SteadyClock::now();
        if (left <= SteadyClock::duration::zero()) return 0;
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

    // --- reader thread: reads, answers, never opens a file ------------------------------------

    void readLoop() {
        alignas(fanotify_event_metadata) char buffer[16384];
        while (!stopping.load()) {
            pollfd fds[2] = {{groupFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, pollTimeoutMs());
            if (stopping.load()) break;
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                const ssize_t n = ::read(groupFd, buffer, sizeof buffer);
                if (n > 0) takeEvents(buffer, static_cast<size_t>(n));
            }
            allowExpired(false);
        }
        allowExpired(true);
    }

    void takeEvents(const char* buffer, size_t length) {
        size_t offset = 0;
        while (length - offset >= sizeof(fanotify_event_metadata)) {
            fanotify_event_metadata meta;
            std::memcpy(&meta, buffer + offset, sizeof meta);
            if (meta.event_len < sizeof meta || meta.event_len > length - offset) break;
            if (meta.vers == FANOTIFY_METADATA_VERSION)
                takeEvent(meta, buffer + offset + meta.metadata_len, meta.event_len - meta.metadata_len);
            offset += meta.event_len;
        }
    }

    static int pidfdOf(const char* info, size_t length) {
        size_t offset = 0;
        while (length - offset >= sizeof(fanotify_event_info_header)) {
            fanotify_event_info_header header;
            std::memcpy(&header, info + offset, sizeof header);
            if (header.len < sizeof header || header.len > length - offset) break;
            if (header.info_type == FAN_EVENT_INFO_TYPE_PIDFD && header.len >= sizeof(fanotify_event_info_pidfd)) {
                fanotify_event_info_pidfd record;
                std::memcpy(&record, info + offset, sizeof record);
                return record.pidfd;
            }
            offset += header.len;
        }
        return FAN_NOPIDFD;
    }

    // The opened file's path from the event's descriptor: a readlink, not an open.
    static std::string pathOf(int eventFd) {
        char target[PATH_MAX + 1];
        const ssize_t n = ::readlink(descriptorLink(eventFd).c_str(), target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return {};
        std::string path(target, static_cast<size_t>(n));
        constexpr std::string_view kDeleted = " (deleted)";
        struct stat st {};
        if (path.ends_with(kDeleted) && ::fstat(eventFd, &st) == 0 && st.st_nlink == 0)
            path.resize(path.size() - kDeleted.size());
        return path;
    }

    void takeEvent(const fanotify_event_metadata& meta, const char* info, size_t infoLength) {
        const int pidfd = pidfdOf(info, infoLength);
        ProcessHandle handle = adoptProcessHandle(pidfd >= 0 ? pidfd : -1);
        const int eventFd = meta.fd;
        if (eventFd < 0) return;  // a queue overflow notice: nothing to answer
        if ((meta.mask & kPermissionEvents) == 0) {
            ::close(eventFd);
            return;
        }
        if (meta.pid == ownPid || (meta.mask & FAN_OPEN_PERM) == 0) {
            respond(eventFd, true);
            return;
        }
        std::string path = pathOf(eventFd);
        if (path.empty()) {
            respond(eventFd, true);
            return;
        }
        const uint64_t id = nextId++;
        {
            std::lock_guard guard(pendingLock);
            pending.emplace(id, Pending{eventFd, SteadyClock::now() + budget});
        }
        const pid_t pid = meta.pid;
        worker.post([this, id, pid, handle = std::move(handle), path = std::move(path)] { decide(id, pid, handle, path); });
    }

    // --- worker: builds the opener's token, asks the handler, answers -------------------------

    void decide(uint64_t id, pid_t pid, const ProcessHandle& handle, const std::string& path) {
        if (!isPending(id)) return;  // the budget ran out while it queued: the open went through
        AuthOpenEvent event;
        event.pid = pid;
        event.path = path;
        if (handle && pid > 0) {
            AuditToken token;
            token.pid = pid;
            token.pidfd = handle;
            // Read before the pidfd check, so a start time read means it is this process's.
            const auto info = table.statInfo(pid);
            if (info && !pidfdHasExited(*handle)) token.startTime = info->startTime;
            event.opener = std::move(token);
        }
        bool allow = true;
        try {
            allow = handler(event);
        } catch (...) {
            allow = true;  // as when the budget runs out
        }
        int eventFd = -1;
        if (claim(id, eventFd)) respond(eventFd, allow);
    }

    // --- marks (under the bridge's lock) ----------------------------------------------------

    bool markObject(int fd, bool folder) const {
        return ::fanotify_mark(groupFd, FAN_MARK_ADD, folder ? kFolderMask : kFileMask, AT_FDCWD,
                               descriptorLink(fd).c_str()) == 0;
    }

    // Marks the paths and the folders below them; then removes the marks that are no longer
    // wanted. False when an existing file or folder of the list could not be marked.
    bool placeMarks(const std::vector<std::string>& paths) {
        std::map<FileId, Mark> placed;
        std::vector<std::pair<std::string, FileId>> level;
        bool complete = true;

        for (const auto& path : paths) {
            if (path.empty() || path.front() != '/') continue;
            // Follows a final link: a linked folder is marked where it really is.
            const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
            if (fd < 0) continue;  // missing: nothing to guard
            struct stat st {};
            const bool ok = ::fstat(fd, &st) == 0;
            const bool folder = ok && S_ISDIR(st.st_mode);
            if (ok && (folder || S_ISREG(st.st_mode)) && placed.count(fileId(st)) == 0) {
                if (marks.count(fileId(st)) != 0 || markObject(fd, folder)) {
                    placed.emplace(fileId(st), Mark{path, true});
                    if (folder) level.emplace_back(path, fileId(st));
                } else {
                    complete = false;
                }
            }
            ::close(fd);
        }

        // Breadth first over every tree at once, so each given path is covered at its top first.
        size_t treeMarks = 0;
        while (!level.empty() && treeMarks < kMaxTreeMarks) {
            std::vector<std::pair<std::string, FileId>> next;
            for (const auto& [folder, id] : level) {
                if (treeMarks >= kMaxTreeMarks) break;
                const bool followed = placed[id].followsLink;
                const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followed ? 0 : O_NOFOLLOW));
                if (fd < 0) continue;
                struct stat st {};
                if (::fstat(fd, &st) != 0 || fileId(st) != id) {  // replaced since it was marked
                    ::close(fd);
                    continue;
                }
                DIR* dir = ::fdopendir(fd);
                if (dir == nullptr) {
                    ::close(fd);
                    continue;
                }
                while (const dirent* entry = ::readdir(dir)) {
                    if (treeMarks >= kMaxTreeMarks) break;
                    const std::string_view name = entry->d_name;
                    if (name == "." || name == ".." || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) continue;
                    const int child = ::openat(::dirfd(dir), entry->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (child < 0) continue;
                    struct stat cst {};
                    if (::fstat(child, &cst) == 0 && placed.count(fileId(cst)) == 0 &&
                        (marks.count(fileId(cst)) != 0 || markObject(child, true))) {
                        const std::string childPath = folder + "/" + entry->d_name;
                        placed.emplace(fileId(cst), Mark{childPath, false});
                        next.emplace_back(childPath, fileId(cst));
                        ++treeMarks;
                    }
                    ::close(child);
                }
                ::closedir(dir);
            }
            level = std::move(next);
        }

        for (const auto& [id, mark] : marks) {
            if (placed.count(id) != 0) continue;
            const int fd = ::open(mark.path.c_str(), O_PATH | O_CLOEXEC | (mark.followsLink ? 0 : O_NOFOLLOW));
            if (fd < 0) continue;  // gone: its mark went with the inode, or it stays on a moved one
            struct stat st {};
            if (::fstat(fd, &st) == 0 && fileId(st) == id)
                ::fanotify_mark(groupFd, FAN_MARK_REMOVE, S_ISDIR(st.st_mode) ? kFolderMask : kFileMask, AT_FDCWD,
                                descriptorLink(fd).c_str());
            ::close(fd);
        }
        marks = std::move(placed);
        return complete;
    }

    int groupFd;
    int wakeFd;
    const pid_t ownPid;
    const std::chrono::milliseconds budget;
    const ProcessTable& table;
    const AuthOpenHandler handler;

    std::mutex pendingLock;
    std::map<uint64_t, Pending> pending;
    uint64_t nextId = 1;  // reader thread only
    std::atomic<bool> stopping{false};
    std::map<FileId, Mark> marks;

    SerialWorker worker;
    std::thread reader;
};

EndpointSecurityBridge::EndpointSecurityBridge(std::chrono::milliseconds answerBudget, const ProcessTable& table)
    : answerBudget_(answerBudget), table_(table) {}

EndpointSecurityBridge::~EndpointSecurityBridge() { EndpointSecurityBridge::stop(); }

EndpointSecurityStatus EndpointSecurityBridge::status() const {
    std::lock_guard guard(statusLock_);
    return status_;
}

void EndpointSecurityBridge::storeStatus(EndpointSecurityStatus status) {
    std::lock_guard guard(statusLock_);
    status_ = std::move(status);
}

EndpointSecurityStatus EndpointSecurityBridge::statusForClientError(int errorNumber, uid_t effectiveUid) {
    switch (errorNumber) {
    case EPERM:
        // Root without CAP_SYS_ADMIN (a container) lacks what no ordinary user has either.
        return effectiveUid != 0 ? EndpointSecurityStatus::rootPrivilegesRequired()
                                 : EndpointSecurityStatus::entitlementNotPresent();
    case EINVAL:
        return EndpointSecurityStatus::error("Invalid argument");
    case EMFILE:
        return EndpointSecurityStatus::error("Too many ES clients");
    default:
        return EndpointSecurityStatus::error("ES code " + std::to_string(errorNumber));
    }
}

EndpointSecurityStatus EndpointSecurityBridge::start(const std::vector<std::string>& markedPaths,
                                                     AuthOpenHandler authOpenHandler) {
    std::lock_guard guard(lock_);
    if (client_) return status();

    const int group = ::fanotify_init(kGroupFlags, kEventFileFlags);
    if (group < 0) {
        auto refused = statusForClientError(errno, ::geteuid());
        storeStatus(refused);
        return refused;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int error = errno;
        ::close(group);
        auto failed = statusForClientError(error, ::geteuid());
        storeStatus(failed);
        return failed;
    }

    std::unique_ptr<Client> client;
    try {
        client = std::make_unique<Client>(group, wake, answerBudget_, table_, std::move(authOpenHandler));
        // Reading before any mark exists: our own opens while marking are answered at once.
        client->startReader();
    } catch (const std::system_error& e) {
        if (!client) {
            ::close(group);
            ::close(wake);
        }
        client.reset();
        auto failed = statusForClientError(e.code().value(), ::geteuid());
        storeStatus(failed);
        return failed;
    }

    if (!client->placeMarks(markedPaths)) {
        client.reset();
        auto failed = EndpointSecurityStatus::error("Subscribe failed");
        storeStatus(failed);
        return failed;
    }
    client_ = std::move(client);
    storeStatus(EndpointSecurityStatus::activeKernelAuth());
    return EndpointSecurityStatus::activeKernelAuth();
}

bool EndpointSecurityBridge::updateMarkedPaths(const std::vector<std::string>& markedPaths) {
    std::lock_guard guard(lock_);
    return client_ && client_->placeMarks(markedPaths);
}

void EndpointSecurityBridge::stop() {
    std::lock_guard guard(lock_);
    client_.reset();
    storeStatus(EndpointSecurityStatus::disabled());
}

}  // namespace qb
