/*
 * Decides whether an .app bundle is signed, intact and issued by a team whose key is pinned.
 * verify opens the bundle folder, parses the signed listing, checks the Ed25519 signature over its
 * raw text, and only then has TreeCheck compare the folder tree with the listing. Both share one
 * CodeIdentityFacts, which gathers the claims, the reason of a failure and a stamp for the paths
 * the answer rests on. The identify methods first map a path to its bundle, then narrow the result
 * to the bundle's main executable.
 */
#include "platform/SignedBundleIdentity.h"

#include "platform/Descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <string_view>

#include "platform/BundleInfo.h"
#include "platform/CodeResources.h"
#include "platform/Digest.h"
#include "platform/FileHandle.h"

namespace qb {

namespace {

constexpr std::string_view kAppSuffix = ".app";
constexpr std::string_view kMacOSFolder = "/Contents/MacOS/";
// The root is depth 0, so a folder 64 levels down is still walked and one at 65 fails. This bounds
// the recursion and the descriptors held open, one for each level.
constexpr int kMaxDepth = 64;

// O_NOFOLLOW makes the open fail on a link, so a folder swapped for a link after it was examined
// cannot lead the walk out of the tree.
int openFolderAt(int dirFd, const char* name) {
    return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Entries of the root get no leading slash, because the result is looked up among the listing's
// keys, such as "Contents/Info.plist".
std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// Walks the bundle tree without following any link and compares it with the listing.
class TreeCheck {
public:
    TreeCheck(const std::string& root, const CodeResources& listing, CodeIdentityFacts& facts)
        : root_(root), listing_(listing), facts_(facts) {}

    // The walk refuses anything unlisted, so seen_ holds listed paths only and equal sizes prove
    // equal sets. With 10 files listed and 9 seen, the loop finds the missing one to name it.
    bool run(int rootFd) {
        if (!walk(rootFd, "", 0)) return false;
        if (seen_.size() != listing_.files.size()) {
            for (const auto& [path, entry] : listing_.files) {
                if (seen_.count(path) == 0) return fail("missing " + path);
            }
        }
        return true;
    }

    const std::optional<std::string>& infoPlist() const { return infoPlist_; }
    // Only regular files that passed the mode check have a stamp here; a folder or link gives
    // absent.
    std::optional<InodeStamp> stampOf(const std::string& relative) const {
        const auto it = stamps_.find(relative);
        if (it == stamps_.end()) return std::nullopt;
        return it->second;
    }

private:
    // Returns false so that a check can record its reason and stop in one statement. Callers pass
    // the false straight up, so the first reason is the one that stays.
    bool fail(std::string why) {
        facts_.failure = std::move(why);
        return false;
    }

    void depend(const std::string& relative, const struct stat& st) {
        facts_.dependencies.emplace_back(relative.empty() ? root_ : root_ + "/" + relative, InodeStamp::of(st));
    }

    // Checks one folder and, through checkEntry, everything below it. The folder is stamped before
    // its names are read, so the stamp is never newer than the names that were checked.
    bool walk(int dirFd, const std::string& folder, int depth) {
        if (depth > kMaxDepth) return fail("folders too deep");
        struct stat folderStat {};
        if (::fstat(dirFd, &folderStat) != 0) return fail("unreadable folder " + folder);
        depend(folder, folderStat);
        // closedir closes the descriptor it was given, while dirFd belongs to the caller and is
        // still needed for the entries. The duplicate shares dirFd's read position, so a second
        // walk over the same dirFd would start at the end.
        const int listFd = ::dup(dirFd);
        if (listFd < 0) return fail("unreadable folder " + folder);
        DIR* dir = ::fdopendir(listFd);
        // After a failed fdopendir the duplicate is still ours to close.
        if (dir == nullptr) {
            ::close(listFd);
            return fail("unreadable folder " + folder);
        }
        // Sorted, so the order of checks and the failure reported first do not depend on the order
        // on disk. Collecting the names also lets the directory be closed before the recursion.
        std::set<std::string> names;
        // readdir returns null both at the end and on an error; only errno tells them apart.
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name(entry->d_name);
            if (name != "." && name != "..") names.insert(name);
            // A list cut here cannot pass: its kMaxEntries + 1 names push entries_ over the limit
            // below. That holds even in Contents, where one name is skipped, because Contents
            // itself was counted.
            if (names.size() > CodeResources::kMaxEntries) break;
        }
        // Read before closedir, which may change errno.
        const bool listed = errno == 0;
        ::closedir(dir);
        if (!listed) return fail("unreadable folder " + folder);
        for (const auto& name : names) {
            const std::string relative = join(folder, name);
            // The listing cannot contain its own digest or signature. verify reads and stamps this
            // folder itself.
            if (relative == "Contents/_CodeSignature") continue;
            if (++entries_ > CodeResources::kMaxEntries) return fail("too many entries");
            if (!checkEntry(dirFd, name, relative, depth)) return false;
        }
        return true;
    }

    // Folders are not listed themselves: one passes when everything below it does. A link must
    // match the listed target text, a file the listed mode and SHA-256; any other kind fails.
    bool checkEntry(int dirFd, const std::string& name, const std::string& relative, int depth) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail("unreadable " + relative);
        if (S_ISDIR(st.st_mode)) {
            if (listing_.files.count(relative) != 0) return fail("folder listed as another kind: " + relative);
            const Descriptor sub(openFolderAt(dirFd, name.c_str()));
            if (!sub) return fail("unreadable folder " + relative);
            return walk(sub.get(), relative, depth + 1);
        }
        const auto listed = listing_.files.find(relative);
        if (listed == listing_.files.end()) return fail("extra " + relative);
        seen_.insert(relative);
        const auto& expected = listed->second;
        if (S_ISLNK(st.st_mode)) {
            if (expected.kind != CodeResources::Entry::Kind::link) return fail("changed kind " + relative);
            std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
            // readlinkat adds no NUL and cuts a long target silently, so a result that fills the
            // whole buffer counts as unreadable.
            const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return fail("unreadable link " + relative);
            target.resize(static_cast<std::size_t>(n));
            if (target != expected.target) return fail("changed link " + relative);
            depend(relative, st);
            return true;
        }
        if (!S_ISREG(st.st_mode)) return fail("not a file, folder or link: " + relative);
        if (expected.kind != CodeResources::Entry::Kind::file) return fail("changed kind " + relative);
        const FileHandle file = FileHandle::openRegularAt(dirFd, name.c_str(), LinkPolicy::refuse);
        if (!file) return fail("unreadable " + relative);
        // Mode, stamp and digest are taken from the opened file, not from the earlier fstatat, so
        // they describe the same file even if the name was replaced in between.
        const struct stat& opened = file.status();
        // Compares the permission bits with setuid, setgid and sticky, without the file type:
        // 0100755 becomes 0755.
        if ((opened.st_mode & 07777) != expected.mode) return fail("changed mode " + relative);
        depend(relative, opened);
        stamps_.emplace(relative, InodeStamp::of(opened));
        std::optional<std::string> digest;
        if (relative == "Contents/Info.plist") {
            // Parsed from the very bytes that were checked.
            infoPlist_ = file.readAll(BundleInfo::kMaxBytes);
            if (infoPlist_) digest = sha256Hex(*infoPlist_);
        } else {
            digest = digestHexOfDescriptor(file.fd(), DigestKind::sha256);
        }
        if (!digest) return fail("unreadable " + relative);
        if (*digest != expected.sha256) return fail("changed " + relative);
        return true;
    }

    // These three are references to the caller's objects, which must outlive the check.
    const std::string& root_;
    const CodeResources& listing_;
    CodeIdentityFacts& facts_;
    std::set<std::string> seen_;
    std::map<std::string, InodeStamp> stamps_;
    std::optional<std::string> infoPlist_;
    // Counts entries over the whole tree, not per folder.
    std::size_t entries_ = 0;
};

std::optional<std::string> realPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

}  // namespace

// executableSha256 is set only when verification succeeds; identifyExecutable compares a running
// file with it.
struct SignedBundleIdentity::Verification {
    CodeIdentityFacts facts;
    std::optional<std::string> executableSha256;
};

SignedBundleIdentity::SignedBundleIdentity(PublisherKeys keys) : keys_(std::move(keys)) {}

// Works on the text alone, without touching the disk: "/opt/Foo.app/Contents/MacOS/Foo" gives
// "/opt/Foo.app". The last match counts, so an app nested in another yields the inner bundle.
std::optional<std::string> SignedBundleIdentity::bundleForExecutable(const std::string& executablePath) {
    const auto at = executablePath.rfind(kMacOSFolder);
    if (at == std::string::npos || at < kAppSuffix.size()) return std::nullopt;
    const std::string_view name = std::string_view(executablePath).substr(at + kMacOSFolder.size());
    // A program in a subfolder of MacOS is not taken for the bundle's executable.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    std::string bundle = executablePath.substr(0, at);
    if (!bundle.ends_with(kAppSuffix)) return std::nullopt;
    const auto slash = bundle.rfind('/');
    const std::string_view base = slash == std::string::npos ? std::string_view(bundle)
                                                             : std::string_view(bundle).substr(slash + 1);
    // A folder named just ".app" has no name before the suffix and is refused.
    if (base.size() <= kAppSuffix.size()) return std::nullopt;
    return bundle;
}

// Each early return leaves its reason in facts.failure; isValid is set only after the last check.
SignedBundleIdentity::Verification SignedBundleIdentity::verify(const std::string& bundlePath) const {
    Verification v;
    CodeIdentityFacts& facts = v.facts;
    const auto root = realPath(bundlePath);
    if (!root) {
        facts.failure = "no bundle";
        return v;
    }
    const Descriptor rootFd(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFd) {
        facts.failure = "no bundle";
        return v;
    }
    const Descriptor contentsFd(openFolderAt(rootFd.get(), "Contents"));
    // A missing Contents folder passes -1 on, so it ends as "not signed" as well.
    const Descriptor signatureFd(contentsFd ? openFolderAt(contentsFd.get(), "_CodeSignature") : -1);
    if (!signatureFd) {
        facts.failure = "not signed";
        return v;
    }
    const FileHandle listingFile = FileHandle::openRegularAt(signatureFd.get(), "CodeResources.json", LinkPolicy::refuse);
    const FileHandle signatureFile = FileHandle::openRegularAt(signatureFd.get(), "CodeSignature", LinkPolicy::refuse);
    const auto listingText = listingFile.readAll(CodeResources::kMaxBytes);
    const auto signature = signatureFile.readAll(64);
    // Parsed before the signature is checked, because the listing names the team whose key must
    // verify it.
    const auto listing = listingText ? CodeResources::parse(*listingText) : std::nullopt;
    if (!listing) {
        facts.failure = "no readable listing";
        return v;
    }
    // The claims of the listing are reported even when they do not verify, as "signed, invalid".
    facts.isSigned = true;
    facts.identifier = listing->identifier;
    facts.teamIdentifier = listing->teamIdentifier;
    facts.authority = listing->authority;
    struct stat st {};
    // The walk skips this folder, so its stamps are added here, before the key lookup, and a
    // failed verification carries them too.
    if (::fstat(signatureFd.get(), &st) == 0) facts.dependencies.emplace_back(*root + "/Contents/_CodeSignature", InodeStamp::of(st));
    facts.dependencies.emplace_back(*root + "/Contents/_CodeSignature/CodeResources.json",
                                    InodeStamp::of(listingFile.status()));
    if (signatureFile) {
        facts.dependencies.emplace_back(*root + "/Contents/_CodeSignature/CodeSignature",
                                        InodeStamp::of(signatureFile.status()));
    }

    // The listing only names a team; the key itself comes from keys_, never from the bundle.
    const auto key = keys_.find(listing->teamIdentifier);
    if (key == keys_.end()) {
        facts.failure = "no key pinned for team " + listing->teamIdentifier;
        return v;
    }
    if (!signature || signature->size() != 64 || !verifyEd25519(key->second, *listingText, *signature)) {
        facts.failure = "signature does not verify";
        return v;
    }
    // The walk compares a link's text and never reads what it points to, so a target outside the
    // bundle would go unchecked.
    for (const auto& [path, entry] : listing->files) {
        if (entry.kind == CodeResources::Entry::Kind::link && !listing->linkStaysInside(path)) {
            facts.failure = "link leaves the bundle: " + path;
            return v;
        }
    }
    TreeCheck tree(*root, *listing, facts);
    if (!tree.run(rootFd.get())) return v;

    const auto info = tree.infoPlist() ? BundleInfo::parse(*tree.infoPlist()) : std::nullopt;
    const auto executable = info ? info->executableName() : std::nullopt;
    if (!executable) {
        facts.failure = "no main executable declared";
        return v;
    }
    const std::string relative = "Contents/MacOS/" + *executable;
    const auto listed = listing->files.find(relative);
    // The walk has already matched every listed file, so finding the name here as a file proves it
    // is present with the signed content. A link is refused.
    if (listed == listing->files.end() || listed->second.kind != CodeResources::Entry::Kind::file) {
        facts.failure = "main executable missing";
        return v;
    }
    facts.executablePath = *root + "/" + relative;
    facts.executableStamp = tree.stampOf(relative);
    v.executableSha256 = listed->second.sha256;
    facts.executableDigest = ContentDigest{DigestKind::sha256, listed->second.sha256};
    facts.isValid = true;
    return v;
}

CodeIdentityFacts SignedBundleIdentity::verifyBundle(const std::string& bundlePath) const {
    return verify(bundlePath).facts;
}

// Absent means the path is no bundle and no bundle's main executable; a bundle that fails
// verification still returns its facts with the reason.
std::optional<CodeIdentityFacts> SignedBundleIdentity::identifyPath(const std::string& path) {
    if (path.ends_with(kAppSuffix)) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
        return verify(path).facts;
    }
    // Resolved first, so a link elsewhere that points to the main executable gets the bundle's
    // identity.
    const auto resolved = realPath(path);
    if (!resolved) return std::nullopt;
    const auto bundle = bundleForExecutable(*resolved);
    if (!bundle) return std::nullopt;
    auto v = verify(*bundle);
    // Only the bundle's main executable carries the bundle's identity.
    if (v.facts.isValid && v.facts.executablePath != *resolved) return std::nullopt;
    if (*resolved != path) {
        if (const auto stamp = InodeStamp::ofLink(*resolved)) v.facts.dependencies.emplace_back(*resolved, *stamp);
    }
    return v.facts;
}

std::optional<CodeIdentityFacts> SignedBundleIdentity::identifyExecutable(const std::string& loadedFromPath, int fd) {
    const auto bundle = bundleForExecutable(loadedFromPath);
    if (!bundle || fd < 0) return std::nullopt;
    auto v = verify(*bundle);
    if (!v.facts.isValid) return v.facts;
    // executablePath is built from the resolved bundle root, so a loadedFromPath that still goes
    // through a link does not match.
    if (v.facts.executablePath != loadedFromPath) return std::nullopt;
    const auto running = InodeStamp::ofDescriptor(fd);
    if (!running) return std::nullopt;
    // Equal stamps mean the process runs the very file the walk hashed, so it is not hashed again.
    if (running != v.facts.executableStamp) {
        // The process runs another file than the bundle now holds: it must have the signed content.
        const auto digest = digestHexOfDescriptor(fd, DigestKind::sha256);
        if (!digest || digest != v.executableSha256) {
            v.facts.isValid = false;
            v.facts.failure = "running executable differs from the signed one";
        }
        // From here the facts describe the file behind fd, not the one now in the bundle.
        v.facts.executableStamp = running;
    }
    return v.facts;
}

}  // namespace qb
