/*
 * Watches a set of files for reads through one fanotify group and reports who read them, this
 * process or others. Marking a file stores its kernel handle as a key, and draining the queue
 * builds the same key from each event to find the tracked paths again. The table of marked files
 * and its handle index change together under the lock, which the drain takes as well. When the
 * kernel refuses the group, tracking and draining do nothing.
 */
#include "platform/AccessNotificationGroup.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace qb {

namespace {

constexpr uint64_t kReadMask = FAN_OPEN | FAN_ACCESS;
// A file system whose handles need more bytes makes name_to_handle_at fail, and the file then goes
// unmarked.
constexpr size_t kMaxHandleBytes = 128;

// The id and type have fixed sizes, so the parts need no separator: an 8-byte id, a 4-byte type
// and an 8-byte handle give a key of 20 bytes. Both callers must pass the same parts, or events
// would match no path.
std::string handleKey(const void* fsid, size_t fsidSize, int32_t handleType, const unsigned char* bytes,
                      size_t byteCount) {
    std::string key(static_cast<const char*>(fsid), fsidSize);
    key.append(reinterpret_cast<const char*>(&handleType), sizeof handleType);
    key.append(reinterpret_cast<const char*>(bytes), byteCount);
    return key;
}

}  // namespace

AccessNotificationGroup::AccessNotificationGroup() : self_(::getpid()) {
    // Non-blocking matters: takeReads drains until the queue is empty and would otherwise wait
    // there with the lock held.
    fd_ = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) error_ = errno;
}

AccessNotificationGroup::~AccessNotificationGroup() {
    if (fd_ >= 0) ::close(fd_);
}

// Fills `out` only on success. The kernel mark comes last of the steps that can fail, so a failure
// leaves no mark behind.
bool AccessNotificationGroup::mark(const std::string& path, Marked& out) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return false;
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + kMaxHandleBytes];
    auto* handle = reinterpret_cast<file_handle*>(storage);
    handle->handle_bytes = kMaxHandleBytes;
    int mountId = 0;
    if (::name_to_handle_at(AT_FDCWD, path.c_str(), handle, &mountId, AT_SYMLINK_FOLLOW) != 0) return false;
    if (::fanotify_mark(fd_, FAN_MARK_ADD, kReadMask, AT_FDCWD, path.c_str()) != 0) return false;
    out.handleKey = handleKey(&fs.f_fsid, sizeof fs.f_fsid, handle->handle_type, handle->f_handle, handle->handle_bytes);
    out.device = st.st_dev;
    out.inode = st.st_ino;
    return true;
}

void AccessNotificationGroup::rebuildHandleIndexLocked() {
    pathsByHandle_.clear();
    for (const auto& [path, marked] : marked_) pathsByHandle_.emplace(marked.handleKey, path);
}

void AccessNotificationGroup::track(const std::vector<std::string>& paths) {
    if (fd_ < 0) return;
    std::lock_guard guard(lock_);
    std::map<std::string, Marked> next;
    std::set<std::pair<dev_t, ino_t>> kept;
    for (const auto& path : paths) {
        if (next.count(path)) continue;
        Marked marked;
        if (!mark(path, marked)) continue;
        kept.insert({marked.device, marked.inode});
        next.emplace(path, std::move(marked));
    }
    // A mark is the inode's: drop only those no tracked path still names.
    for (const auto& [path, marked] : marked_) {
        // Hard links share one inode and so one mark. If "a" and "b" name the same file and only
        // "a" stays tracked, `kept` holds that inode and the mark survives.
        if (next.count(path) || kept.count({marked.device, marked.inode})) continue;
        // Removal goes by path, so the path must still lead to the marked inode; otherwise the
        // call would aim at the file that replaced it.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && st.st_dev == marked.device && st.st_ino == marked.inode)
            ::fanotify_mark(fd_, FAN_MARK_REMOVE, kReadMask, AT_FDCWD, path.c_str());
    }
    marked_ = std::move(next);
    rebuildHandleIndexLocked();
}

void AccessNotificationGroup::refreshIfReplaced(const std::string& path, const struct stat& linkStatus) {
    if (fd_ < 0) return;
    struct stat target = linkStatus;
    // An lstat describes the link itself, while marks sit on the target, so a link is resolved
    // before the comparison.
    if (S_ISLNK(linkStatus.st_mode) && ::stat(path.c_str(), &target) != 0) return;
    std::lock_guard guard(lock_);
    const auto it = marked_.find(path);
    if (it != marked_.end() && it->second.device == target.st_dev && it->second.inode == target.st_ino) return;
    Marked marked;
    if (!mark(path, marked)) return;
    marked_[path] = std::move(marked);
    rebuildHandleIndexLocked();
}

size_t AccessNotificationGroup::markedCount() const {
    std::lock_guard guard(lock_);
    return marked_.size();
}

AccessNotificationGroup::Reads AccessNotificationGroup::takeReads() {
    Reads reads;
    if (fd_ < 0) return reads;
    std::lock_guard guard(lock_);
    alignas(fanotify_event_metadata) char buffer[16384];
    for (;;) {
        const ssize_t length = ::read(fd_, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR) continue;
        // An empty queue ends the loop here with EAGAIN.
        if (length <= 0) break;
        ssize_t left = length;
        for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, left);
             event = FAN_EVENT_NEXT(event, left)) {
            if (event->vers != FANOTIFY_METADATA_VERSION) continue;
            if (event->fd >= 0) ::close(event->fd);
            // An overflow event belongs to no file, so it sets the flag and skips the handle
            // lookup.
            if (event->mask & FAN_Q_OVERFLOW) {
                reads.overflowed = true;
                continue;
            }
            const char* info = reinterpret_cast<const char*>(event) + event->metadata_len;
            const char* end = reinterpret_cast<const char*>(event) + event->event_len;
            while (info + sizeof(fanotify_event_info_header) <= end) {
                const auto* header = reinterpret_cast<const fanotify_event_info_header*>(info);
                // A length below the header's own size would keep the walk from advancing, and one
                // past the event would read beyond it.
                if (header->len < sizeof *header || info + header->len > end) break;
                if (header->info_type == FAN_EVENT_INFO_TYPE_FID &&
                    header->len >= sizeof(fanotify_event_info_fid) + sizeof(file_handle)) {
                    const auto* fid = reinterpret_cast<const fanotify_event_info_fid*>(info);
                    const auto* handle = reinterpret_cast<const file_handle*>(fid->handle);
                    // Bytes left for the handle: a 32-byte record less 12 for the id part and 8
                    // for the handle header leaves 12.
                    const size_t room = header->len - sizeof(fanotify_event_info_fid) - sizeof(file_handle);
                    if (handle->handle_bytes <= room) {
                        const std::string key = handleKey(&fid->fsid, sizeof fid->fsid, handle->handle_type,
                                                          handle->f_handle, handle->handle_bytes);
                        // Hard-linked paths share a key, so one event stamps each of them.
                        const auto [first, last] = pathsByHandle_.equal_range(key);
                        for (auto it = first; it != last; ++it) {
                            Stamp& stamp = reads.stamps[it->second];
                            if (event->pid == self_) {
                                stamp.byThisProcess = true;
                            } else {
                                stamp.byOthers = true;
                            }
                        }
                    }
                }
                info += header->len;
            }
        }
    }
    return reads;
}

}  // namespace qb
