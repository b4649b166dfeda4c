/*
 * Tells whether a file still has the content its Debian package recorded, by comparing its MD5
 * with the .md5sums lists in the package database. All lists are read into one compact in-memory
 * Index, which is rebuilt when the stamp of their folder changes. A lookup resolves the path,
 * finds its records and hashes the open file, with digests cached by path and stamp. Callers can
 * ask about a path, about an already open executable, or about an installation, which also checks
 * the other files of the same package. Separate locks guard the index and the digest cache, so
 * hashing does not hold up index lookups.
 */
#include "platform/DpkgProvenance.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>

#include "platform/Digest.h"
#include "platform/FileHandle.h"

namespace qb {

namespace {

constexpr std::size_t kMaxListBytes = 64u << 20;
// On reaching this size the digest cache is emptied as a whole; the cost is hashing those files
// again.
constexpr std::size_t kMaxDigestCache = 4096;
constexpr std::string_view kListSuffix = ".md5sums";

std::optional<std::string> realPath(const std::string& path) {
    char buffer[PATH_MAX];
    // Fails when any component is missing or cannot be searched, so callers get nothing for a path
    // that does not exist.
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::array<uint8_t, 16>> parseMd5(std::string_view hex) {
    // Exactly 32 digits are accepted, in either case, and one bad character rejects the whole
    // text. The pair "0f" becomes 0 << 4 | 15, which is 15.
    if (hex.size() != 32) return std::nullopt;
    std::array<uint8_t, 16> out{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hexValue(hex[2 * i]);
        const int lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

// The folder resolved, the last component kept: the running file, not what the name now holds.
std::string resolveFolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    // A bare name or a file directly below the root has no folder to resolve. Where /bin is a link
    // to /usr/bin, "/bin/sh" becomes "/usr/bin/sh", even if sh is itself a link.
    if (slash == std::string::npos || slash == 0) return path;
    const auto folder = realPath(path.substr(0, slash));
    return folder ? *folder + path.substr(slash) : path;
}

}  // namespace

// The folder id is mixed in because many packages ship files of the same name, which would
// otherwise all start probing at one slot.
std::size_t DpkgProvenance::Index::slotHash(uint32_t folder, std::string_view name) {
    return std::hash<std::string_view>{}(name) ^ (static_cast<std::size_t>(folder) * 0x9e3779b97f4a7c15ULL);
}

// Folder names lie end to end in one string, and folderEnds holds where each one stops. With "/"
// and "/usr/bin" the ends are 1 and 9, so id 1 covers positions 1 to 8. The view is valid until
// another folder is added.
std::string_view DpkgProvenance::Index::folder(uint32_t id) const {
    const uint32_t start = id == 0 ? 0 : folderEnds[id - 1];
    return std::string_view(folderNames).substr(start, folderEnds[id] - start);
}

std::optional<uint32_t> DpkgProvenance::Index::findFolder(std::string_view resolved) const {
    if (folderSlots.empty()) return std::nullopt;
    const std::size_t mask = folderSlots.size() - 1;
    // A slot holds the folder id plus one, and 0 marks it as empty. The table size is a power of
    // two, so the mask wraps the probe around, and the empty slots guarantee that the search ends.
    for (std::size_t i = TextHash{}(resolved) & mask; folderSlots[i] != 0; i = (i + 1) & mask) {
        if (folder(folderSlots[i] - 1) == resolved) return folderSlots[i] - 1;
    }
    return std::nullopt;
}

// Returns the id of a known folder or appends a new one. Ids are positions in folderEnds and do
// not change when the table grows.
uint32_t DpkgProvenance::Index::folderId(std::string_view resolved) {
    if (const auto known = findFolder(resolved)) return *known;
    const auto id = static_cast<uint32_t>(folderEnds.size());
    folderNames.append(resolved);
    folderEnds.push_back(static_cast<uint32_t>(folderNames.size()));
    // Kept at most half full; grown by rebuilding, as folders come in during the build only.
    const bool grow = folderSlots.size() < 2 * folderEnds.size();
    // The 33rd folder finds 64 slots where 66 are wanted, so the table is made anew with 256, the
    // next power of two from 132.
    if (grow) folderSlots.assign(std::bit_ceil(std::max<std::size_t>(64, 4 * folderEnds.size())), 0);
    const std::size_t mask = folderSlots.size() - 1;
    // After growing, every folder is placed again because its slot depends on the table size;
    // otherwise just the new one is.
    for (uint32_t f = grow ? 0 : id; f <= id; ++f) {
        std::size_t i = TextHash{}(folder(f)) & mask;
        while (folderSlots[i] != 0) i = (i + 1) & mask;
        folderSlots[i] = f + 1;
    }
    return id;
}

void DpkgProvenance::Index::buildSlots() {
    // At least two slots per record, rounded up to a power of two: 100 records get 256 slots. This
    // keeps probe runs short and leaves the empty slots that end a search.
    slots.assign(std::bit_ceil(std::max<std::size_t>(16, records.size() * 2)), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t r = 0; r < records.size(); ++r) {
        const Record& record = records[r];
        std::size_t i = slotHash(record.folder, std::string_view(names).substr(record.nameOffset, record.nameLength)) & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        // A path listed by two packages gets two slots on the same probe run, the earlier record
        // first, so find returns both in the order they were read.
        slots[i] = static_cast<uint32_t>(r + 1);
    }
}

// Expects a path whose folder is already resolved, as the index stores folders that way. The
// pointers returned lead into records, so the caller must hold on to the index while using them.
std::vector<const DpkgProvenance::Record*> DpkgProvenance::Index::find(std::string_view resolvedPath) const {
    std::vector<const Record*> out;
    const auto slash = resolvedPath.rfind('/');
    if (slash == std::string_view::npos || slots.empty()) return out;
    // For "/vmlinuz" the text before the slash is empty, while the index knows the root folder as
    // "/".
    const std::string_view folder = slash == 0 ? std::string_view("/") : resolvedPath.substr(0, slash);
    const std::string_view name = resolvedPath.substr(slash + 1);
    const auto id = findFolder(folder);
    if (!id) return out;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = slotHash(*id, name) & mask; slots[i] != 0; i = (i + 1) & mask) {
        const Record& r = records[slots[i] - 1];
        // The hash just picks the starting slot, so folder and name are compared in full. The
        // search goes on after a match, since more than one package may list the path.
        if (r.folder == *id && std::string_view(names).substr(r.nameOffset, r.nameLength) == name) {
            out.push_back(&r);
        }
    }
    return out;
}

DpkgProvenance::DpkgProvenance() : DpkgProvenance(Options{}) {}

DpkgProvenance::DpkgProvenance(Options options) : options_(std::move(options)) {}

std::shared_ptr<DpkgProvenance> DpkgProvenance::shared() {
    static const std::shared_ptr<DpkgProvenance> instance = std::make_shared<DpkgProvenance>();
    return instance;
}

// Returns a shared snapshot: a caller keeps using the index it got even if a newer one replaces it
// meanwhile. The build runs under the lock, so lookups arriving during it wait for that one build
// instead of starting their own.
std::shared_ptr<const DpkgProvenance::Index> DpkgProvenance::currentIndex() {
    std::shared_ptr<const Index> built;
    {
        std::lock_guard lock(indexMutex_);
        const auto now = std::chrono::steady_clock::now();
        // Within the interval the index is returned without touching the disk, so a package change
        // may go unnoticed for that long.
        if (index_ && now - lastCheck_ < options_.recheckInterval) return index_;
        lastCheck_ = now;
        // Taken before the lists are read. A change during the build then cannot end up behind a
        // stamp newer than the content that was indexed.
        const auto stamp = InodeStamp::ofFile(options_.infoDirectory);
        if (index_ && index_->directoryStamp == stamp) return index_;
        index_ = buildIndex(stamp);
        built = index_;
    }
    // The build reads every list whole and grows its tables by doubling, which leaves megabytes
    // freed in this thread's malloc arena (and the old index, now gone); glibc keeps such pages
    // resident until asked to give them back. Asked after the lock, so no lookup waits for it.
    ::malloc_trim(0);
    return built;
}

std::shared_ptr<const DpkgProvenance::Index> DpkgProvenance::buildIndex(
    const std::optional<InodeStamp>& directoryStamp) const {
    auto index = std::make_shared<Index>();
    index->directoryStamp = directoryStamp;

    // Recorded folder -> resolved folder id; one lstat per distinct recorded folder.
    std::unordered_map<std::string, uint32_t, TextHash, TextEqual> recordedFolders;
    // The first folder added, so the root has id 0.
    const uint32_t rootId = index->folderId("/");
    // Resolves the parent first, then looks at the last component alone. With /lib a link to
    // /usr/lib, "lib/udev" first turns "lib" into "/usr/lib" and then gives "/usr/lib/udev". The
    // function receives itself as self because a lambda cannot call itself by name.
    auto resolveFolder = [&](std::string_view recorded, auto& self) -> uint32_t {
        if (recorded.empty() || recorded == "/") return rootId;
        if (const auto it = recordedFolders.find(recorded); it != recordedFolders.end()) return it->second;
        const auto slash = recorded.rfind('/');
        const uint32_t parent = slash == 0 || slash == std::string_view::npos ? rootId : self(recorded.substr(0, slash), self);
        const std::string_view base = slash == std::string_view::npos ? recorded : recorded.substr(slash + 1);
        const std::string_view parentPath = index->folder(parent);
        // Copied into a string of its own before folderId is called, as that may move the storage
        // parentPath points into.
        std::string resolved = (parentPath == "/" ? std::string() : std::string(parentPath)) + "/" + std::string(base);
        struct stat st {};
        // A folder that is missing, or a link that cannot be resolved, keeps the joined path, so
        // its records are still indexed.
        if (::lstat(resolved.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (auto target = realPath(resolved)) resolved = std::move(*target);
        }
        const uint32_t id = index->folderId(resolved);
        recordedFolders.emplace(std::string(recorded), id);
        return id;
    };

    const int dirFd = ::open(options_.infoDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = dirFd < 0 ? nullptr : ::fdopendir(dirFd);
    if (dir == nullptr) {
        // Once fdopendir succeeds the directory stream owns the descriptor and closedir closes it;
        // here it failed, so the descriptor is closed by hand.
        if (dirFd >= 0) ::close(dirFd);
        // An empty index is a valid result: lookups find no package for any path.
        return index;
    }
    index->records.reserve(131072);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.size() <= kListSuffix.size() || !name.ends_with(kListSuffix)) continue;
        std::string_view package = name.substr(0, name.size() - kListSuffix.size());
        // "libc6:amd64.md5sums" belongs to libc6. Lists for two architectures therefore give two
        // package entries with the same name.
        if (const auto colon = package.find(':'); colon != std::string_view::npos) package = package.substr(0, colon);
        const auto text = FileHandle::openRegularAt(dirFd, entry->d_name, LinkPolicy::refuse).readAll(kMaxListBytes);
        // Files of a list that yields no text are treated as belonging to no package, unless
        // another list names them.
        if (!text) continue;
        const auto packageIndex = static_cast<uint32_t>(index->packages.size());
        index->packages.emplace_back(package);
        // Lines of one package mostly share their folder with the line before.
        std::string_view lastFolder;
        // Reset for every list, because lastFolder is a view into the text of the list being read.
        uint32_t lastFolderId = rootId;
        std::string_view rest(*text);
        while (!rest.empty()) {
            const auto eol = rest.find('\n');
            const std::string_view line = rest.substr(0, eol);
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
            // "<32 hex>  <path>", the path relative to the root.
            if (line.size() < 35 || line[32] != ' ') continue;
            const auto md5 = parseMd5(line.substr(0, 32));
            if (!md5) continue;
            std::string_view recorded = line.substr(33);
            // The character after the separating space is md5sum's mode mark, a space for text or
            // an asterisk for binary, and is no part of the name.
            if (!recorded.empty() && (recorded.front() == ' ' || recorded.front() == '*')) recorded.remove_prefix(1);
            while (!recorded.empty() && recorded.front() == '/') recorded.remove_prefix(1);
            const auto slash = recorded.rfind('/');
            const std::string_view fileName = slash == std::string_view::npos ? recorded : recorded.substr(slash + 1);
            if (fileName.empty()) continue;
            Record record;
            if (slash == std::string_view::npos) {
                record.folder = rootId;
            } else {
                const std::string_view folder = recorded.substr(0, slash);
                if (folder != lastFolder) {
                    lastFolderId = resolveFolder(folder, resolveFolder);
                    lastFolder = folder;
                }
                record.folder = lastFolderId;
            }
            // Records keep offsets, not pointers, because the string of names moves in memory as
            // it grows.
            record.nameOffset = static_cast<uint32_t>(index->names.size());
            record.nameLength = static_cast<uint32_t>(fileName.size());
            record.package = packageIndex;
            record.md5 = *md5;
            index->names.append(fileName);
            index->records.push_back(record);
        }
    }
    ::closedir(dir);
    index->records.shrink_to_fit();
    index->names.shrink_to_fit();
    index->buildSlots();
    return index;
}

std::size_t DpkgProvenance::indexedFileCount() { return currentIndex()->records.size(); }

// Reuses a digest if path and stamp both match, and otherwise hashes the open descriptor. The
// caller must pass the stamp of that same descriptor, or the cache would tie the digest to the
// wrong state of the file.
std::optional<std::array<uint8_t, 16>> DpkgProvenance::md5Of(const std::string& resolvedPath, int fd,
                                                             const InodeStamp& stamp) {
    {
        std::lock_guard lock(digestMutex_);
        if (auto it = digests_.find(resolvedPath); it != digests_.end() && it->second.first == stamp) {
            return it->second.second;
        }
    }
    // Hashing runs without the lock. Two threads may then hash the same file at once, and the
    // later one simply stores its result over the other's.
    const auto hex = digestHexOfDescriptor(fd, DigestKind::md5);
    if (!hex) return std::nullopt;
    const auto md5 = parseMd5(*hex);
    if (!md5) return std::nullopt;
    std::lock_guard lock(digestMutex_);
    if (digests_.size() >= kMaxDigestCache) digests_.clear();
    digests_[resolvedPath] = {stamp, *md5};
    return md5;
}

// Returns nothing when no package lists the path, facts with a failure when the file is unreadable
// or differs, and valid facts when the digest matches. The path selects the records, but the
// content judged is that of the descriptor.
std::optional<CodeIdentityFacts> DpkgProvenance::check(const Index& index, const std::string& resolvedPath, int fd) {
    const auto records = index.find(resolvedPath);
    if (records.empty()) return std::nullopt;
    CodeIdentityFacts facts;
    facts.executablePath = resolvedPath;
    struct stat st {};
    // A descriptor of -1 is how identifyPath reports a file it could not open, so the result is
    // "unreadable" and not "unknown".
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        facts.failure = "unreadable";
        return facts;
    }
    const InodeStamp stamp = InodeStamp::of(st);
    facts.executableStamp = stamp;
    const auto md5 = md5Of(resolvedPath, fd, stamp);
    if (!md5) {
        facts.failure = "unreadable";
        return facts;
    }
    for (const Record* record : records) {
        // One matching record is enough. With several packages listing the path, the one whose
        // digest fits is named.
        if (record->md5 != *md5) continue;
        facts.isSigned = true;
        facts.isValid = true;
        facts.isPlatform = true;
        facts.identifier = index.packages[record->package];
        facts.authority = "Debian";
        facts.executableDigest = ContentDigest{DigestKind::md5, hexLower(md5->data(), md5->size())};
        return facts;
    }
    facts.failure = "changed since package " + index.packages[records.front()->package] + " installed it";
    // Setting changedFile separates altered content from an unreadable file, and
    // identifyInstallation relies on that difference.
    facts.changedFile = resolvedPath;
    return facts;
}

std::optional<CodeIdentityFacts> DpkgProvenance::identifyPath(const std::string& path) {
    if (path.empty()) return std::nullopt;
    const auto resolved = realPath(path);
    if (!resolved) return std::nullopt;
    const auto index = currentIndex();
    // The resolved path had no links left, so a link found there now was put in place since, and
    // it is refused.
    const FileHandle file = FileHandle::openRegular(*resolved, LinkPolicy::refuse);
    auto facts = check(*index, *resolved, file ? file.fd() : -1);
    if (facts && facts->executableStamp && *resolved != path) {
        // Asked through a link: the verdict rests on the file it leads to.
        facts->dependencies.emplace_back(*resolved, *facts->executableStamp);
    }
    return facts;
}

// Goes through the whole index for records of the given packages and stops at the first file that
// differs. An empty result means no difference was found among the files that could be opened.
std::optional<std::string> DpkgProvenance::firstChangedFile(const Index& index, const std::vector<uint32_t>& packages) {
    for (const Record& record : index.records) {
        if (std::find(packages.begin(), packages.end(), record.package) == packages.end()) continue;
        const std::string_view folder = index.folder(record.folder);
        const std::string path = (folder == "/" ? std::string() : std::string(folder)) + "/" +
                                 std::string(std::string_view(index.names).substr(record.nameOffset, record.nameLength));
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;  // not installed here
        if (!S_ISREG(st.st_mode)) return path;          // a file swapped for a link, a folder, a FIFO
        const FileHandle file = FileHandle::openRegular(path, LinkPolicy::refuse);
        if (!file) continue;  // ours to read only as root
        const auto md5 = md5Of(path, file.fd(), InodeStamp::of(file.status()));
        // A file that opens but cannot be hashed counts as changed, unlike one that cannot be
        // opened, which is passed over above.
        if (!md5 || *md5 != record.md5) return path;
    }
    return std::nullopt;
}

// First judges the file itself and then, if it is valid, the rest of its package. One altered file
// is enough to withdraw the verdict, though the package's name stays in the facts.
std::optional<CodeIdentityFacts> DpkgProvenance::identifyInstallation(const std::string& path) {
    auto facts = identifyPath(path);
    if (!facts) return facts;
    const auto index = currentIndex();
    const auto records = index->find(facts->executablePath);
    // The index may have been rebuilt since identifyPath used it and may no longer list the file;
    // the first verdict then stands.
    if (records.empty()) return facts;
    if (!facts->isValid) {
        if (!facts->changedFile) return facts;  // unreadable: nothing to say about its package
        // Still its package's file, no longer its content: the package's, and not valid.
        facts->isSigned = true;
        facts->identifier = index->packages[records.front()->package];
        facts->authority = "Debian";
        return facts;
    }
    // Limited to the package whose digest matched, so another package listing the same path does
    // not get its files checked. Entries of the same name for different architectures are all
    // included.
    std::vector<uint32_t> packages;
    for (const Record* record : records)
        if (index->packages[record->package] == facts->identifier) packages.push_back(record->package);
    if (auto changed = firstChangedFile(*index, packages)) {
        facts->isValid = false;
        facts->isPlatform = false;
        facts->failure = "changed since package " + facts->identifier.value_or("") + " installed it: " + *changed;
        facts->changedFile = std::move(changed);
    }
    return facts;
}

// Judges a file through a descriptor the caller already holds. If the name has since been given to
// a new file, as in an upgrade, the descriptor's content is still what gets compared, and just the
// folder part of the path is resolved.
std::optional<CodeIdentityFacts> DpkgProvenance::identifyExecutable(const std::string& loadedFromPath, int fd) {
    if (loadedFromPath.empty() || fd < 0) return std::nullopt;
    const auto index = currentIndex();
    return check(*index, resolveFolderOf(loadedFromPath), fd);
}

}  // namespace qb
