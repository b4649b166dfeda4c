#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/CommandPayloadAnalyzer.h"
#include "engine/PreparedPolicy.h"
#include "models/AccessEvent.h"
#include "models/ProcessInfoRecord.h"
#include "models/ProtectedVault.h"
#include "models/TrustRule.h"
#include "platform/Date.h"
#include "platform/ProcessTable.h"
#include "platform/Uuid.h"

namespace qb {

// The engine's decision for one access. Its vault is shared: judged against a prepared policy it
// is the policy's own, so a decision copies no vault.
struct PolicyDecision {
    std::shared_ptr<const ProtectedVault> vault;  // never empty
    std::string touchedPath;                      // as reported, not normalised
    std::string operation;
    AccessVerdict verdict = AccessVerdict::allowed;
    ThreatKind threatKind = ThreatKind::ownerAccess;
    std::string reason;
    std::optional<Uuid> matchedRuleID;

    // Vaults compare by value.
    friend bool operator==(const PolicyDecision& a, const PolicyDecision& b);
};

// Decides whether an access to a vault is allowed. Stateless: one instance serves every thread.
class PolicyEngine {
public:
    enum class OwnerCheck { verified, tampered, supplyChain, notOwner };
    struct OwnerCheckResult {
        OwnerCheck kind = OwnerCheck::notOwner;
        std::string text;  // the reason, or the package manager for supplyChain
        friend bool operator==(const OwnerCheckResult&, const OwnerCheckResult&) = default;
    };

    // --- paths --------------------------------------------------------------------------------
    // Trims, expands "~" and "~/", folds /private/var and /private/tmp, drops trailing slashes.
    // Links, "." and ".." and repeated slashes are left alone.
    static std::string normalizePath(std::string_view path, std::string_view homeDirectory);
    // Browser caches that never hold secrets (GPU, shader, code caches, crash dumps).
    static bool isNonSecretRuntimeCachePath(std::string_view path);
    // Equal to the prefix or under it; both sides already normalised.
    static bool pathMatchesVaultPrefix(std::string_view path, std::string_view vaultPrefix);

    // --- file-access policy ---------------------------------------------------------------------
    // The more permissive of the two modes.
    static VaultProtectionMode resolveEffectiveMode(VaultProtectionMode globalMode, VaultProtectionMode vaultMode);
    std::optional<PolicyDecision> evaluateFileAccess(const ProcessInfoRecord& actor, const std::string& touchedPath,
                                                     const std::string& operation,
                                                     const std::vector<ProtectedVault>& vaults,
                                                     const std::vector<TrustRule>& rules,
                                                     VaultProtectionMode globalMode,
                                                     const std::string& homeDirectory, Date now) const;
    std::optional<PolicyDecision> evaluatePayloadMatch(const ProcessInfoRecord& actor, const PayloadTargetMatch& match,
                                                       const std::vector<ProtectedVault>& vaults,
                                                       const std::vector<TrustRule>& rules,
                                                       VaultProtectionMode globalMode,
                                                       const std::string& homeDirectory, Date now) const;
    // Raises a blocking payload decision for a network sink, a link alias or a script body.
    static PolicyDecision upgradedForPayload(PolicyDecision decision, const ProcessInfoRecord& actor,
                                             const PayloadTargetMatch& match);
    // The trust-rule step shared by the command-line policies; nothing when no rule matches.
    static std::optional<PolicyDecision> evaluateCLITrustRules(const ProcessInfoRecord& actor,
                                                               const ProtectedVault& vault,
                                                               VaultProtectionMode effectiveMode,
                                                               const std::string& touchedPath,
                                                               const std::string& operation,
                                                               const std::vector<TrustRule>& rules, Date now);
    bool allowsUnidentifiedOpen(const std::string& path, const std::vector<ProtectedVault>& vaults,
                                VaultProtectionMode globalMode, const std::string& homeDirectory) const;

    // --- the same decisions against a prepared policy: equal results, nothing derived twice --------
    std::optional<PolicyDecision> evaluateFileAccess(const ProcessInfoRecord& actor, const std::string& touchedPath,
                                                     const std::string& operation, const PreparedPolicy& policy,
                                                     Date now) const;
    std::optional<PolicyDecision> evaluatePayloadMatch(const ProcessInfoRecord& actor, const PayloadTargetMatch& match,
                                                       const PreparedPolicy& policy, Date now) const;
    bool allowsUnidentifiedOpen(const std::string& path, const PreparedPolicy& policy) const;
    // The policy's own vault, or nothing.
    const ProtectedVault* matchingVault(std::string_view path, const PreparedPolicy& policy) const;

    // --- command lines ----------------------------------------------------------------------------
    // Judges a process by its command line alone; the SSH step uses the current user's home.
    std::optional<PolicyDecision> evaluateCommandLineThreat(const ProcessInfoRecord& actor,
                                                            const std::vector<ProtectedVault>& vaults,
                                                            const std::vector<TrustRule>& rules,
                                                            VaultProtectionMode globalMode, Date now) const;
    std::optional<PolicyDecision> evaluateCommandLineThreat(const ProcessInfoRecord& actor,
                                                            const std::vector<ProtectedVault>& vaults,
                                                            const std::vector<TrustRule>& rules,
                                                            VaultProtectionMode globalMode, Date now,
                                                            const std::string& homeDirectory) const;
    // A desktop secret-store tool asked for secrets (secret-tool lookup, kwallet-query -r, ...),
    // run as the process itself or inside a shell's command string; texts lower-cased.
    struct SecretStoreQuery {
        std::string_view tool;
        std::string_view toolPath;
        std::string_view query;
    };
    static std::optional<SecretStoreQuery> secretStoreQuery(std::string_view lowerName, std::string_view lowerCommand,
                                                            bool commandString);
    // A desktop dialog asking for a hidden answer (zenity --password, zenity --entry --hide-text,
    // kdialog --password), the Linux members of the hidden-answer prompt family; texts lower-cased.
    struct PasswordDialog {
        std::string_view tool;
        std::string_view options;
    };
    static std::optional<PasswordDialog> passwordDialog(std::string_view lowerName, std::string_view lowerCommand,
                                                        bool commandString);
    std::optional<PolicyDecision> evaluateSSHClientOrAgentCommand(const ProcessInfoRecord& actor,
                                                                  const std::vector<ProtectedVault>& vaults,
                                                                  const std::vector<TrustRule>& rules,
                                                                  VaultProtectionMode globalMode,
                                                                  const std::string& homeDirectory, Date now) const;

    // --- vault matching and owners --------------------------------------------------------------
    std::optional<ProtectedVault> matchingVault(std::string_view path, const std::vector<ProtectedVault>& vaults,
                                                const std::string& homeDirectory) const;
    static bool isTrustedCLIInstallLocation(std::string_view executablePath, std::string_view processName);
    static bool isAppleSystemBinaryPath(std::string_view executablePath);
    // table: where a housekeeping cat's standard output and its liveness are read.
    static bool isAppleTerminalShellSessionArchiverFast(pid_t pid, std::string_view executablePath,
                                                        const std::vector<std::string>& arguments,
                                                        const std::optional<std::string>& touchedPath,
                                                        const std::string& homeDirectory,
                                                        const ProcessTable& table = ProcessTable::system());
    static bool isAppleTerminalShellSessionArchiver(const ProcessInfoRecord& actor,
                                                    const std::optional<std::string>& touchedPath,
                                                    const std::string& homeDirectory);
    static bool cliMatchesScopedVaultTarget(std::string_view processName, std::string_view vaultID,
                                            std::string_view touchedPath, const std::string& homeDirectory);
    OwnerCheckResult verifyOwner(const ProcessInfoRecord& actor, const ProtectedVault& vault,
                                 const std::string& touchedPath, const std::string& homeDirectory) const;
    // With the answer, already known, to whether the touched path is an SSH agent socket.
    OwnerCheckResult verifyOwner(const ProcessInfoRecord& actor, const ProtectedVault& vault,
                                 const std::string& touchedPath, const std::string& homeDirectory,
                                 bool touchedPathIsAgentSocket) const;
    // This application's own process: our pid, running the file /proc/self/exe names.
    static bool isSelf(const ProcessInfoRecord& actor);

    // The verdict of a threat under a mode: hold, stop or watch.
    static AccessVerdict blockingVerdict(VaultProtectionMode effectiveMode);
};

}  // namespace qb
