#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/ProcessInfoRecord.h"
#include "models/ProtectedVault.h"
#include "models/TrustRule.h"

namespace qb {

// The inputs of many policy decisions, with what every decision would otherwise derive from them
// again worked out once: each enabled vault's monitored prefixes normalised for the home folder,
// the SSH vault that agent sockets belong to, and the trust rules by the executable path they
// name. Immutable once built, so any number of threads may decide against one.
class PreparedPolicy {
public:
    using SharedVault = std::shared_ptr<const ProtectedVault>;

    PreparedPolicy(std::vector<ProtectedVault> vaults, std::vector<TrustRule> rules, VaultProtectionMode globalMode,
                   std::string homeDirectory);

    const std::vector<ProtectedVault>& vaults() const { return vaults_; }
    const std::vector<TrustRule>& rules() const { return rules_; }
    VaultProtectionMode globalMode() const { return globalMode_; }
    const std::string& homeDirectory() const { return homeDirectory_; }
    // The vault at this index of vaults(), shared: a decision keeps it without copying it.
    const SharedVault& sharedVault(size_t index) const { return sharedVaults_[index]; }

    // The same inputs without the rule of this id.
    PreparedPolicy withoutRule(const Uuid& id) const;

    struct VaultMatch {
        // Index into vaults(); absent when no enabled vault covers the path.
        std::optional<size_t> vault;
        // Whether the path, as reported, is an SSH agent socket; only known once a vault matched.
        bool agentSocket = false;
    };
    // The vault PolicyEngine::matchingVault picks for this path, with the agent-socket answer that
    // the rest of the decision needs, each looked up once.
    VaultMatch matchVault(std::string_view path) const;

    // Calls `visit` with each rule that can match this process, in list order, until it returns
    // false. The rules skipped name another executable path and no signed identity.
    template <class Visit>
    void forEachCandidateRule(const ProcessInfoRecord& actor, Visit&& visit) const {
        const std::vector<size_t>& byPath = rulesFor(actor.executablePath);
        // Both lists ascend: merge them, a rule in both once.
        size_t a = 0, b = 0;
        while (a < byPath.size() || b < identityRules_.size()) {
            size_t next;
            if (b == identityRules_.size() || (a < byPath.size() && byPath[a] < identityRules_[b])) {
                next = byPath[a++];
            } else if (a == byPath.size() || identityRules_[b] < byPath[a]) {
                next = identityRules_[b++];
            } else {
                next = byPath[a++];
                ++b;
            }
            if (!visit(rules_[next])) return;
        }
    }

private:
    struct Prefix {
        std::string path;
        size_t score = 0;
        size_t vault = 0;
    };
    void index();
    const std::vector<size_t>& rulesFor(const std::string& executablePath) const;

    std::vector<ProtectedVault> vaults_;
    std::vector<SharedVault> sharedVaults_;
    std::vector<TrustRule> rules_;
    VaultProtectionMode globalMode_;
    std::string homeDirectory_;

    // Every enabled vault's prefixes, best score first; among equal scores, in list order.
    std::vector<Prefix> prefixes_;
    // The same by the hash of their text, as positions in prefixes_: a path's candidates are its
    // own leading components. Those ending in "/.s3cfg" also cover "-", "." and "_" suffixes and
    // are looked at one by one.
    std::unordered_multimap<size_t, size_t> prefixesByHash_;
    std::vector<size_t> suffixedPrefixes_;
    std::optional<size_t> sshVault_;
    // Rule indices by the canonical form of their executable path, and the indices of rules that
    // a verified team and bundle identity can match wherever the program lies; both ascending.
    std::map<std::string, std::vector<size_t>, std::less<>> rulesByPath_;
    std::vector<size_t> identityRules_;
};

}  // namespace qb
