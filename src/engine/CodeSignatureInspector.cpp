/*
 * Answers who signed a program and whether that still holds, from two tables behind one lock:
 * cache_ by path, executables_ by the inode of the program file. A path check that yields an
 * executable stamp fills both, so a process running that file can be answered without a check of
 * its own. Identity checks and hashing run outside the lock, so two threads may do the same work,
 * and the later store wins.
 */
#include "engine/CodeSignatureInspector.h"

#include <sys/stat.h>

#include "platform/FileSystem.h"
#include "platform/BundleInfo.h"
#include "platform/Digest.h"
#include "platform/ProcessExecutable.h"

namespace qb {

CodeSignatureInspector::CodeSignatureInspector() : CodeSignatureInspector(makeLinuxCodeIdentity(builtInPublisherKeys())) {}

CodeSignatureInspector::CodeSignatureInspector(std::shared_ptr<CodeIdentity> identity) : identity_(std::move(identity)) {}

CodeSignatureInspector& CodeSignatureInspector::shared() {
    static CodeSignatureInspector instance;
    return instance;
}

const std::vector<std::string>& CodeSignatureInspector::commonSystemBinaries() {
    static const std::vector<std::string> paths = {
        "/bin/zsh",         "/bin/bash",        "/bin/sh",         "/bin/cat",         "/bin/cp",
        "/bin/dd",          "/bin/ln",          "/usr/bin/head",   "/usr/bin/tail",    "/usr/bin/base64",
        "/usr/bin/curl",    "/usr/bin/tar",     "/usr/bin/zip",    "/usr/bin/python3", "/usr/bin/sqlite3",
        "/usr/bin/openssl", "/usr/bin/grep",    "/usr/bin/awk",    "/usr/bin/sed",     "/usr/bin/security",
        "/usr/bin/osascript", "/usr/bin/ssh",   "/usr/bin/scp",    "/usr/bin/sftp",    "/usr/bin/git",
        "/usr/bin/pbpaste",
    };
    return paths;
}

CodeSignatureSummary CodeSignatureInspector::buildSummary(const CodeIdentityFacts& facts,
                                                          std::optional<std::string> sha256) {
    CodeSignatureSummary s;
    s.bundleID = facts.identifier;
    s.teamID = facts.teamIdentifier;
    s.signingAuthority = facts.authority;
    s.isAdHoc = false;  // no such signature here
    // A team identifier alone does not count as signed, and facts that are valid but carry neither
    // identifier nor authority give isValid false.
    s.isSigned = s.bundleID.has_value() || s.signingAuthority.has_value();
    s.isValid = facts.isValid && s.isSigned;
    s.isApplePlatformBinary = facts.isValid && facts.isPlatform;
    s.sha256 = std::move(sha256);
    return s;
}

CodeSignatureSummary CodeSignatureInspector::inspect(const std::string& executableOrBundlePath, bool computeHash) {
    const std::string& path = executableOrBundlePath;
    if (path.empty()) return {};
    // Taken before the check: if the file changes meanwhile, the result is stored under the old
    // stamp and the next look misses it. Without a stamp nothing is cached for the path.
    const auto stamp = InodeStamp::ofLink(path);

    // A request for the hash goes past the cache, as a stored summary may lack one. Its result is
    // stored all the same, so a later plain call can return a digest too.
    if (stamp && !computeHash) {
        // Copied out so that the dependencies are stamped without holding the lock.
        std::optional<CacheEntry> hit;
        {
            std::lock_guard guard(lock_);
            const auto it = cache_.find(path);
            if (it != cache_.end() && it->second.stamp == *stamp) hit = it->second;
        }
        if (hit) {
            bool unchanged = true;
            for (const auto& [dependency, dependencyStamp] : hit->dependencies) {
                // A dependency that can no longer be stamped compares as different, so its loss
                // also forces a new check.
                if (InodeStamp::ofLink(dependency) != dependencyStamp) {
                    unchanged = false;
                    break;
                }
            }
            if (unchanged) return hit->summary;
        }
    }

    const auto facts = identity_->identifyPath(path);
    if (!facts) {
        CodeSignatureSummary unknown;
        if (computeHash) unknown.sha256 = sha256Hex(path);
        // Stored without dependencies: this answer stands until the path's own stamp changes or
        // the table is emptied.
        if (stamp) storeCache(path, CacheEntry{*stamp, {}, unknown});
        return unknown;
    }
    const auto summary = buildSummary(*facts, computeHash ? sha256Hex(resolveMainExecutable(path)) : std::nullopt);
    if (stamp) storeCache(path, CacheEntry{*stamp, facts->dependencies, summary});
    if (facts->executableStamp) {
        // What a process running this very file will be told: never hashed, all-false unless valid.
        CodeSignatureSummary running = summary.isValid ? summary : CodeSignatureSummary{};
        running.sha256.reset();
        // Without a digest, an invalid verdict cannot be carried over to a new stamp; it ends with
        // the stamp it was given for.
        storeExecutable(*facts->executableStamp, summary.isValid ? facts->executableDigest : std::nullopt,
                        std::move(running));
    }
    return summary;
}

CodeSignatureInspector::InstallationCheck CodeSignatureInspector::inspectInstallation(const std::string& path) {
    if (path.empty()) return {};
    const auto facts = identity_->identifyInstallation(path);
    if (!facts) {
        InstallationCheck unknown;
        // With nothing identified, the digest of the path itself is all the caller learns.
        unknown.summary.sha256 = sha256Hex(path);
        return unknown;
    }
    return {buildSummary(*facts, sha256Hex(resolveMainExecutable(path))), facts->changedFile};
}

// Tries the cheapest proof first: the same stamp, then the same content under a new stamp, then a
// full identity check.
CodeSignatureSummary CodeSignatureInspector::inspectAuditToken(const AuditToken& token) {
    const auto executable = ProcessExecutable::open(token);
    if (!executable) return {};
    std::optional<ExecutableEntry> known;
    {
        std::lock_guard guard(lock_);
        const auto it = executables_.find(InodeKey{executable->stamp.dev, executable->stamp.ino});
        if (it != executables_.end()) known = it->second;
    }
    if (known) {
        if (known->stamp == executable->stamp) return known->summary;
        // Same inode, new stamp: an upgrade unlinked it (the change time moved), or it was
        // rewritten. The verdict stands only while the inode holds the content that was checked.
        if (known->digest && executable->file) {
            // Read through the open descriptor, not the path, which may name another file by now,
            // and with the recorded digest's kind so the two can be compared.
            const auto now = digestHexOfDescriptor(executable->file.fd(), known->digest->kind);
            if (now && *now == known->digest->hex) {
                // Stored under the new stamp, so the next look matches without hashing again.
                storeExecutable(executable->stamp, known->digest, known->summary);
                return known->summary;
            }
        }
    }
    // Nothing is stored here, so a later call tries again.
    if (!executable->file) return {};
    const auto facts = identity_->identifyExecutable(executable->path, executable->file.fd());
    const bool valid = facts && facts->isValid;
    // An invalid result also loses its identifier and authority: the caller gets the all-false
    // summary.
    const CodeSignatureSummary summary = valid ? buildSummary(*facts, std::nullopt) : CodeSignatureSummary{};
    storeExecutable(executable->stamp, valid ? facts->executableDigest : std::nullopt, summary);
    return summary;
}

CodeSignatureSummary CodeSignatureInspector::inspectAuditToken(const AuditToken& token, const InodeStamp& running) {
    {
        // The lock is released before the fallback below, which takes it again; the mutex is not
        // recursive.
        std::lock_guard guard(lock_);
        const auto it = executables_.find(InodeKey{running.dev, running.ino});
        if (it != executables_.end() && it->second.stamp == running) return it->second.summary;
    }
    return inspectAuditToken(token);
}

std::optional<std::string> CodeSignatureInspector::sha256Hex(const std::string& path) { return sha256HexOfFile(path); }

void CodeSignatureInspector::prewarmCommonBinaries(const std::function<bool()>& stopRequested) {
    for (const auto& path : commonSystemBinaries()) {
        if (stopRequested && stopRequested()) return;
        // The summary is dropped; the call is made for the entries it leaves in the tables.
        if (pathExists(path)) inspect(path, false);
    }
}

std::string CodeSignatureInspector::resolveMainExecutable(const std::string& path) {
    // "/x/Foo.app" whose info names "Foo" gives "/x/Foo.app/Contents/MacOS/Foo". A path with a
    // trailing slash does not match and comes back as it is, as does a bundle without a readable
    // name.
    if (!path.ends_with(".app")) return path;
    const auto info = BundleInfo::read(path);
    const auto name = info ? info->executableName() : std::nullopt;
    return name ? path + "/Contents/MacOS/" + *name : path;
}

std::size_t CodeSignatureInspector::cachedPathCount() const {
    std::lock_guard guard(lock_);
    return cache_.size();
}

void CodeSignatureInspector::storeCache(const std::string& path, CacheEntry entry) {
    std::lock_guard guard(lock_);
    // Tested before the insert, so the table can reach 513 entries; the next store then empties
    // it. That costs repeated checks, not answers.
    if (cache_.size() > kCacheBound) cache_.clear();
    cache_.insert_or_assign(path, std::move(entry));
}

void CodeSignatureInspector::storeExecutable(const InodeStamp& stamp, std::optional<ContentDigest> digest,
                                             CodeSignatureSummary summary) {
    std::lock_guard guard(lock_);
    if (executables_.size() > kCacheBound) executables_.clear();
    // One entry per inode: a new stamp replaces the verdict held for the old one.
    executables_.insert_or_assign(InodeKey{stamp.dev, stamp.ino},
                                  ExecutableEntry{stamp, std::move(digest), std::move(summary)});
}

}  // namespace qb
