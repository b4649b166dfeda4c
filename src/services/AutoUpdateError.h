#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "models/Localization.h"
#include "platform/UserDirectories.h"

namespace qb {

// A failure of the self-update. Only the payload fields of the error's own case carry meaning;
// build errors with the named constructors.
class AutoUpdateError : public std::exception {
public:
    enum class Case {
        insecureTransport,                      // detail
        untrustedDownloadHost,                  // detail: the host
        invalidManifest,                        // detail
        incompatibleSystemVersion,              // first: required, second: current, and the system's name
        downgradeOrSameVersionRejected,         // first: remote, second: current
        downloadSizeExceeded,                   // size
        sha256Mismatch,                         // first: expected, second: actual
        stagingDirectoryInsecure,               // detail
        dmgMountFailed,                         // detail
        codeSignatureVerificationFailed,        // detail
        bundleMetadataReplayMismatch,           // first: expectedVersion, second: actualVersion
        readOnlyOrTranslocatedInstallLocation,  // detail: a path
        installationWritePermissionDenied,      // detail: a path or a description
        appManagementPermissionRequired,        // detail (never shown)
        relaunchFailed,                         // detail
        networkFailure,                         // detail
        appBundleNotFoundInDMG,
    };

    static AutoUpdateError insecureTransport(std::string detail);
    static AutoUpdateError untrustedDownloadHost(std::string host);
    static AutoUpdateError invalidManifest(std::string detail);
    static AutoUpdateError incompatibleSystemVersion(std::string systemName, std::string required, std::string current);
    static AutoUpdateError downgradeOrSameVersionRejected(std::string remote, std::string current);
    static AutoUpdateError downloadSizeExceeded(int64_t size);
    static AutoUpdateError sha256Mismatch(std::string expected, std::string actual);
    static AutoUpdateError stagingDirectoryInsecure(std::string detail);
    static AutoUpdateError dmgMountFailed(std::string detail);
    static AutoUpdateError codeSignatureVerificationFailed(std::string detail);
    static AutoUpdateError bundleMetadataReplayMismatch(std::string expectedVersion, std::string actualVersion);
    static AutoUpdateError readOnlyOrTranslocatedInstallLocation(std::string path);
    static AutoUpdateError installationWritePermissionDenied(std::string pathOrDetail);
    static AutoUpdateError appManagementPermissionRequired(std::string detail);
    static AutoUpdateError relaunchFailed(std::string detail);
    static AutoUpdateError networkFailure(std::string detail);
    static AutoUpdateError appBundleNotFoundInDMG();

    Case kind() const { return kind_; }
    const std::string& detail() const { return first_; }
    const std::string& first() const { return first_; }
    const std::string& second() const { return second_; }
    int64_t size() const { return size_; }

    // The message in the given language; the two install-location cases show a path below the
    // home folder as "~/...".
    std::string localizedMessage(ResolvedLanguage lang,
                                 const std::string& homeDirectory = UserDirectories::homeDirectory()) const;
    // The message in the language in force now (L10n::current()).
    std::string errorDescription() const { return localizedMessage(L10n::current()); }
    // The English message.
    const char* what() const noexcept override { return english_.c_str(); }

    bool requiresAppManagementSettings() const { return kind_ == Case::appManagementPermissionRequired; }

    friend bool operator==(const AutoUpdateError& a, const AutoUpdateError& b) {
        return a.kind_ == b.kind_ && a.first_ == b.first_ && a.second_ == b.second_ && a.size_ == b.size_ &&
               a.system_ == b.system_;
    }

private:
    AutoUpdateError(Case kind, std::string first, std::string second = {}, int64_t size = 0, std::string system = {});

    Case kind_;
    std::string first_;
    std::string second_;
    int64_t size_ = 0;
    std::string system_;
    std::string english_;
};

}  // namespace qb
