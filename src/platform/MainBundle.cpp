/*
 * Builds a description of the bundle around an executable and answers version questions from it.
 * forExecutable fills the path, then the bundle, then its Info.plist, each step needing the one
 * before; the getters fall back when a step gave nothing.
 */
#include "platform/MainBundle.h"

#include <unistd.h>

#include "platform/DecimalText.h"
#include "platform/ProcessTable.h"
#include "platform/SignedBundleIdentity.h"

namespace qb {

MainBundle MainBundle::forExecutable(const std::string& executablePath) {
    MainBundle bundle;
    bundle.executablePath = executablePath;
    bundle.bundlePath = SignedBundleIdentity::bundleForExecutable(executablePath);
    if (bundle.bundlePath) bundle.info = BundleInfo::read(*bundle.bundlePath);
    return bundle;
}

const MainBundle& MainBundle::current() {
    // Initialised once, even with racing threads; an unknown executable path becomes an empty
    // string.
    static const MainBundle bundle = forExecutable(ProcessTable::system().executablePath(::getpid()).value_or(""));
    return bundle;
}

std::string MainBundle::shortVersion() const {
    if (!bundlePath) return QB_VERSION;
    // A bundle without a readable version reports the default, not QB_VERSION, which is for runs
    // without a bundle.
    if (info)
        if (auto version = info->string("CFBundleShortVersionString")) return *version;
    return kDefaultShortVersion;
}

int64_t MainBundle::buildNumber() const {
    if (info)
        if (auto text = info->string("CFBundleVersion"))
            if (auto value = parseSignedDecimal(*text)) return *value;
    return kDefaultBuild;
}

std::optional<std::string> MainBundle::updateManifestURL() const {
    if (!bundlePath || !info) return std::nullopt;
    return info->string("QBUpdateManifestURL");
}

}  // namespace qb
