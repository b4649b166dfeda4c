#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/CodeIdentity.h"
#include "platform/Date.h"
#include "platform/MainBundle.h"
#include "platform/MainQueue.h"
#include "platform/SpawnedProcess.h"
#include "services/AutoUpdateError.h"
#include "services/AutoUpdateStatus.h"
#include "services/PinnedHTTPSRedirectDelegate.h"
#include "services/SemanticVersion.h"
#include "services/UpdateManifest.h"

namespace qb {

struct HttpsResponse;

// What the network session of the update manager may vary. The transport's safety (HTTPS only,
// TLS 1.2 or later, peer verified, no cookies, no cache) is not among it.
struct UpdateSessionConfiguration {
    long timeoutIntervalForRequest = 30;    // seconds without data
    long timeoutIntervalForResource = 300;  // seconds for a whole transfer
    std::string caFile;                     // PEM trust anchors; empty: the system's store
};

// A fetched manifest that passed every check, and whether it is newer than the running build.
struct ValidatedManifest {
    UpdateManifest manifest;
    bool isNewer = false;
};

// A verified bundle staged for installation, and the session folder that holds it.
struct StagedUpdate {
    std::string stagedAppURL;  // <session>/Staged/Quellbarrow.app
    std::string sessionDir;
};

using UpdatePhaseHandler = std::function<void(const AutoUpdateStatus&)>;

// The self-update's service object. Its operations block the calling thread (the coordinator
// runs them off the main thread) and throw AutoUpdateError; they are virtual so the
// coordinator's tests can put a fake in its place.
class AutoUpdateManager {
public:
    // manifestURL: else the main bundle's "QBUpdateManifestURL" when it parses, else the default.
    // allowedHosts: else the pinned host; the manifest address's own host is added when it is
    // https. stagingRootDirectory: else <Application Support>/Quellbarrow/Updates (not created).
    explicit AutoUpdateManager(std::optional<std::string> manifestURL = std::nullopt,
                               std::optional<std::set<std::string>> allowedHosts = std::nullopt,
                               std::optional<std::string> stagingRootDirectory = std::nullopt,
                               std::optional<UpdateSessionConfiguration> urlSessionConfiguration = std::nullopt,
                               const MainBundle& mainBundle = MainBundle::current(),
                               const PublisherKeys& publisherKeys = builtInPublisherKeys());
    virtual ~AutoUpdateManager() = default;
    AutoUpdateManager(const AutoUpdateManager&) = delete;
    AutoUpdateManager& operator=(const AutoUpdateManager&) = delete;

    const std::string& manifestURL() const { return manifestURL_; }
    const std::set<std::string>& allowedHosts() const { return allowedHosts_; }
    const std::string& stagingRootDirectory() const { return stagingRootDirectory_; }
    // Whether this build holds the pinned publisher's key. Without it no update can verify, so
    // none is ever asked for: the build's updates come from its package manager.
    bool canVerifyUpdates() const;

    // Downloads the manifest (HTTPS on a pinned host, redirects vetted) and validates it.
    virtual ValidatedManifest fetchLatestManifest(const std::string& currentVersion, int64_t currentBuild);

    // Downloads the manifest's image into a fresh session folder, checks its size and SHA-256,
    // extracts it and stages the bundle it holds once that bundle verifies. Reports
    // downloading and verifyingSignature on the calling thread. Any failure removes the session.
    virtual StagedUpdate downloadAndStageVerifiedUpdate(const UpdateManifest& manifest,
                                                        const std::string& currentVersion, int64_t currentBuild,
                                                        const UpdatePhaseHandler& onPhaseChange = {});

    // A step run on the main queue's thread that may end later: it calls `done` (from any
    // thread) once it has. Dropping every copy of `done` uncalled fails the step.
    using MainThreadStep = std::function<void(std::function<void()> done)>;

    // Replaces the bundle at targetAppURL with the staged one (verified again), through a
    // temporary copy and a backup beside it, and starts the new copy. prepareForRelaunch and
    // triggerCleanTermination run on mainQueue's thread, and the operation waits for each (for
    // prepareForRelaunch, until it says it is done), until the queue drops the task unrun or
    // the waits are abandoned: then it fails; relaunchHandler, when given, replaces the default
    // relaunch and runs on the calling thread. Called off the main thread.
    virtual void installVerifiedStagedAppAndRelaunch(const std::string& stagedAppURL, const UpdateManifest& manifest,
                                                     const std::string& targetAppURL, MainQueue& mainQueue,
                                                     const MainThreadStep& prepareForRelaunch,
                                                     const std::function<void(const std::string&)>& relaunchHandler,
                                                     const std::function<void()>& triggerCleanTermination);

    // The main thread will run no more tasks of ours (its owner is ending): an install waiting
    // for it fails at once, and so does every later wait.
    void abandonMainThreadWaits();

    // A new "session-<UUID>" folder (0700) under the staging root, which is made 0700 first.
    std::string createSecureStagingSessionDirectory() const;
    // Removes session folders created more than an hour before now; never fails.
    void pruneStaleUpdateSessions() const;
    void pruneStaleUpdateSessions(Date now) const;

    // The checks and tools of staging and installation. Failures throw AutoUpdateError, or
    // std::system_error for a failed file operation.
    static void verifySecureOwnedDirectory(const std::string& path);
    static void verifyFileSHA256(const std::string& path, const std::string& expectedHex,
                                 std::optional<int64_t> expectedSizeBytes);
    // The signature check that requirementString names (our bundle signature with a key of
    // publisherKeys, our identifier and team), then the announced version and build.
    static void verifyStagedAppBundle(const std::string& bundlePath, const std::string& expectedVersion,
                                      std::optional<int64_t> expectedBuildNumber,
                                      const std::string& requirementString, const PublisherKeys& publisherKeys);
    static void attachReadOnlyDMG(const std::string& dmgPath, const std::string& mountPointPath);
    static void detachDMG(const std::string& mountPointPath);
    static void copyAppBundleWithDitto(const std::string& from, const std::string& to);
    static void stripQuarantineRecursively(const std::string& path);

    // The path itself, standardized (this system has no translocation).
    static std::string resolveUntranslocatedBundleURL(const std::string& path);
    static void validateTargetInstallBundleURL(const std::string& path);
    static AutoUpdateError classifyBundleWriteError(const std::exception& error, const std::string& targetPath,
                                                    const std::string& parentDir);
    // Starts the bundle's main executable in a session of its own, standard streams on /dev/null.
    static std::unique_ptr<SpawnedProcess> launchReplacementApplicationInstance(const std::string& bundlePath);

    // HTTPS and a pinned host, or insecureTransport / untrustedDownloadHost.
    void validateEndpointURL(const std::string& url) const;
    // `systemName` names the running system in the version error ("Debian GNU/Linux").
    ValidatedManifest parseAndValidateManifest(std::string_view data, const std::string& currentVersion,
                                               int64_t currentBuild, const SemanticVersion& currentOSVersion,
                                               std::string_view systemName) const;

    // The running system's version, 0.0.0 when it cannot be read.
    static SemanticVersion runningSystemVersion();

private:
    struct MainThreadHop;
    // Runs the step on the main queue's thread (at once when already there) and waits until
    // it is done.
    void hopToMainAndWait(MainQueue& queue, const MainThreadStep& step);

    // Why the transfer ended without a response (a transport failure or a refused redirect);
    // nullopt when one arrived, whole or stopped by the receiver.
    static std::optional<std::string> transferFailure(const HttpsResponse& response);
    // The response's final endpoint must pass validateEndpointURL and its status be 2xx;
    // `action` ends the status failure's text ("fetching update manifest.").
    void validateResponse(const HttpsResponse& response, const std::string& action) const;
    // Streams the image into dmgPath (created 0600), stopping past sizeBytes or the cap.
    void downloadImage(const UpdateManifest& manifest, const std::string& dmgPath) const;

    std::string manifestURL_;
    std::set<std::string> allowedHosts_;
    std::string stagingRootDirectory_;
    UpdateSessionConfiguration session_;
    PinnedHTTPSRedirectDelegate redirectDelegate_;
    PublisherKeys publisherKeys_;

    std::mutex hopLock_;
    std::weak_ptr<MainThreadHop> currentHop_;
    bool mainThreadAbandoned_ = false;
};

}  // namespace qb
