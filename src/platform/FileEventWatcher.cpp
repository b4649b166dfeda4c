/*
 * Turns inotify events into callbacks. A reader thread started by the constructor sleeps in poll
 * on two descriptors: inotify for events, and an eventfd that the destructor writes to end the
 * loop. An event carries only a watch number and an entry name, so add, clear and the reader share
 * a map from watch to path under one lock.
 */
#include "platform/FileEventWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

namespace qb {

struct FileEventWatcher::State {
    int inotifyFd = -1;
    int wakeFd = -1;
    std::function<void()> onChange;
    std::function<void(const std::string&)> onAppeared;
    mutable std::mutex lock;
    std::map<int, std::string> watches;  // the watched path of each watch
    std::thread reader;

    // Returns a copy, so the lock is free again before onAppeared runs and that callback can call
    // add or clear. A watch already cleared gives an empty string, and its entry is not reported.
    std::string pathOf(int wd) const {
        std::lock_guard guard(lock);
        const auto it = watches.find(wd);
        return it == watches.end() ? std::string() : it->second;
    }

    void run() {
        alignas(struct inotify_event) char buffer[16384];
        pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
            if (n <= 0) continue;
            bool relevant = false;
            for (ssize_t offset = 0; offset < n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
                // Removing a watch makes the kernel queue IN_IGNORED, so without this test clear
                // would itself report a change. The flag covers the whole batch: three writes read
                // together give one onChange.
                if (!(event->mask & IN_IGNORED)) relevant = true;
                if (onAppeared && (event->mask & (IN_CREATE | IN_MOVED_TO)) && event->len > 0) {
                    const std::string folder = pathOf(event->wd);
                    if (!folder.empty()) onAppeared(folder + "/" + event->name);
                }
                // len counts the padding after the name: a 16-byte header with len 16 puts the
                // next event 32 bytes on.
                offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
            if (relevant && onChange) onChange();
        }
    }
};

FileEventWatcher::FileEventWatcher(std::function<void()> onChange,
                                   std::function<void(const std::string& path)> onAppeared)
    : state_(std::make_shared<State>()) {
    state_->onChange = std::move(onChange);
    state_->onAppeared = std::move(onAppeared);
    state_->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->inotifyFd >= 0 && state_->wakeFd >= 0) state_->reader = std::thread([state = state_] { state->run(); });
}

FileEventWatcher::~FileEventWatcher() {
    if (state_->reader.joinable()) {
        const uint64_t one = 1;
        (void)!::write(state_->wakeFd, &one, sizeof one);
        // The thread polls both descriptors until it returns, so they are closed only after the
        // join.
        state_->reader.join();
    }
    if (state_->inotifyFd >= 0) ::close(state_->inotifyFd);
    if (state_->wakeFd >= 0) ::close(state_->wakeFd);
}

bool FileEventWatcher::add(const std::string& path) {
    if (state_->inotifyFd < 0) return false;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
    if (S_ISDIR(st.st_mode)) mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    const int wd = ::inotify_add_watch(state_->inotifyFd, path.c_str(), mask);
    if (wd < 0) return false;
    std::lock_guard guard(state_->lock);
    // inotify returns the same number for an inode it already watches, so a second path to it
    // replaces the first and count does not grow.
    state_->watches[wd] = path;
    return true;
}

void FileEventWatcher::clear() {
    std::lock_guard guard(state_->lock);
    for (const auto& [wd, path] : state_->watches) ::inotify_rm_watch(state_->inotifyFd, wd);
    state_->watches.clear();
}

size_t FileEventWatcher::count() const {
    std::lock_guard guard(state_->lock);
    return state_->watches.size();
}

}  // namespace qb
