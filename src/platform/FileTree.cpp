/*
 * Removes, empties and copies folder trees by descending from one open folder descriptor to the
 * next, naming each entry relative to its parent's descriptor. Removal carries on past a failed
 * entry and reports the failure in its result, while copying stops at the first failure with an
 * exception. Both read a folder's complete list of names before they touch its entries, and both
 * finish a folder's contents before the folder itself: removal deletes it last, copying gives it
 * its final mode and times last.
 */
#include "platform/FileTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/Descriptor.h"

namespace qb::FileTree {

namespace {

// Each level of recursion keeps descriptors open, one for removal and two for copying, so this
// bounds them as well as the stack. The top folder is depth 0; depth 256 is still handled, 257 is
// refused.
constexpr int kMaxDepth = 256;
// If a link takes a folder's place after its status was read, O_NOFOLLOW makes the open fail
// instead of leading out of the tree.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in a folder, read through a copy of its descriptor.
std::optional<std::vector<std::string>> entryNames(int dirFd) {
    Descriptor listed(::dup(dirFd));
    if (!listed) return std::nullopt;
    DIR* dir = ::fdopendir(listed.get());
    // On failure `listed` still owns the copy and closes it, so it may be released only after this
    // test.
    if (dir == nullptr) return std::nullopt;
    listed.release();  // closedir closes it now
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name(entry->d_name);
        if (name != "." && name != "..") names.push_back(name);
    }
    // closedir may change errno, and copyFolder reports the errno this function leaves behind.
    const int error = errno;
    ::closedir(dir);
    if (error != 0) {
        errno = error;
        return std::nullopt;
    }
    return names;
}

// Opens a child folder for removal; one its owner may not read or write is opened up first.
Descriptor openFolderForRemoval(int parentFd, const char* name) {
    Descriptor folder(::openat(parentFd, name, kFolderFlags));
    if (!folder && errno == EACCES) {
        // O_PATH needs no permission on the folder itself, so it works where the normal open was
        // denied. It can also name a link, hence the S_ISDIR test.
        const Descriptor handle(::openat(parentFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!handle || ::fstat(handle.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return Descriptor();
        // fchmod refuses an O_PATH descriptor; the /proc entry leads chmod to the very object
        // held, whatever the name means by now. Mode 0050 becomes 0750.
        const std::string viaProc = "/proc/self/fd/" + std::to_string(handle.get());
        if (::chmod(viaProc.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return Descriptor();
        folder.reset(::openat(parentFd, name, kFolderFlags));
    }
    if (folder) {
        // A folder of mode 0500 opens without trouble, but nothing in it could be unlinked; it
        // becomes 0700 here. A failed change is not reported here, as the unlinks that follow then
        // fail.
        struct stat st {};
        if (::fstat(folder.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
            ::fchmod(folder.get(), (st.st_mode & 07777) | S_IRWXU);
    }
    return folder;
}

// Returns true only when each listed entry is gone. An entry that someone else removed meanwhile
// (ENOENT) counts as gone.
bool removeEntries(int dirFd, int depth) {
    if (depth > kMaxDepth) return false;
    const auto names = entryNames(dirFd);
    if (!names) return false;
    bool allGone = true;
    for (const auto& name : *names) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) allGone = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const Descriptor sub = openFolderForRemoval(dirFd, name.c_str());
            if (!sub || !removeEntries(sub.get(), depth + 1)) {
                allGone = false;
                continue;
            }
            if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) allGone = false;
        } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            allGone = false;
        }
    }
    return allGone;
}

// The default argument is evaluated at each call, so fail(path) must directly follow the failed
// system call, before anything else can change errno.
[[noreturn]] void fail(const std::string& path, int error = errno) {
    throw std::system_error(error, std::generic_category(), path);
}

void copyFile(int fromDir, int toDir, const std::string& name, const struct stat& st, const std::string& fromPath,
              const std::string& toPath) {
    const Descriptor in(::openat(fromDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) fail(fromPath);
    struct stat opened {};
    if (::fstat(in.get(), &opened) != 0) fail(fromPath);
    // The name may have been given to another object since the caller read its status; device and
    // inode must both match, so only the file that was examined is copied.
    if (!S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) fail(fromPath, ENOTSUP);
    // Mode 0600 keeps the unfinished copy private until its contents are complete.
    const Descriptor out(::openat(toDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) fail(toPath);
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(fromPath);
        }
        if (n == 0) break;
        // A write may take less than asked: if 40000 of 65536 bytes go out, the next round writes
        // 25536 from offset 40000.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                fail(toPath);
            }
            done += w;
        }
    }
    // Mode and times come after the last write, because writing can clear the set-user-ID bit and
    // moves the modification time. fchmod also ignores the umask.
    if (::fchmod(out.get(), opened.st_mode & 07777) != 0) fail(toPath);
    const struct timespec times[2] = {opened.st_atim, opened.st_mtim};
    ::futimens(out.get(), times);
}

void copyFolder(int fromDir, int toDir, const std::string& fromPath, const std::string& toPath, int depth) {
    if (depth > kMaxDepth) fail(fromPath, ELOOP);
    const auto names = entryNames(fromDir);
    if (!names) fail(fromPath);
    for (const auto& name : *names) {
        const std::string from = fromPath + "/" + name;
        const std::string to = toPath + "/" + name;
        struct stat st {};
        if (::fstatat(fromDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(from);
        if (S_ISDIR(st.st_mode)) {
            // The copy starts as 0700 so that entries can be created in it even when the source
            // folder is read-only.
            if (::mkdirat(toDir, name.c_str(), 0700) != 0) fail(to);
            const Descriptor subFrom(::openat(fromDir, name.c_str(), kFolderFlags));
            if (!subFrom) fail(from);
            const Descriptor subTo(::openat(toDir, name.c_str(), kFolderFlags));
            if (!subTo) fail(to);
            copyFolder(subFrom.get(), subTo.get(), from, to, depth + 1);
            // Applied earlier, a mode such as 0500 would block the copying of the children, and
            // creating them would move the modification time again.
            if (::fchmod(subTo.get(), st.st_mode & 07777) != 0) fail(to);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::futimens(subTo.get(), times);
        } else if (S_ISREG(st.st_mode)) {
            copyFile(fromDir, toDir, name, st, from, to);
        } else if (S_ISLNK(st.st_mode)) {
            std::string target(static_cast<size_t>(PATH_MAX), '\0');
            const ssize_t n = ::readlinkat(fromDir, name.c_str(), target.data(), target.size());
            if (n < 0) fail(from);
            // readlinkat neither ends the text with a null nor reports a cut, so a full buffer
            // counts as too long.
            if (static_cast<size_t>(n) >= target.size()) fail(from, ENAMETOOLONG);
            target.resize(static_cast<size_t>(n));
            if (::symlinkat(target.c_str(), toDir, name.c_str()) != 0) fail(to);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::utimensat(toDir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        } else {
            fail(from, ENOTSUP);
        }
    }
}

}  // namespace

bool remove(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    const Descriptor folder = openFolderForRemoval(AT_FDCWD, path.c_str());
    if (!folder) return false;
    const bool emptied = removeEntries(folder.get(), 0);
    // rmdir is tried only after everything below is gone; a failure leaves the folder with
    // whatever remained.
    return emptied && (::rmdir(path.c_str()) == 0 || errno == ENOENT);
}

bool removeContents(const std::string& path) {
    // Unlike remove, this does not open up the top folder: if its owner may not read it, the
    // result is false. Folders below it are opened up.
    const Descriptor folder(::open(path.c_str(), kFolderFlags));
    if (!folder) return false;
    return removeEntries(folder.get(), 0);
}

void copy(const std::string& from, const std::string& to) {
    const Descriptor source(::open(from.c_str(), kFolderFlags));
    if (!source) fail(from);
    struct stat st {};
    // Read before the walk, since listing the source may move its access time.
    if (::fstat(source.get(), &st) != 0) fail(from);
    if (::mkdir(to.c_str(), 0700) != 0) fail(to);
    const Descriptor destination(::open(to.c_str(), kFolderFlags));
    if (!destination) fail(to);
    // An exception from here leaves the partial copy at `to`, and a second attempt then fails at
    // mkdir until that is removed.
    copyFolder(source.get(), destination.get(), from, to, 0);
    if (::fchmod(destination.get(), st.st_mode & 07777) != 0) fail(to);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(destination.get(), times);
}

}  // namespace qb::FileTree
