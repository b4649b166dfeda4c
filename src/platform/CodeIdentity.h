#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Digest.h"
#include "platform/InodeStamp.h"

namespace qb {

// What one code-identity backend learnt about some code.
struct CodeIdentityFacts {
    bool isSigned = false;
    bool isValid = false;
    // Code of the operating system's own packages.
    bool isPlatform = false;
    std::optional<std::string> identifier;
    std::optional<std::string> teamIdentifier;
    std::optional<std::string> authority;
    // The executable whose content was checked, and its stamp taken before it was read.
    std::string executablePath;
    std::optional<InodeStamp> executableStamp;
    // The checked content of that executable, so a later look at the same inode can tell
    // whether it still holds that content.
    std::optional<ContentDigest> executableDigest;
    // The verdict holds only while each of these paths still has this lstat stamp.
    std::vector<std::pair<std::string, InodeStamp>> dependencies;
    // Why the code is not valid; empty when it is.
    std::string failure;
    // A file installed with the code whose content no longer is the recorded one.
    std::optional<std::string> changedFile;
};

// Public Ed25519 keys (raw 32 bytes) pinned for each publisher's team identifier.
using PublisherKeys = std::map<std::string, std::array<uint8_t, 32>>;

// Answers who signed some code. A backend answers nothing for code it does not know,
// so the next backend may try.
class CodeIdentity {
public:
    virtual ~CodeIdentity() = default;

    // The static code at a path: an executable file or a bundle folder.
    virtual std::optional<CodeIdentityFacts> identifyPath(const std::string& path) = 0;

    // The exact file that fd refers to (a running process's executable, which may since have
    // been replaced or deleted on disk), loaded from loadedFromPath.
    virtual std::optional<CodeIdentityFacts> identifyExecutable(const std::string& loadedFromPath, int fd) = 0;

    // The static code at a path with everything installed with it (a package's every file), for
    // a check of the whole application rather than of one executable. Slow: it reads it all.
    virtual std::optional<CodeIdentityFacts> identifyInstallation(const std::string& path) { return identifyPath(path); }
};

// Consults its backends in order; the first that knows the code answers.
class CodeIdentityChain final : public CodeIdentity {
public:
    explicit CodeIdentityChain(std::vector<std::shared_ptr<CodeIdentity>> backends);

    std::optional<CodeIdentityFacts> identifyPath(const std::string& path) override;
    std::optional<CodeIdentityFacts> identifyExecutable(const std::string& loadedFromPath, int fd) override;
    std::optional<CodeIdentityFacts> identifyInstallation(const std::string& path) override;

private:
    std::vector<std::shared_ptr<CodeIdentity>> backends_;
};

// Package provenance first, then our signed bundles verified against keys.
std::shared_ptr<CodeIdentity> makeLinuxCodeIdentity(PublisherKeys keys);

// "TEAM:HEX,TEAM:HEX" (64 hexadecimal digits each); malformed entries are left out.
PublisherKeys parsePublisherKeys(std::string_view setting);

// The publisher keys this build trusts (the QB_PUBLISHER_KEYS build setting).
const PublisherKeys& builtInPublisherKeys();

}  // namespace qb
