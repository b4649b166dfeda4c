#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/OpenPermissionGroup.h"

namespace qb {

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// The kernel gate's inode marks: on the given paths, every folder below them and every file in
// those folders (up to kMaxTreeMarks beyond the given paths; folders first, then files), each
// remembered with the given path it came under and its place below that path when it was marked.
class GateMarks {
public:
    static constexpr size_t kMaxTreeMarks = 16384;

    struct Mark {
        uint32_t root = 0;       // the index of the given path it came under
        std::string rootPath;    // that path
        std::string vaultPath;   // the object in that path's form
        bool folder = false;
    };

    explicit GateMarks(OpenPermissionGroup& group) : group_(group) {}

    // Marks the paths and their trees, then removes the marks no longer wanted; one place at a
    // time. False when an existing given path could not be marked. `renumbered`: the list of
    // given paths is another than before.
    bool place(const std::vector<std::string>& paths, bool& renumbered);
    std::optional<Mark> find(FileId object) const;
    // The index of the given path the object was marked under, without copying its mark.
    std::optional<uint32_t> findRoot(FileId object) const;
    // The mark of a file or folder made since the marks were placed, by the marked folder it is
    // in (`path` is where it is now); marked itself through `objectFd` while the bound allows.
    std::optional<Mark> findByFolder(int objectFd, FileId object, bool folder, const std::string& path);
    // A file or folder that has just appeared at `path` (created, or moved in): marked at once
    // when its folder is marked. True when it is marked now.
    bool markAppeared(const std::string& path);
    size_t count() const;

private:
    struct Entry {
        uint32_t root = 0;
        std::string vaultPath;
        bool folder = false;
    };
    struct FileIdHash {
        size_t operator()(const FileId& id) const noexcept {
            return std::hash<uint64_t>()(static_cast<uint64_t>(id.ino) * 1000003u ^ static_cast<uint64_t>(id.dev));
        }
    };
    using Index = std::unordered_map<FileId, Entry, FileIdHash>;
    struct Walk;
    struct Folder;

    bool markEntry(Walk& walk, const Index& previous, int dirFd, const char* name, const struct stat& st,
                   const Entry& entry);
    template <typename Visit>
    static void forEachEntry(const Folder& folder, Visit visit);
    // Indexes a new object by the marked folder it is in and marks it; under `lock_`.
    std::optional<Mark> addChildLocked(const Entry& parent, const std::string& name, int objectFd, FileId object,
                                       bool folder);

    OpenPermissionGroup& group_;
    std::mutex placing_;   // one place at a time; taken before `lock_`
    mutable std::mutex lock_;  // the two below
    Index index_;
    std::vector<std::string> roots_;
};

}  // namespace qb
