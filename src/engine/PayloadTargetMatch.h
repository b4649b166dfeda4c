#pragma once

#include <string>

namespace qb {

// A protected path that a command line or the script it runs names.
struct PayloadTargetMatch {
    std::string matchedPath;  // canonical and normalised
    std::string rawArgument;  // the argument as received, or the script's canonical path for a script hit
    bool isSymlinkAlias = false;
    bool isScriptBodyMatch = false;

    friend bool operator==(const PayloadTargetMatch&, const PayloadTargetMatch&) = default;
};

}  // namespace qb
