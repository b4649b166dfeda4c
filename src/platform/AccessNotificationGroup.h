#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qb {

// Read stamps for a few files, from an fanotify notification group (FAN_CLASS_NOTIF |
// FAN_REPORT_FID, FAN_OPEN | FAN_ACCESS marks on each file's inode); since Linux 5.13 such a
// group needs no privilege. It sees repeat reads that relatime keeps out of the access time.
// Events carry no descriptor (the file is told by its handle) and name no reader: an
// unprivileged group gets its own pid for its own process's reads and 0 for everyone else's.
class AccessNotificationGroup {
public:
    struct Stamp {
        bool byThisProcess = false;
        bool byOthers = false;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    struct Reads {
        std::map<std::string, Stamp> stamps;  // by tracked path
        bool overflowed = false;              // the kernel dropped events: any file may have been read
    };

    AccessNotificationGroup();
    ~AccessNotificationGroup();
    AccessNotificationGroup(const AccessNotificationGroup&) = delete;
    AccessNotificationGroup& operator=(const AccessNotificationGroup&) = delete;

    // False when the kernel refused the group; error() then holds its errno.
    bool isActive() const { return fd_ >= 0; }
    int error() const { return error_; }

    // Marks exactly these files (links followed). A file that cannot be marked (missing, or on
    // a file system without file handles) gets no stamps.
    void track(const std::vector<std::string>& paths);
    // Marks a tracked path again when it names another file than the one marked (replaced by
    // a rename). `linkStatus` is the path's lstat.
    void refreshIfReplaced(const std::string& path, const struct stat& linkStatus);
    // The reads since the last call.
    Reads takeReads();
    size_t markedCount() const;

private:
    struct Marked {
        std::string handleKey;  // file system id, handle type and handle bytes
        dev_t device = 0;
        ino_t inode = 0;
    };
    bool mark(const std::string& path, Marked& out) const;
    void rebuildHandleIndexLocked();

    int fd_ = -1;
    int error_ = 0;
    const pid_t self_;
    mutable std::mutex lock_;
    std::map<std::string, Marked> marked_;
    std::multimap<std::string, std::string> pathsByHandle_;
};

}  // namespace qb
