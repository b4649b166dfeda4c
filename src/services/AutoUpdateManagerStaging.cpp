// Download, verification and staging of an update's disk image.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "engine/CodeSignatureInspector.h"
#include "models/Unicode.h"
#include "platform/AtomicFile.h"
#include "platform/BundleInfo.h"
#include "platform/Clock.h"
#include "platform/DecimalText.h"
#include "platform/DiskImage.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/HttpsClient.h"
#include "platform/PathHandle.h"
#include "platform/SignedBundleIdentity.h"
#include "platform/Url.h"
#include "platform/Uuid.h"
#include "services/AutoUpdateError.h"
#include "services/AutoUpdateManager.h"
#include "services/AutoUpdateSecurityPolicy.h"

namespace qb {

namespace {

// Used for the image in place of the session's timeoutIntervalForRequest; the limit on the whole
// transfer still comes from the session configuration.
constexpr long kDownloadRequestTimeoutSeconds = 60;
constexpr double kStaleSessionSeconds = 3600;
constexpr const char* kSessionPrefix = "session-";
constexpr const char* kBundleName = "Quellbarrow.app";
// The status a requirement text that was never compiled reports (errSecCSReqInvalid).
constexpr int kRequirementInvalidStatus = -67052;

// A call without an explicit error relies on errno still being that of the failed operation, so no
// other call may come between the two.
[[noreturn]] void throwErrno(const std::string& path, int error = errno) {
    throw std::system_error(error, std::generic_category(), path);
}

// Digits are taken from the low end and put in front: 0755 is 493, which yields 5, 5, then 7, so
// "755".
std::string octalWithoutLeadingZeros(unsigned value) {
    if (value == 0) return "0";
    std::string out;
    for (; value != 0; value /= 8) out.insert(out.begin(), static_cast<char>('0' + value % 8));
    return out;
}

std::string sizeMismatchText(int64_t fileSize, int64_t expected) {
    return "Downloaded DMG size (" + std::to_string(fileSize) + " B) != manifest sizeBytes (" +
           std::to_string(expected) + " B).";
}

// Runs the action when the scope is left, whichever way.
template <class F>
class OnExit {
public:
    explicit OnExit(F action) : action_(std::move(action)) {}
    // Also runs while an exception unwinds the scope. A destructor is noexcept by default, so an
    // action that let an exception out would end the process.
    ~OnExit() { action_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F action_;
};

// Mode 0700 is what verifySecureOwnedDirectory demands: no bits for group or others.
void makeFolder(const std::string& path) {
    if (const int error = createFolder(path, 0700)) throwErrno(path, error);
}

// A symbolic link to a folder does not count, so callers do not act on a folder that lies
// elsewhere.
bool isFolderItself(const std::string& path) {
    const auto st = fileStatus(path, LinkPolicy::refuse);
    return st && S_ISDIR(st->st_mode);
}

}  // namespace

std::string AutoUpdateManager::createSecureStagingSessionDirectory() const {
    // No data folder for this user: there is no private place to stage in.
    if (stagingRootDirectory_.empty()) throwErrno("No folder for staging updates", ENOENT);
    // Directories are created when nothing is found at the root's path; the mode is then set in
    // either case, so an older root with wider permissions is narrowed too.
    if (!fileStatus(stagingRootDirectory_, LinkPolicy::follow) &&
        !AtomicFile::createDirectories(stagingRootDirectory_, 0700))
        throwErrno(stagingRootDirectory_);
    // A root others may enter could let them watch or race the sessions below it.
    if (const int error = changeMode(stagingRootDirectory_, 0700)) throwErrno(stagingRootDirectory_, error);
    const std::string session = stagingRootDirectory_ + "/" + kSessionPrefix + Uuid::random().string();
    makeFolder(session);
    // Reads the folder back from the file system, so its type, owner and mode are confirmed before
    // anything is written into it.
    verifySecureOwnedDirectory(session);
    return session;
}

void AutoUpdateManager::pruneStaleUpdateSessions() const { pruneStaleUpdateSessions(SystemClock::shared().now()); }

void AutoUpdateManager::pruneStaleUpdateSessions(Date now) const {
    if (stagingRootDirectory_.empty()) return;
    // An unreadable or missing root means there is nothing to prune; this cleanup is not allowed
    // to stop an update.
    const auto names = folderEntryNames(stagingRootDirectory_);
    if (!names) return;
    // With now at 12:00 the cutoff is 11:00: a session created at 10:59 is removed, one created at
    // exactly 11:00 stays. The margin keeps a recent session, perhaps still in use, from being
    // deleted.
    const Date cutoff = now.adding(-kStaleSessionSeconds);
    for (const auto& name : *names) {
        if (name.starts_with(".") || !name.starts_with(kSessionPrefix)) continue;
        const std::string entry = stagingRootDirectory_ + "/" + name;
        // An entry whose creation date cannot be read is given one in the distant past, so it
        // counts as stale rather than staying for good.
        const Date created = creationDate(entry).value_or(Date::fromReference(-1e18));
        if (!(created < cutoff)) continue;
        // "mnt" is emptied only inside a real folder; a link named like a session goes as a link.
        if (isFolderItself(entry)) detachDMG(entry + "/mnt");
        // The removal comes after the detach, so the mount point has been dealt with before the
        // tree is deleted.
        FileTree::remove(entry);
    }
}

void AutoUpdateManager::verifySecureOwnedDirectory(const std::string& path) {
    // Looks at the entry itself rather than at a link's destination, which is what lets the next
    // test reject symbolic links.
    const auto status = fileStatus(path, LinkPolicy::refuse);
    if (!status) throw AutoUpdateError::stagingDirectoryInsecure("Cannot lstat '" + path + "'.");
    const struct stat& st = *status;
    if (!S_ISDIR(st.st_mode))
        throw AutoUpdateError::stagingDirectoryInsecure("'" + path + "' is a symlink or non-directory.");
    if (st.st_uid != ::getuid())
        throw AutoUpdateError::stagingDirectoryInsecure("'" + path + "' is not owned by current UID.");
    // 077 selects the bits of group and others. Mode 0750 leaves 050 and is refused with "750" in
    // the text; mode 0700 leaves 0 and passes.
    if ((st.st_mode & 077) != 0)
        throw AutoUpdateError::stagingDirectoryInsecure("'" + path + "' has group/world permissions (" +
                                                        octalWithoutLeadingZeros(st.st_mode & 0777) + ").");
}

// The inexpensive checks of type and size come first, so a file of the wrong size is refused
// without being read through for its digest.
void AutoUpdateManager::verifyFileSHA256(const std::string& path, const std::string& expectedHex,
                                         std::optional<int64_t> expectedSizeBytes) {
    const auto st = fileStatus(path, LinkPolicy::refuse);
    if (!st || !S_ISREG(st->st_mode))
        throw AutoUpdateError::stagingDirectoryInsecure("Staged archive '" + path + "' is not a regular file.");
    const int64_t size = st->st_size;
    // The cap holds even when the manifest announces no size.
    if (size > AutoUpdateSecurityPolicy::maxDMGBytes) throw AutoUpdateError::downloadSizeExceeded(size);
    // An announced size below 1 counts as none, the same rule downloadImage uses for its limit.
    if (expectedSizeBytes && *expectedSizeBytes >= 1 && *expectedSizeBytes != size)
        throw AutoUpdateError::invalidManifest(sizeMismatchText(size, *expectedSizeBytes));
    const auto digest = CodeSignatureInspector::sha256Hex(path);
    if (!digest) throw AutoUpdateError::stagingDirectoryInsecure("Unable to compute SHA-256 of '" + path + "'.");
    // Case and surrounding blanks in the manifest's digest do not matter: " AB12 " and "ab12"
    // compare equal.
    const std::string expected = unicode::lowercased(unicode::trimmed(expectedHex));
    const std::string actual = unicode::lowercased(*digest);
    if (actual != expected) throw AutoUpdateError::sha256Mismatch(expected, actual);
}

// Signature, identifier and team are checked before Info.plist is read, so the version comparison
// works on a bundle whose signature has passed. The caller gets no result: returning means
// acceptance, and each refusal is thrown.
void AutoUpdateManager::verifyStagedAppBundle(const std::string& bundlePath, const std::string& expectedVersion,
                                              std::optional<int64_t> expectedBuildNumber,
                                              const std::string& requirementString,
                                              const PublisherKeys& publisherKeys) {
    if (!isFolderItself(bundlePath))
        throw AutoUpdateError::codeSignatureVerificationFailed("Bundle at '" + bundlePath +
                                                               "' is missing or is a symlink.");
    // The one requirement this system knows how to check is the pinned publisher's.
    if (requirementString != AutoUpdateSecurityPolicy::pinnedDeveloperIDRequirementString())
        throw AutoUpdateError::codeSignatureVerificationFailed("Failed to compile SecRequirement (" +
                                                               std::to_string(kRequirementInvalidStatus) + ").");
    const CodeIdentityFacts facts = SignedBundleIdentity(publisherKeys).verifyBundle(bundlePath);
    if (!facts.isValid)
        throw AutoUpdateError::codeSignatureVerificationFailed("The code signature is not valid: " + facts.failure +
                                                               ".");
    // The identifier is optional, and an empty optional is unequal to the expected value, so a
    // missing one is refused here; the team below works the same way.
    if (facts.identifier != AutoUpdateSecurityPolicy::expectedBundleID)
        throw AutoUpdateError::codeSignatureVerificationFailed(
            "The code does not satisfy its requirement: identifier '" + facts.identifier.value_or("") + "'.");
    if (facts.teamIdentifier != AutoUpdateSecurityPolicy::expectedTeamID)
        throw AutoUpdateError::codeSignatureVerificationFailed(
            "The code does not satisfy its requirement: team '" + facts.teamIdentifier.value_or("") + "'.");

    // Each step yields nothing when the one before it did, so a missing Info.plist, a missing
    // version and an unparsable version all end in the one error below.
    const auto info = BundleInfo::read(bundlePath);
    const auto shortVersion = info ? info->string("CFBundleShortVersionString") : std::nullopt;
    const auto bundleVersion = shortVersion ? SemanticVersion::parse(*shortVersion) : std::nullopt;
    const auto expected = SemanticVersion::parse(expectedVersion);
    if (!bundleVersion || !expected)
        throw AutoUpdateError::codeSignatureVerificationFailed(
            "Missing or unreadable Contents/Info.plist in staged bundle.");
    // Compares parsed versions rather than text. It catches a validly signed bundle of another
    // release offered under this manifest's version.
    if (*bundleVersion != *expected) throw AutoUpdateError::bundleMetadataReplayMismatch(expectedVersion, *shortVersion);
    if (!expectedBuildNumber) return;
    const auto buildText = info->string("CFBundleVersion");
    const auto build = buildText ? parseSignedDecimal(*buildText) : std::nullopt;
    // A lower build is refused, an equal or higher one accepted: with 120 announced, 119 throws
    // and 121 passes.
    if (build && *build < *expectedBuildNumber)
        throw AutoUpdateError::bundleMetadataReplayMismatch(
            expectedVersion + " (" + std::to_string(*expectedBuildNumber) + ")",
            *shortVersion + " (" + std::to_string(*build) + ")");
}

void AutoUpdateManager::attachReadOnlyDMG(const std::string& dmgPath, const std::string& mountPointPath) {
    // attach returns the text of its failure, and nothing on success.
    if (const auto failure = DiskImage::attach(dmgPath, mountPointPath))
        throw AutoUpdateError::dmgMountFailed(unicode::trimmed(*failure));
}

void AutoUpdateManager::detachDMG(const std::string& mountPointPath) {
    // The test lets cleanup call this for a session that ended before its mount point was made.
    if (fileStatus(mountPointPath, LinkPolicy::refuse)) DiskImage::detach(mountPointPath);
}

void AutoUpdateManager::copyAppBundleWithDitto(const std::string& from, const std::string& to) {
    try {
        FileTree::copy(from, to);
    } catch (const std::system_error& error) {
        // The errno does not survive this conversion, just the message. classifyBundleWriteError
        // searches that message for "permission denied" and "operation not permitted", so it has
        // to stay in the detail.
        throw AutoUpdateError::stagingDirectoryInsecure(unicode::trimmed(error.what()));
    }
}

// This system keeps no quarantine attribute.
void AutoUpdateManager::stripQuarantineRecursively(const std::string&) {}

// Version and address are checked before a session exists, so those refusals leave nothing to
// clean up. After that the image passes through download, digest, attach, copy and signature check
// in turn, each step relying on the one before.
StagedUpdate AutoUpdateManager::downloadAndStageVerifiedUpdate(const UpdateManifest& manifest,
                                                               const std::string& currentVersion,
                                                               int64_t currentBuild,
                                                               const UpdatePhaseHandler& onPhaseChange) {
    const auto remote = SemanticVersion::parse(manifest.version);
    const auto current = SemanticVersion::parse(currentVersion);
    if (!remote || !current) throw AutoUpdateError::invalidManifest("Invalid semantic version string.");
    // For equal versions the build decides: 1.4.0 build 20 is newer than 1.4.0 build 19. A
    // manifest without a build counts as 0, so at the same version it is not newer than a current
    // build of 0 or more.
    const bool newer = *remote > *current || (*remote == *current && currentBuild < manifest.buildNumber.value_or(0));
    if (!newer) throw AutoUpdateError::downgradeOrSameVersionRejected(manifest.version, currentVersion);
    if (!Url::parse(manifest.downloadURL)) throw AutoUpdateError::invalidManifest("Malformed downloadURL.");
    validateEndpointURL(manifest.downloadURL);

    pruneStaleUpdateSessions();
    const std::string session = createSecureStagingSessionDirectory();
    try {
        const std::string dmg = session + "/update.dmg";
        const std::string mnt = session + "/mnt";
        const std::string staged = session + "/Staged";
        const std::string stagedApp = staged + "/" + kBundleName;
        const auto report = [&](const AutoUpdateStatus& status) {
            if (onPhaseChange) onPhaseChange(status);
        };
        report(AutoUpdateStatus::downloading(manifest.version));
        downloadImage(manifest, dmg);
        report(AutoUpdateStatus::verifyingSignature(manifest.version));
        // Comes before the attach, so the image's contents are not opened until its digest matches
        // the manifest.
        verifyFileSHA256(dmg, manifest.sha256, manifest.sizeBytes);
        makeFolder(mnt);
        makeFolder(staged);

        // Declared before the attach so that a failed attach is undone as well. Being local to the
        // try block, it runs before the catch below removes the session; on success it leaves the
        // staged bundle and takes away the image.
        const OnExit unmount([&] {
            detachDMG(mnt);
            (void)removeFile(dmg);
        });
        attachReadOnlyDMG(dmg, mnt);
        const std::string mountedApp = mnt + "/" + kBundleName;
        // A link of the expected name inside the image is refused too, since copying from it could
        // lead outside the image.
        if (!isFolderItself(mountedApp)) throw AutoUpdateError::appBundleNotFoundInDMG();
        copyAppBundleWithDitto(mountedApp, stagedApp);
        // Verifies the copy rather than the mounted bundle, because the copy is what outlives the
        // image and is handed to the installation.
        verifyStagedAppBundle(stagedApp, manifest.version, manifest.buildNumber,
                              AutoUpdateSecurityPolicy::pinnedDeveloperIDRequirementString(), publisherKeys_);
        stripQuarantineRecursively(stagedApp);
        // On success the session folder stays behind for the caller;
        // installVerifiedStagedAppAndRelaunch removes it after the swap.
        return StagedUpdate{.stagedAppURL = stagedApp, .sessionDir = session};
    } catch (...) {
        // Removes the whole session, so a rejected image or bundle is not left where a later step
        // could pick it up.
        FileTree::remove(session);
        throw;
    }
}

void AutoUpdateManager::downloadImage(const UpdateManifest& manifest, const std::string& dmgPath) const {
    // Written privately from the first byte, and cut off as soon as it passes what was announced.
    const Descriptor image = createExclusiveFile(dmgPath, 0600);
    if (!image) throwErrno(dmgPath);
    const int64_t cap = AutoUpdateSecurityPolicy::maxDMGBytes;
    // With 1000 bytes announced and a larger cap the limit is 1000; with no size, or 0, it is the
    // cap.
    const int64_t limit = manifest.sizeBytes && *manifest.sizeBytes >= 1 ? std::min(*manifest.sizeBytes, cap) : cap;
    // Both variables are written by onData through references, which works because httpsGet
    // returns its response before they go out of scope. They tell afterwards why the receiver
    // stopped the transfer.
    int64_t received = 0;
    int writeError = 0;
    HttpsRequest request{
        .url = manifest.downloadURL,
        .headers = {},
        .caFile = session_.caFile,
        .idleTimeoutSeconds = kDownloadRequestTimeoutSeconds,
        .totalTimeoutSeconds = session_.timeoutIntervalForResource,
        .onData =
            [&](std::string_view chunk) {
                // The chunk is counted before it is written: with a limit of 1000 and 900
                // received, a chunk of 200 makes 1100, and none of that chunk reaches the file.
                received += static_cast<int64_t>(chunk.size());
                if (received > limit) return false;
                writeError = writeAll(image.get(), chunk);
                return writeError == 0;
            },
        .allowRedirect = [this](const std::string& target) { return redirectDelegate_.allowsRedirect(target); },
    };
    const HttpsResponse response = httpsGet(request);
    // A transfer stopped by onData is not a transport failure, so it gets past this line and is
    // explained by writeError and received below.
    if (auto failure = transferFailure(response)) throw HttpsTransferError(*failure);
    // The status is judged before the size, so an error page longer than the announced image is
    // reported as an HTTP failure.
    validateResponse(response, "downloading DMG.");
    if (writeError != 0) throwErrno(dmgPath, writeError);
    if (received > cap) throw AutoUpdateError::downloadSizeExceeded(received);
    // Getting here with more than the limit but not more than the cap means the limit was the
    // announced size, so sizeBytes has a value. A transfer that is too short is not caught here
    // but by verifyFileSHA256.
    if (received > limit) throw AutoUpdateError::invalidManifest(sizeMismatchText(received, *manifest.sizeBytes));
}

}  // namespace qb
