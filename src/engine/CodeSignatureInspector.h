#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/ProcessInfoRecord.h"
#include "platform/AuditToken.h"
#include "platform/CodeIdentity.h"
#include "platform/Digest.h"
#include "platform/InodeStamp.h"

namespace qb {

// Is the code at a path, or a running process, signed, validly, by whom, and is it platform
// code. Never fails: a failure is the all-false summary.
class CodeSignatureInspector {
public:
    // The machine's package provenance and our signed bundles with the built-in keys.
    CodeSignatureInspector();
    explicit CodeSignatureInspector(std::shared_ptr<CodeIdentity> identity);
    static CodeSignatureInspector& shared();

    CodeSignatureSummary inspect(const std::string& executableOrBundlePath, bool computeHash = false);
    // The whole installed application behind a path (every file of its package, its bundle's
    // whole tree), with the main executable's digest; never cached, slow. changedFile names a
    // file of the installation whose content is no longer the recorded one.
    struct InstallationCheck {
        CodeSignatureSummary summary;
        std::optional<std::string> changedFile;
    };
    InstallationCheck inspectInstallation(const std::string& executableOrBundlePath);
    CodeSignatureSummary inspectAuditToken(const AuditToken& token);
    // The same for a token whose running executable was stamped while its process lived (stat
    // of /proc/PID/exe): a verdict on that very stamp answers without opening anything.
    CodeSignatureSummary inspectAuditToken(const AuditToken& token, const InodeStamp& running);
    static std::optional<std::string> sha256Hex(const std::string& path);
    // Stops between two binaries once `stopRequested` answers true.
    void prewarmCommonBinaries(const std::function<bool()>& stopRequested = {});
    static std::string resolveMainExecutable(const std::string& path);

    // Paths whose static check is cached.
    std::size_t cachedPathCount() const;

private:
    struct CacheEntry {
        InodeStamp stamp;
        std::vector<std::pair<std::string, InodeStamp>> dependencies;
        CodeSignatureSummary summary;
    };

    // A running executable's inode; its stamp changes when an upgrade unlinks it.
    struct InodeKey {
        uint64_t dev = 0;
        uint64_t ino = 0;
        friend bool operator==(const InodeKey&, const InodeKey&) = default;
    };
    struct InodeKeyHash {
        std::size_t operator()(const InodeKey& k) const noexcept { return std::hash<uint64_t>{}(k.ino * 31u + k.dev); }
    };
    struct ExecutableEntry {
        InodeStamp stamp;
        std::optional<ContentDigest> digest;  // the content that was checked
        CodeSignatureSummary summary;
    };

    static constexpr std::size_t kCacheBound = 512;

    static const std::vector<std::string>& commonSystemBinaries();
    static CodeSignatureSummary buildSummary(const CodeIdentityFacts& facts, std::optional<std::string> sha256);
    void storeCache(const std::string& path, CacheEntry entry);
    void storeExecutable(const InodeStamp& stamp, std::optional<ContentDigest> digest, CodeSignatureSummary summary);

    std::shared_ptr<CodeIdentity> identity_;
    mutable std::mutex lock_;
    // Static checks by the path exactly as given.
    std::unordered_map<std::string, CacheEntry> cache_;
    // Verdicts by the executable inode they checked, for running processes.
    std::unordered_map<InodeKey, ExecutableEntry, InodeKeyHash> executables_;
};

}  // namespace qb
