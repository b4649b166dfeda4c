/*
 * Keeps the kernel gate's marks in step with the given paths and maps an object's device and inode
 * numbers back to the given path it was marked under. `place` copies the index, walks the trees
 * into a new one with `lock_` free, removes unwanted marks and swaps the result in, so lookups go
 * on meanwhile. Between walks, `findByFolder` and `markAppeared` add single objects through their
 * parent folder's entry. `index_` and `roots_` are replaced together under `lock_`, because an
 * entry names its given path by its number in `roots_`.
 */
#include "engine/GateMarks.h"

#include "platform/Descriptor.h"
#include "platform/FileSystem.h"
#include "platform/Logger.h"
#include "platform/PathHandle.h"

namespace qb {

namespace {

FileId fileId(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Opens an object for marking without moving its access time.
Descriptor openForMark(int dirFd, const char* name, bool folder) {
    return openForReading(dirFd, name, folder, LinkPolicy::refuse, true);
}
Descriptor openForMark(const std::string& path, bool folder) {
    return openForReading(path, folder, LinkPolicy::follow, true);
}

// A rename between reading the status and opening can put another object under the name; comparing
// the numbers keeps the mark off it. A descriptor without a readable status counts as different.
bool sameObject(const Descriptor& fd, FileId id) {
    const auto st = descriptorStatus(fd.get());
    return st && fileId(*st) == id;
}

}  // namespace

// What one `place` gathers before publishing it. `treeMarks` leaves out the given paths, so they
// use up none of the bound. `complete` turns false only for a given path that could not be marked,
// not for a failure further down or a reached bound.
struct GateMarks::Walk {
    Index placed;
    size_t treeMarks = 0;
    bool complete = true;
};

// A folder still to be listed, held by path and numbers so that a wide level keeps no descriptors
// open. `followsLink` is set only for given paths.
struct GateMarks::Folder {
    std::string path;
    FileId id;
    uint32_t root;
    std::string vaultPath;
    bool followsLink;
};

// False means only that the bound is reached, which ends the walk. An entry that cannot be opened
// or marked is left out but gives true, so its siblings go on. A file with two hard links is
// placed once, under the name met first.
bool GateMarks::markEntry(Walk& walk, const Index& previous, int dirFd, const char* name, const struct stat& st,
                          const Entry& entry) {
    if (walk.placed.count(fileId(st)) != 0) return true;
    if (walk.treeMarks >= kMaxTreeMarks) return false;
    bool marked = previous.count(fileId(st)) != 0;
    if (!marked) {
        const Descriptor fd = openForMark(dirFd, name, entry.folder);
        marked = sameObject(fd, fileId(st)) && group_.mark(fd.get(), entry.folder) == 0;
    }
    if (marked) {
        walk.placed.emplace(fileId(st), entry);
        ++walk.treeMarks;
    }
    return true;
}

template <typename Visit>
void GateMarks::forEachEntry(const Folder& folder, Visit visit) {
    const Descriptor fd = openForReading(folder.path, true, folder.followsLink ? LinkPolicy::follow : LinkPolicy::refuse);
    if (!sameObject(fd, folder.id)) return;  // replaced since it was marked
    forEachFolderEntry(fd.get(), visit);
}

bool GateMarks::place(const std::vector<std::string>& paths, bool& renumbered) {
    // `placing_` is held for the whole walk, `lock_` only for this copy and the final swap, so a
    // slow disk does not hold up `find`.
    std::lock_guard placing(placing_);
    Index previous;
    std::vector<std::string> previousRoots;
    {
        std::lock_guard guard(lock_);
        previous = index_;
        previousRoots = roots_;
    }
    Walk walk;
    std::vector<Folder> level, folders;

    for (uint32_t root = 0; root < paths.size(); ++root) {
        const std::string& path = paths[root];
        if (path.empty() || path.front() != '/') continue;
        // Follows a final link: a linked folder is marked where it really is.
        const auto status = fileStatus(path, LinkPolicy::follow);
        if (!status) continue;  // missing: nothing to guard
        const struct stat& st = *status;
        const bool folder = S_ISDIR(st.st_mode);
        if ((!folder && !S_ISREG(st.st_mode)) || walk.placed.count(fileId(st)) != 0) continue;
        bool marked = previous.count(fileId(st)) != 0;
        if (!marked) {
            const Descriptor fd = openForMark(path, folder);
            marked = sameObject(fd, fileId(st)) && group_.mark(fd.get(), folder) == 0;
        }
        if (!marked) {
            walk.complete = false;
            continue;
        }
        // Given paths are placed before any tree is walked. With "/a" and "/a/b" given, "/a/b"
        // already has root 1 when the walk of "/a" meets it, so its files come under root 1, not
        // 0.
        walk.placed.emplace(fileId(st), Entry{root, path, folder});
        if (folder) level.push_back({path, fileId(st), root, path, true});
    }

    // Folders first, breadth first over every tree at once, so each given path is covered at
    // its top first; the files of the marked folders after them.
    bool room = true;
    while (!level.empty() && room) {
        std::vector<Folder> next;
        for (const auto& folder : level) {
            folders.push_back(folder);
            if (!room) continue;
            forEachEntry(folder, [&](int dirFd, const char* name, const struct stat& st) {
                if (!S_ISDIR(st.st_mode) || !room) return;
                const std::string vaultPath = folder.vaultPath + "/" + name;
                // Read before `markEntry`, which may place the folder. A folder known already has
                // been queued once, and one that could not be marked is not entered.
                const bool known = walk.placed.count(fileId(st)) != 0;
                room = markEntry(walk, previous, dirFd, name, st, Entry{folder.root, vaultPath, true});
                if (room && !known && walk.placed.count(fileId(st)) != 0)
                    next.push_back({folder.path + "/" + name, fileId(st), folder.root, vaultPath, false});
            });
        }
        level = std::move(next);
    }
    for (const auto& folder : folders) {
        if (!room) break;
        forEachEntry(folder, [&](int dirFd, const char* name, const struct stat& st) {
            if (!S_ISREG(st.st_mode) || !room) return;
            room = markEntry(walk, previous, dirFd, name, st, Entry{folder.root, folder.vaultPath + "/" + name, false});
        });
    }
    if (!room)
        Logger::error("kernel-authorization", "Mark bound of " + std::to_string(kMaxTreeMarks) +
                                                  " reached: deeper folders are not guarded");

    // A mark no longer wanted goes when its object is still where it was marked; one that
    // moved keeps its mark (and its place in the index while its path is still given).
    for (const auto& [id, entry] : previous) {
        if (walk.placed.count(id) != 0) continue;
        const std::string& oldRoot = previousRoots[entry.root];
        // The number of the same given path in the new list. With "/a", "/b" before and only "/b"
        // now, root 1 becomes 0, while an entry under "/a" keeps UINT32_MAX.
        uint32_t newRoot = UINT32_MAX;
        for (uint32_t i = 0; i < paths.size(); ++i)
            if (paths[i] == oldRoot) newRoot = i;
        const Descriptor fd = openForMark(entry.vaultPath, entry.folder);
        if (sameObject(fd, id)) {
            (void)group_.unmark(fd.get(), entry.folder);
        } else if (newRoot != UINT32_MAX && walk.treeMarks < kMaxTreeMarks) {
            walk.placed.emplace(id, Entry{newRoot, entry.vaultPath, entry.folder});
            ++walk.treeMarks;
        }
    }

    std::lock_guard guard(lock_);
    // Compared before `roots_` is overwritten. Entries added during the walk carry numbers of the
    // old list, so they are taken over only when the lists are equal.
    renumbered = paths != roots_;
    roots_ = paths;
    // What was marked from a file event while this walk ran stays marked and indexed.
    for (auto& [id, entry] : index_)
        if (previous.count(id) == 0 && walk.placed.count(id) == 0 && !renumbered) walk.placed.emplace(id, entry);
    index_ = std::move(walk.placed);
    return walk.complete;
}

std::optional<GateMarks::Mark> GateMarks::find(FileId object) const {
    std::lock_guard guard(lock_);
    const auto it = index_.find(object);
    if (it == index_.end()) return std::nullopt;
    return Mark{it->second.root, roots_[it->second.root], it->second.vaultPath, it->second.folder};
}

std::optional<uint32_t> GateMarks::findRoot(FileId object) const {
    std::lock_guard guard(lock_);
    const auto it = index_.find(object);
    if (it == index_.end()) return std::nullopt;
    return it->second.root;
}

std::optional<GateMarks::Mark> GateMarks::addChildLocked(const Entry& parent, const std::string& name, int objectFd,
                                                         FileId object, bool folder) {
    const Entry entry{parent.root, parent.vaultPath + "/" + name, folder};
    // With 2 given paths the index may grow to 16386 entries here. Beyond that, or when marking
    // fails, the object is not indexed, but the caller still gets its place.
    if (index_.size() < roots_.size() + kMaxTreeMarks && group_.mark(objectFd, folder) == 0)
        index_.emplace(object, entry);
    return Mark{entry.root, roots_[entry.root], entry.vaultPath, entry.folder};
}

std::optional<GateMarks::Mark> GateMarks::findByFolder(int objectFd, FileId object, bool folder,
                                                       const std::string& path) {
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos) return std::nullopt;
    // Asked before taking `lock_`, as it may wait for the disk. The parent is matched by its
    // numbers: if the given "/v" links to "/data/v", the path "/data/v/x" yields the vault path
    // "/v/x".
    const auto parent = fileStatus(slash == 0 ? "/" : path.substr(0, slash), LinkPolicy::follow);
    if (!parent) return std::nullopt;
    std::lock_guard guard(lock_);
    if (const auto it = index_.find(object); it != index_.end())
        return Mark{it->second.root, roots_[it->second.root], it->second.vaultPath, it->second.folder};
    const auto it = index_.find(fileId(*parent));
    if (it == index_.end() || !it->second.folder) return std::nullopt;
    return addChildLocked(it->second, path.substr(slash + 1), objectFd, object, folder);
}

bool GateMarks::markAppeared(const std::string& path) {
    const size_t slash = path.rfind('/');
    // Refuses a path directly under "/", unlike `findByFolder`, and one ending in a slash, which
    // leaves no name to add.
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) return false;
    const std::string name = path.substr(slash + 1);
    // Neither is opened for reading: an open of ours in a marked folder would wait for the
    // reader's answer first.
    const auto parent = fileStatus(path.substr(0, slash), LinkPolicy::follow);
    const PathHandle object = PathHandle::open(path);
    if (!parent || !object) return false;
    const struct stat& st = object.status();
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
    std::lock_guard guard(lock_);
    const auto it = index_.find(fileId(*parent));
    if (it == index_.end() || !it->second.folder) return false;
    // Marked again even when indexed: the number may be a deleted file's, whose mark went with it.
    index_.erase(fileId(st));
    (void)addChildLocked(it->second, name, object.fd(), fileId(st), S_ISDIR(st.st_mode));
    // Asks the index, because `addChildLocked` returns a place even when nothing was marked.
    return index_.count(fileId(st)) != 0;
}

size_t GateMarks::count() const {
    std::lock_guard guard(lock_);
    return index_.size();
}

}  // namespace qb
