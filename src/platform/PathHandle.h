#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/Descriptor.h"

namespace qb {

// A descriptor naming one file-system object without opening its content (O_PATH | O_NOFOLLOW):
// a symbolic link is the link itself, a FIFO or device is never opened, and swapping the name for
// a link after the open does not move the handle. Changes go through the handle once the caller
// has checked status().
class PathHandle {
public:
    PathHandle() = default;

    static PathHandle open(const std::string& path);
    // One entry of the folder this handle names; name must be a single path component.
    PathHandle openChild(const std::string& name) const;

    explicit operator bool() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    // fstat taken at the open (of the link itself for a link).
    const struct stat& status() const { return status_; }

    // chmod of the object itself: fchmod refuses an O_PATH descriptor, its /proc link reaches
    // the same inode.
    bool changeMode(mode_t mode) const;
    // Sets and clears inode flags (FS_*_FL) of a regular file or folder, keeping the others.
    // Needs CAP_LINUX_IMMUTABLE for the immutable and append-only flags.
    bool changeInodeFlags(int set, int clear) const;
    // The inode flags of a regular file or folder; nothing for any other type or on failure.
    std::optional<int> inodeFlags() const;
    // Creates an empty regular file as an entry of the folder this handle names, never through a
    // link; 0, EEXIST when anything has that name already, or another errno.
    int createEmptyChild(const std::string& name, mode_t mode) const;
    // Names of a folder's direct entries, listed through this handle ("." and ".." left out).
    std::optional<std::vector<std::string>> entryNames() const;

private:
    explicit PathHandle(int fd);
    // A readable descriptor of the same regular file or folder, for calls O_PATH cannot make.
    Descriptor reopenReadable() const;

    Descriptor fd_;
    struct stat status_ {};
};

// The entries of the folder at path (a link to a folder is followed); nothing when it cannot be
// listed.
std::optional<std::vector<std::string>> folderEntryNames(const std::string& path);

// Whether the object at path itself (a final link not followed) carries the immutable flag.
bool hasImmutableFlag(const std::string& path);

}  // namespace qb
