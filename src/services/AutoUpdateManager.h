#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/MainBundle.h"
#include "services/PinnedHTTPSRedirectDelegate.h"
#include "services/SemanticVersion.h"
#include "services/UpdateManifest.h"

namespace qb {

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
                               const MainBundle& mainBundle = MainBundle::current());
    virtual ~AutoUpdateManager() = default;
    AutoUpdateManager(const AutoUpdateManager&) = delete;
    AutoUpdateManager& operator=(const AutoUpdateManager&) = delete;

    const std::string& manifestURL() const { return manifestURL_; }
    const std::set<std::string>& allowedHosts() const { return allowedHosts_; }
    const std::string& stagingRootDirectory() const { return stagingRootDirectory_; }

    // Downloads the manifest (HTTPS on a pinned host, redirects vetted) and validates it.
    virtual ValidatedManifest fetchLatestManifest(const std::string& currentVersion, int64_t currentBuild);

    // HTTPS and a pinned host, or insecureTransport / untrustedDownloadHost.
    void validateEndpointURL(const std::string& url) const;
    ValidatedManifest parseAndValidateManifest(std::string_view data, const std::string& currentVersion,
                                               int64_t currentBuild, const SemanticVersion& currentOSVersion) const;

    // The running system's version, 0.0.0 when it cannot be read.
    static SemanticVersion runningSystemVersion();

private:
    std::string manifestURL_;
    std::set<std::string> allowedHosts_;
    std::string stagingRootDirectory_;
    UpdateSessionConfiguration session_;
    PinnedHTTPSRedirectDelegate redirectDelegate_;
};

}  // namespace qb
