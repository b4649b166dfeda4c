/*
 * Fetches the update manifest over HTTPS and decides whether it describes something newer than the
 * installed version. The constructor settles the manifest address and then the allowed hosts,
 * which depend on it. fetchLatestManifest checks the address, downloads a bounded body, checks the
 * outcome, final address and status, and only then passes the body to parseAndValidateManifest.
 * Failed checks are thrown as AutoUpdateError, whereas an older or equal version is a normal
 * result with isNewer false.
 */
#include "services/AutoUpdateManager.h"

#include "models/JsonCoding.h"
#include "models/Unicode.h"
#include "platform/HttpsClient.h"
#include "platform/SystemVersion.h"
#include "platform/Url.h"
#include "platform/UserDirectories.h"
#include "services/AutoUpdateError.h"
#include "services/AutoUpdateSecurityPolicy.h"

namespace qb {

namespace {

// Limits how long the transfer may sit idle; the limit on its total duration comes from the
// session configuration.
constexpr long kManifestRequestTimeoutSeconds = 60;

std::string resolvedManifestURL(std::optional<std::string> argument, const MainBundle& bundle) {
    // An explicit address is taken without parsing; a bad one shows up when fetchLatestManifest
    // validates it.
    if (argument) return std::move(*argument);
    // The bundle's address counts only if it parses; otherwise the policy's default is used.
    if (auto fromBundle = bundle.updateManifestURL(); fromBundle && Url::parse(*fromBundle)) return *fromBundle;
    return AutoUpdateSecurityPolicy::defaultManifestURL();
}

std::set<std::string> resolvedHosts(std::optional<std::set<std::string>> argument, const std::string& manifestURL) {
    std::set<std::string> hosts = argument ? std::move(*argument) : AutoUpdateSecurityPolicy::pinnedAllowedHosts();
    // The manifest's own host joins the set, so a custom manifest address works without listing
    // its host separately. An address that is not HTTPS adds nothing.
    if (const auto url = Url::parse(manifestURL);
        url && unicode::lowercased(url->scheme) == "https" && !url->host.empty())
        hosts.insert(url->host);
    // validateEndpointURL looks up a lower-cased host, so an entry kept as "Example.com" would
    // never match.
    std::set<std::string> lower;
    for (const auto& host : hosts) lower.insert(unicode::lowercased(host));
    return lower;
}

std::string defaultStagingRoot() {
    const std::string support = UserDirectories::applicationSupportDirectory();
    // Without a data folder there is nowhere safe to stage: staging then refuses the empty root.
    if (support.empty()) return {};
    return support + "/Quellbarrow/Updates";
}

// Shared by the parser, which passes the full size, and by the download, which passes the bytes
// counted when it stopped.
AutoUpdateError payloadSizeInvalid(int64_t bytes) {
    return AutoUpdateError::invalidManifest("Manifest payload size (" + std::to_string(bytes) + " bytes) is invalid.");
}

bool isLowerHexDigest(const std::string& text) {
    // SHA-256 has 256 bits and a hex digit covers 4, hence 64 characters. Upper-case digits fail,
    // so callers must lower-case first.
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A header value may not carry line breaks or other control characters into the request.
std::string headerSafe(const std::string& text) {
    // "1.2\r\nX: y" becomes "1.2X: y", which stays on one header line. The unsigned cast keeps
    // UTF-8 bytes from 0x80 up, which a signed char would turn negative and drop.
    std::string out;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out.push_back(c);
    return out;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// manifestURL_ must be declared before allowedHosts_, and allowedHosts_ before redirectDelegate_,
// because each is built from the one before.
AutoUpdateManager::AutoUpdateManager(std::optional<std::string> manifestURL,
                                     std::optional<std::set<std::string>> allowedHosts,
                                     std::optional<std::string> stagingRootDirectory,
                                     std::optional<UpdateSessionConfiguration> urlSessionConfiguration,
                                     const MainBundle& mainBundle, const PublisherKeys& publisherKeys)
    : manifestURL_(resolvedManifestURL(std::move(manifestURL), mainBundle)),
      allowedHosts_(resolvedHosts(std::move(allowedHosts), manifestURL_)),
      stagingRootDirectory_(stagingRootDirectory ? std::move(*stagingRootDirectory) : defaultStagingRoot()),
      session_(urlSessionConfiguration.value_or(UpdateSessionConfiguration{})),
      redirectDelegate_(allowedHosts_),
      publisherKeys_(publisherKeys) {}

// Only asks whether a key is held for the expected identifier; no signature is checked here.
bool AutoUpdateManager::canVerifyUpdates() const {
    return publisherKeys_.contains(AutoUpdateSecurityPolicy::expectedTeamID);
}

void AutoUpdateManager::validateEndpointURL(const std::string& text) const {
    const auto url = Url::parse(text);
    // The scheme is judged before the host, so a plain HTTP address on an unlisted host is
    // reported as insecure transport.
    if (!url || unicode::lowercased(url->scheme) != "https") throw AutoUpdateError::insecureTransport(text);
    if (url->host.empty()) throw AutoUpdateError::untrustedDownloadHost("unknown");
    // Hosts match whole: if only "example.com" is listed, "dl.example.com" is refused.
    if (!allowedHosts_.contains(unicode::lowercased(url->host)))
        throw AutoUpdateError::untrustedDownloadHost(url->host);
}

// Returns the failure text, or nothing when the transfer itself did not fail. A stop by the
// receiver counts as no failure, so the caller must check its own reason for stopping, as
// fetchLatestManifest does with `oversized`.
std::optional<std::string> AutoUpdateManager::transferFailure(const HttpsResponse& response) {
    switch (response.outcome) {
        case HttpsResponse::Outcome::failed:
            return response.error;
        case HttpsResponse::Outcome::redirectRefused:
            return "Redirect to " + response.redirectURL + " refused: only HTTPS on a pinned host is followed.";
        case HttpsResponse::Outcome::completed:
        case HttpsResponse::Outcome::stoppedByReceiver:
            break;
    }
    return std::nullopt;
}

void AutoUpdateManager::validateResponse(const HttpsResponse& response, const std::string& action) const {
    // Redirects may have changed the address, so the final one is checked again, and before the
    // status: an error page from an unlisted host is reported as a host problem.
    validateEndpointURL(response.finalURL);
    if (response.status < 200 || response.status > 299)
        throw AutoUpdateError::networkFailure("HTTP " + std::to_string(response.status) + " " + action);
}

ValidatedManifest AutoUpdateManager::parseAndValidateManifest(std::string_view data, const std::string& currentVersion,
                                                              int64_t currentBuild,
                                                              const SemanticVersion& currentOSVersion,
                                                              std::string_view systemName) const {
    // The size is checked before any parsing; a payload of exactly maxManifestBytes is still
    // accepted.
    if (data.empty() || static_cast<int64_t>(data.size()) > AutoUpdateSecurityPolicy::maxManifestBytes)
        throw payloadSizeInvalid(static_cast<int64_t>(data.size()));

    const auto json = parseJson(data);
    if (!json) throw AutoUpdateError::invalidManifest("The data couldn't be read because it isn't valid JSON.");
    auto manifest = UpdateManifest::fromJson(*json);
    if (!manifest) throw AutoUpdateError::invalidManifest(UpdateManifest::decodingFailure(*json));

    const auto remote = SemanticVersion::parse(manifest->version);
    if (!remote) throw AutoUpdateError::invalidManifest("Malformed semantic version '" + manifest->version + "'.");
    const auto current = SemanticVersion::parse(currentVersion);
    if (!current) throw AutoUpdateError::invalidManifest("Malformed installed version '" + currentVersion + "'.");

    // Both identifiers are optional: a missing one passes, a present one must match exactly.
    if (manifest->bundleIdentifier && *manifest->bundleIdentifier != AutoUpdateSecurityPolicy::expectedBundleID)
        throw AutoUpdateError::invalidManifest("Unexpected bundleIdentifier '" + *manifest->bundleIdentifier + "'.");
    if (manifest->teamIdentifier && *manifest->teamIdentifier != AutoUpdateSecurityPolicy::expectedTeamID)
        throw AutoUpdateError::invalidManifest("Unexpected teamIdentifier '" + *manifest->teamIdentifier + "'.");

    const std::string digest = unicode::lowercased(unicode::trimmed(manifest->sha256));
    if (!isLowerHexDigest(digest))
        throw AutoUpdateError::invalidManifest("Manifest sha256 must be a 64-character hex digest.");

    const auto download = Url::parse(manifest->downloadURL);
    // Parsed here first so that a malformed address gets its own message; validateEndpointURL
    // would call it insecure transport.
    if (!download) throw AutoUpdateError::invalidManifest("Malformed downloadURL.");
    validateEndpointURL(manifest->downloadURL);
    if (!unicode::lowercased(download->path).ends_with(".dmg"))
        throw AutoUpdateError::invalidManifest("Update downloadURL must point to a signed update archive.");

    // A missing size is not checked here. Zero and negative sizes get the same error as those
    // above the limit.
    if (manifest->sizeBytes &&
        (*manifest->sizeBytes < 1 || *manifest->sizeBytes > AutoUpdateSecurityPolicy::maxDMGBytes))
        throw AutoUpdateError::downloadSizeExceeded(*manifest->sizeBytes);

    // A system equal to the minimum passes, and an empty or unparsable minimum sets no limit.
    if (manifest->minimumSystemVersion && !manifest->minimumSystemVersion->empty())
        if (const auto minimum = SemanticVersion::parse(*manifest->minimumSystemVersion);
            minimum && currentOSVersion < *minimum)
            throw AutoUpdateError::incompatibleSystemVersion(std::string(systemName), minimum->description(),
                                                             currentOSVersion.description());

    // The build number decides only between equal versions: 2.1.0 build 41 is newer than 2.1.0
    // build 40, but 2.0.9 build 99 is not. Without a build number, an equal version is not newer.
    const bool isNewer =
        *remote > *current || (*remote == *current && manifest->buildNumber && *manifest->buildNumber > currentBuild);
    // Stores the trimmed, lower-cased digest, so users of the result see one form. It must happen
    // before the manifest is moved out.
    manifest->sha256 = digest;
    return ValidatedManifest{.manifest = std::move(*manifest), .isNewer = isNewer};
}

SemanticVersion AutoUpdateManager::runningSystemVersion() {
    // The qb:: prefix is needed: the bare name would find this member function itself.
    if (const auto text = qb::runningSystemVersion())
        if (const auto version = SemanticVersion::parse(*text)) return *version;
    return SemanticVersion{};
}

ValidatedManifest AutoUpdateManager::fetchLatestManifest(const std::string& currentVersion, int64_t currentBuild) {
    // Checked before the request is made, so a refused address causes no network traffic.
    validateEndpointURL(manifestURL_);

    std::string body;
    // Counted apart from body, because the chunk that passes the bound is counted but not
    // appended.
    int64_t received = 0;
    bool oversized = false;
    HttpsRequest request{
        .url = manifestURL_,
        .headers = {"Accept: application/json", "User-Agent: Quellbarrow/" + headerSafe(currentVersion) + " (Linux)"},
        .caFile = session_.caFile,
        .idleTimeoutSeconds = kManifestRequestTimeoutSeconds,
        .totalTimeoutSeconds = session_.timeoutIntervalForResource,
        .onData =
            [&](std::string_view chunk) {
                // If the bound were 100, chunks of 60 and 50 bytes would bring this to 110 and
                // stop the transfer with 60 bytes in body.
                received += static_cast<int64_t>(chunk.size());
                // Stop the transfer as soon as the body passes the bound, instead of reading it whole.
                if (received > AutoUpdateSecurityPolicy::maxManifestBytes) {
                    oversized = true;
                    return false;
                }
                body.append(chunk);
                return true;
            },
        .allowRedirect = [this](const std::string& target) { return redirectDelegate_.allowsRedirect(target); },
    };
    const HttpsResponse response = httpsGet(request);

    // Comes first so that a broken transfer or refused redirect is reported with its own text
    // rather than as a bad address or status.
    if (auto failure = transferFailure(response)) throw AutoUpdateError::networkFailure(*failure);
    validateResponse(response, "fetching update manifest.");
    // Must precede parsing, because body is incomplete after an early stop and would be reported
    // as invalid JSON or accepted as a shorter text.
    if (oversized) throw payloadSizeInvalid(received);
    return parseAndValidateManifest(body, currentVersion, currentBuild, runningSystemVersion(), runningSystemName());
}

}  // namespace qb
