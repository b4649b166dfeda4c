/*
 * Replaces files so that a reader sees either the old content or the new, never a half-written
 * mix. The bytes go to a hidden temporary file beside the target, which is renamed over it once
 * synced. A crash in between can leave that temporary behind, and the clean-up finds it by the
 * same naming pattern.
 */
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/Descriptor.h"
#include "platform/FileSystem.h"

namespace qb {

namespace {

bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder and the file name of a path ("." for a bare name).
std::pair<std::string, std::string> splitPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// "." + name + "." and the six characters mkostemp puts in place of "XXXXXX".
constexpr size_t kTemplateSuffix = 6;
std::string temporaryPrefix(const std::string& name) { return "." + name + "."; }


}  // namespace

bool AtomicFile::createDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) return false;
    if (isDirectory(path)) return true;
    // Creates one level per slash: "/a/b" tries "/a", then "/a/b". Levels that exist already are
    // passed over.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        if (!prefix.empty() && prefix.back() != '/' && mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        if (end == std::string::npos) break;
    }
    if (isDirectory(path)) return true;
    // EEXIST also comes back for a plain file, so the final check reports that case as ENOTDIR.
    errno = ENOTDIR;
    return false;
}

bool AtomicFile::write(const std::string& path, std::string_view bytes, mode_t mode) {
    const auto [folder, name] = splitPath(path);
    if (name.empty()) {
        errno = EINVAL;
        return false;
    }

    // Same folder, hence same file system, which rename requires: "/a/b.json" goes through
    // "/a/.b.json.XXXXXX".
    std::string templ = folder + "/" + temporaryPrefix(name) + std::string(kTemplateSuffix, 'X');
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    const int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const std::string temporary(buffer.data());

    // Synced before the rename, or a crash could leave the new name on missing data.
    bool ok = fchmod(fd, mode) == 0 && writeAll(fd, bytes) == 0 && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        // unlink may overwrite errno, and the caller needs the first error.
        const int error = errno;
        unlink(temporary.c_str());
        errno = error;
        return false;
    }
    // The rename itself survives a crash only once the folder is synced.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

// A write still in progress has a matching temporary, so call this only while none is running for
// the path.
size_t AtomicFile::removeLeftovers(const std::string& path) {
    const auto [folder, name] = splitPath(path);
    if (name.empty()) return 0;
    const Descriptor dir = openForReading(folder, true, LinkPolicy::follow);
    if (!dir) return 0;
    // For "b.json" the prefix ".b.json." has 8 characters, so a match is exactly 14 long.
    const std::string prefix = temporaryPrefix(name);
    const uid_t self = geteuid();
    std::vector<std::string> leftovers;
    forEachFolderEntry(dir.get(), [&](int, const char* entry, const struct stat& st) {
        const std::string_view text = entry;
        if (text.size() == prefix.size() + kTemplateSuffix && text.starts_with(prefix) && S_ISREG(st.st_mode) &&
            st.st_uid == self)
            leftovers.emplace_back(text);
    });
    // Names were collected first, so the folder does not change while it is being read.
    size_t removed = 0;
    for (const auto& leftover : leftovers)
        if (unlinkat(dir.get(), leftover.c_str(), 0) == 0) ++removed;
    return removed;
}

}  // namespace qb
