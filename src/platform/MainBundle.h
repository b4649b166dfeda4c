#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/BundleInfo.h"

namespace qb {

// The running application's bundle: the ".app" folder above Contents/MacOS/ of /proc/self/exe,
// or none when we run from a plain build tree. The settings, the update and the shell read the
// installed version and the manifest override through it.
struct MainBundle {
    static constexpr const char* kDefaultShortVersion = "1.0.0";
    static constexpr int64_t kDefaultBuild = 1;

    std::optional<std::string> bundlePath;  // the ".app" folder
    std::string executablePath;             // the running executable, links resolved
    std::optional<BundleInfo> info;         // its Info.plist, when readable

    // The process's own bundle, read once on first use.
    static const MainBundle& current();
    // The bundle around an executable path (tests build one in a scratch folder).
    static MainBundle forExecutable(const std::string& executablePath);

    // CFBundleShortVersionString ("1.0.0" when missing); the build's own version without a bundle.
    std::string shortVersion() const;
    // CFBundleVersion as a decimal integer with an optional sign (1 when missing or not a number).
    int64_t buildNumber() const;
    // The Info.plist's "QBUpdateManifestURL"; never set without a bundle.
    std::optional<std::string> updateManifestURL() const;
};

}  // namespace qb
