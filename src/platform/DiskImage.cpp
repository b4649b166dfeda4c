/*
 * Unpacks a tar image into a folder and empties that folder again. The attach step opens image and
 * folder, then hands each archive header to one Extraction object, which checks the path, creates
 * the entry and copies its data. Every path is walked from the root folder's descriptor, one
 * component at a time, so links planted by earlier entries are not followed. Folder permissions
 * are collected on the way and applied by finish once the last entry is in place. A refused entry
 * or failed system call throws a Refusal, whose text attach returns.
 */
#include "platform/DiskImage.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "platform/Descriptor.h"
#include "platform/FileTree.h"

namespace qb::DiskImage {

namespace {

constexpr size_t kMaxPathBytes = 4096;
constexpr size_t kMaxDepth = 64;
// O_NOFOLLOW together with O_DIRECTORY makes the open fail when the last component is a link, even
// one that leads to a folder.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Thrown from any depth of the extraction and caught in attach, which turns it into the returned
// reason.
struct Refusal {
    std::string text;
};

using Components = std::vector<std::string>;

// Joins the first count components, so a, b, c with count 2 gives "a/b". The full join is also the
// key used in files_, which makes differently spelled paths comparable.
std::string joined(const Components& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += (i == 0 ? "" : "/") + parts[i];
    return out;
}

// The entry's path as components below the mount point: "." and empty parts dropped, an
// absolute path or a ".." refused.
Components componentsOf(const std::string& name) {
    if (name.size() > kMaxPathBytes) throw Refusal{"Archive entry path is too long."};
    if (!name.empty() && name.front() == '/') throw Refusal{"Archive entry '" + name + "' has an absolute path."};
    Components parts;
    size_t start = 0;
    // The bound includes name.size() so that the part after the last slash is handled too, even
    // when empty. "./a//b/" yields the parts ".", "a", "", "b" and "", of which a and b are kept.
    while (start <= name.size()) {
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, end - start);
        if (part == "..") throw Refusal{"Archive entry '" + name + "' leaves the image through \"..\"."};
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    if (parts.size() > kMaxDepth) throw Refusal{"Archive entry '" + name + "' is nested too deep."};
    return parts;
}

// State of one extraction: the running totals held against the limits, the files a hard link may
// point to, and the folder modes still to be applied. Call entry for each header in archive order,
// then finish once.
class Extraction {
public:
    Extraction(int rootFd, std::string mountPoint) : rootFd_(rootFd), mountPoint_(std::move(mountPoint)) {}

    void entry(archive* a, archive_entry* e) {
        if (++entries_ > kMaxEntries) throw Refusal{"The image has more than " + std::to_string(kMaxEntries) + " entries."};
        const char* rawName = archive_entry_pathname(e);
        if (rawName == nullptr) throw Refusal{"Archive entry without a path."};
        const std::string name(rawName);
        const Components parts = componentsOf(name);
        const mode_t perm = archive_entry_perm(e);
        if ((perm & (S_ISUID | S_ISGID)) != 0) throw Refusal{"Archive entry '" + name + "' has the setuid or setgid bit."};
        // A hard link is recognised by its link name, whatever file type the entry carries, so it
        // is handled before the switch on the type.
        const char* hardlink = archive_entry_hardlink(e);
        const mode_t type = archive_entry_filetype(e);
        if (parts.empty()) {
            if (type == AE_IFDIR && hardlink == nullptr) return;  // the image's own top folder
            throw Refusal{"Archive entry '" + name + "' has no name inside the image."};
        }
        // Parents that the archive has not listed yet are created here, since a tar may name a
        // file before its folder or leave the folder out.
        const Descriptor parent = openParent(parts, true);
        const std::string& leaf = parts.back();
        const std::string where = mountPoint_ + "/" + joined(parts, parts.size());

        if (hardlink != nullptr) {
            const Components target = componentsOf(hardlink);
            // Both sides are compared in cleaned form, so a link to "./a/b" finds the file stored
            // as "a/b". Symbolic links and folders are not in files_ and therefore cannot be
            // targets.
            if (target.empty() || files_.count(joined(target, target.size())) == 0)
                throw Refusal{"Archive entry '" + name + "' is a hard link to '" + std::string(hardlink) +
                              "', which is no file of the image."};
            const Descriptor targetParent = openParent(target, false);
            if (::linkat(targetParent.get(), target.back().c_str(), parent.get(), leaf.c_str(), 0) != 0) systemFail(where);
            // The new name counts as a file too, so a later hard link may point to it.
            files_.insert(joined(parts, parts.size()));
            return;
        }
        switch (type) {
            case AE_IFDIR: {
                // The folder may already exist because an earlier entry needed it as a parent or
                // named it before. That is accepted if it is a real folder, not a link to one.
                // Mode 0700 lets later entries be written into it whatever its final mode.
                if (::mkdirat(parent.get(), leaf.c_str(), 0700) != 0) {
                    struct stat st {};
                    if (errno != EEXIST || ::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                        !S_ISDIR(st.st_mode))
                        systemFail(where);
                }
                folderModes_.emplace_back(parts, perm);
                return;
            }
            case AE_IFREG:
                writeFile(a, parent.get(), leaf, where, perm);
                files_.insert(joined(parts, parts.size()));
                return;
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(e);
                if (target == nullptr || target[0] == '\0') throw Refusal{"Archive entry '" + name + "' is an empty link."};
                // The target text is stored as given. Later entries cannot be written through the
                // link, because openParent refuses it as a folder and writeFile refuses an
                // existing name.
                if (::symlinkat(target, parent.get(), leaf.c_str()) != 0) systemFail(where);
                return;
            }
            default:
                throw Refusal{"Archive entry '" + name + "' is a device, FIFO or socket."};
        }
    }

    // Folder modes last, deepest first, so that a read-only folder is filled before it closes.
    void finish() {
        // If "a" has mode 0600 and "a/b" has 0755, "a/b" must come first: without search
        // permission on "a", an unprivileged process could no longer reach it. Folders of equal
        // depth keep archive order, so the last mode wins for a folder listed twice.
        std::stable_sort(folderModes_.begin(), folderModes_.end(),
                         [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        for (const auto& [parts, perm] : folderModes_) {
            const Descriptor parent = openParent(parts, false);
            const Descriptor folder(::openat(parent.get(), parts.back().c_str(), kFolderFlags));
            // The mode is set through the opened folder, not by name, so a link in its place would
            // make the open fail instead of passing the mode on to its target.
            if (!folder || ::fchmod(folder.get(), perm) != 0) systemFail(mountPoint_ + "/" + joined(parts, parts.size()));
        }
    }

private:
    // Takes its reason from errno, so call it straight after the failing call, before another one
    // can overwrite the value.
    [[noreturn]] static void systemFail(const std::string& path) {
        throw Refusal{path + ": " + std::strerror(errno)};
    }

    // The folder holding the last component, reached without following any link; missing
    // folders on the way are made (0700) when create is set.
    Descriptor openParent(const Components& parts, bool create) const {
        // A duplicate gives the caller a descriptor of its own and leaves rootFd_ usable for the
        // next entry. With a single component the loop does not run and this is the result; for
        // a/b/c the result is folder b.
        Descriptor current(::dup(rootFd_));
        if (!current) systemFail(mountPoint_);
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            int next = ::openat(current.get(), parts[i].c_str(), kFolderFlags);
            if (next < 0 && errno == ENOENT && create) {
                // EEXIST is accepted because the folder may have appeared since the failed open;
                // the second open still checks that it is a folder and no link.
                if (::mkdirat(current.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST)
                    systemFail(mountPoint_ + "/" + joined(parts, i + 1));
                next = ::openat(current.get(), parts[i].c_str(), kFolderFlags);
            }
            if (next < 0) {
                if (errno == ELOOP || errno == ENOTDIR)
                    throw Refusal{"Archive entry '" + joined(parts, parts.size()) + "' lies below '" +
                                  joined(parts, i + 1) + "', which is no folder."};
                systemFail(mountPoint_ + "/" + joined(parts, i + 1));
            }
            current = Descriptor(next);
        }
        return current;
    }

    void writeFile(archive* a, int parentFd, const std::string& leaf, const std::string& where, mode_t perm) {
        // O_EXCL fails on any existing name, links included, so a path listed twice ends the
        // extraction instead of overwriting the first file. The file stays at 0600 until its
        // content is complete.
        const Descriptor out(::openat(parentFd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) systemFail(where);
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            const int status = archive_read_data_block(a, &block, &size, &offset);
            if (status == ARCHIVE_EOF) break;
            // Statuses below ARCHIVE_WARN are real failures; a mere warning still delivers its
            // block.
            if (status < ARCHIVE_WARN) throw Refusal{archiveText(a)};
            // The total runs over all entries and is checked before the block is written, so the
            // limit also holds for many small files.
            bytes_ += size;
            if (bytes_ > kMaxExtractedBytes)
                throw Refusal{"The image expands to more than " + std::to_string(kMaxExtractedBytes) + " bytes."};
            const auto* data = static_cast<const char*>(block);
            for (size_t done = 0; done < size;) {
                // Each block goes to the offset libarchive reports, so gaps in a sparse file are
                // skipped. The loop repeats after a short write: if 4096 of 10240 bytes were
                // taken, the next call writes the remaining 6144.
                const ssize_t n = ::pwrite(out.get(), data + done, size - done, static_cast<off_t>(offset) + done);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    systemFail(where);
                }
                done += static_cast<size_t>(n);
            }
        }
        // Unlike the mode given at creation, this one is not reduced by the process's umask.
        if (::fchmod(out.get(), perm) != 0) systemFail(where);
    }

public:
    static std::string archiveText(archive* a) {
        const char* text = archive_error_string(a);
        return text != nullptr ? text : "Unreadable archive.";
    }

private:
    int rootFd_;
    std::string mountPoint_;
    uint64_t entries_ = 0;
    uint64_t bytes_ = 0;
    std::set<std::string> files_;
    std::vector<std::pair<Components, mode_t>> folderModes_;
};

}  // namespace

std::optional<std::string> attach(const std::string& imagePath, const std::string& mountPoint) {
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO. The type is then checked on
    // the open descriptor, so it concerns the very file that will be read.
    const Descriptor image(::open(imagePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!image || ::fstat(image.get(), &st) != 0) return imagePath + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return imagePath + ": not a regular file";
    const Descriptor root(::open(mountPoint.c_str(), kFolderFlags));
    if (!root) return mountPoint + ": " + std::strerror(errno);

    // Declared after the image descriptor and so destroyed before it, which means the reader is
    // released while its input is still open.
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader) return "libarchive could not start.";
    archive* a = reader.get();
    archive_read_support_format_tar(a);
    archive_read_support_filter_gzip(a);
    if (archive_read_open_fd(a, image.get(), 1 << 16) != ARCHIVE_OK) return Extraction::archiveText(a);

    Extraction extraction(root.get(), mountPoint);
    try {
        for (;;) {
            archive_entry* entry = nullptr;
            const int status = archive_read_next_header(a, &entry);
            if (status == ARCHIVE_EOF) break;
            if (status < ARCHIVE_WARN) return Extraction::archiveText(a);
            extraction.entry(a, entry);
        }
        extraction.finish();
    } catch (const Refusal& refusal) {
        // Entries extracted before the refusal stay in the folder; it takes a call to detach to
        // remove them.
        return refusal.text;
    }
    return std::nullopt;
}

void detach(const std::string& mountPoint) { FileTree::removeContents(mountPoint); }

}  // namespace qb::DiskImage
