#include "engine/PolicyEngine.h"

#include <array>

#include "engine/ExfiltrationHeuristicEngine.h"
#include "engine/ProcessInspector.h"
#include "engine/TextMatch.h"
#include "models/Unicode.h"

namespace qb {

using namespace text;

namespace {

// The last entry is Chromium's crash folder on Linux, the counterpart of "/Crashpad/", which
// Debian's chromium launcher sweeps with find on every start.
constexpr std::array<std::string_view, 12> kRuntimeCacheMarkers = {
    "/GPUCache/",   "/GraphiteDawnCache/", "/DawnGraphiteCache/", "/DawnWebGPUCache/",
    "/DawnCache/",  "/ShaderCache/",       "/GrShaderCache/",     "/Code Cache/",
    "/Service Worker/CacheStorage/", "/Cache/Cache_Data/", "/Crashpad/", "/Crash Reports/"};

// Trimming without allocating when the path has no white space at its ends, the usual case.
std::string trimmedPath(std::string_view path) {
    auto plainEnd = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; };
    if (path.empty() || (plainEnd(path.front()) && plainEnd(path.back()))) return std::string(path);
    return unicode::trimmed(path);
}

}  // namespace

std::string PolicyEngine::normalizePath(std::string_view path, std::string_view homeDirectory) {
    std::string text = trimmedPath(path);
    if (text == "~") {
        text = homeDirectory;
    } else if (startsWith(text, "~/")) {
        text = std::string(homeDirectory) + text.substr(1);
    }
    if (startsWith(text, "/private/var/")) {
        text.erase(0, 8);
    } else if (startsWith(text, "/private/tmp/") || text == "/private/tmp") {
        text.erase(0, 8);
    }
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool PolicyEngine::isNonSecretRuntimeCachePath(std::string_view path) {
    // Every marker holds one of these two words; most paths hold neither.
    if (path.find("Cache") == std::string_view::npos && path.find("Crash") == std::string_view::npos) return false;
    for (auto marker : kRuntimeCacheMarkers)
        if (path.find(marker) != std::string_view::npos) return true;
    for (auto marker : kRuntimeCacheMarkers) {
        const auto bare = marker.substr(0, marker.size() - 1);
        if (path.size() >= bare.size() && path.compare(path.size() - bare.size(), bare.size(), bare) == 0)
            return true;
    }
    return false;
}

bool PolicyEngine::pathMatchesVaultPrefix(std::string_view path, std::string_view vaultPrefix) {
    if (!startsWith(path, vaultPrefix)) return false;
    if (path.size() == vaultPrefix.size()) return true;
    const char next = path[vaultPrefix.size()];
    if (next == '/') return true;
    constexpr std::string_view kS3Config = "/.s3cfg";
    const bool s3 = vaultPrefix.size() >= kS3Config.size() &&
                    vaultPrefix.compare(vaultPrefix.size() - kS3Config.size(), kS3Config.size(), kS3Config) == 0;
    return s3 && (next == '-' || next == '.' || next == '_');
}

}  // namespace qb

namespace qb {

namespace {

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// A decision's fields apart from its vault, which the caller holds in its own way.
struct Judgement {
    std::string operation;
    AccessVerdict verdict = AccessVerdict::allowed;
    ThreatKind threatKind = ThreatKind::ownerAccess;
    std::string reason;
    std::optional<Uuid> matchedRuleID;
};

PolicyDecision decisionOf(std::shared_ptr<const ProtectedVault> vault, const std::string& touchedPath, Judgement j) {
    return PolicyDecision{std::move(vault), touchedPath, std::move(j.operation), j.verdict, j.threatKind, std::move(j.reason),
                          j.matchedRuleID};
}

// Calls visit(rule) for each rule of the list in order until it returns false.
struct EveryRule {
    const std::vector<TrustRule>& rules;
    template <class Visit>
    void operator()(Visit&& visit) const {
        for (const auto& rule : rules)
            if (!visit(rule)) return;
    }
};

// The first deny rule that matches decides, else the first allow rule.
template <class ForEachRule>
std::optional<Judgement> ruleJudgement(const ProcessInfoRecord& actor, const ProtectedVault& vault,
                                       VaultProtectionMode effectiveMode, const std::string& operation,
                                       const ForEachRule& forEachRule, Date now) {
    const TrustRule* allow = nullptr;
    const TrustRule* deny = nullptr;
    forEachRule([&](const TrustRule& rule) {
        if (!rule.matches(actor, vault.id, now)) return true;
        if (rule.action == RuleAction::deny) {
            deny = &rule;
            return false;
        }
        if (!allow) allow = &rule;
        return true;
    });
    if (deny) {
        const AccessVerdict verdict =
            effectiveMode == VaultProtectionMode::watchOnly ? AccessVerdict::watched : AccessVerdict::stopped;
        return Judgement{operation, verdict, ThreatKind::unauthorizedVaultAccess,
                         "Explicitly blocked by user deny rule for " + actor.processName + ".", deny->id};
    }
    if (!allow) return std::nullopt;
    return Judgement{operation, AccessVerdict::allowed, ThreatKind::trustedRule,
                     "Permitted by active trust rule for " + actor.processName + ".", allow->id};
}

// Everything after the vault is known. `agentSocket` answers whether the touched path, as
// reported, is an SSH agent socket; it is asked at most once.
template <class ForEachRule, class AgentSocket>
std::optional<Judgement> judgeAccess(const PolicyEngine& engine, const ProcessInfoRecord& actor,
                                     const std::string& touchedPath, const std::string& operation,
                                     const ProtectedVault& vault, const ForEachRule& forEachRule,
                                     VaultProtectionMode globalMode, const std::string& homeDirectory, Date now,
                                     const AgentSocket& agentSocket) {
    using OwnerCheck = PolicyEngine::OwnerCheck;
    const VaultProtectionMode effective = PolicyEngine::resolveEffectiveMode(globalMode, vault.mode);
    const AccessVerdict blocking = PolicyEngine::blockingVerdict(effective);
    // Our own reads are never judged, unless something was injected into us.
    if (PolicyEngine::isSelf(actor) && actor.suspiciousFlags.empty()) return std::nullopt;

    if (auto decided = ruleJudgement(actor, vault, effective, operation, forEachRule, now)) return decided;

    auto threat = [&](ThreatKind kind, std::string reason, std::string op) {
        return Judgement{std::move(op), blocking, kind, std::move(reason), std::nullopt};
    };
    const std::string& name = actor.processName;
    if (vault.category == VaultCategory::canaryTrap)
        return threat(ThreatKind::canaryTripwire, name + " touched decoy canary tripwire " + touchedPath + ".", operation);
    if (!actor.suspiciousFlags.empty())
        return threat(ThreatKind::codeInjectionOrFlagAbuse,
                      name + " carries dangerous runtime injection/debug flags (" + joined(actor.suspiciousFlags, ", ") +
                          ").",
                      operation);

    std::optional<bool> socket;
    auto isSocket = [&] {
        if (!socket) socket = agentSocket();
        return *socket;
    };
    const bool sshOwnerStep = vault.id == "shell.ssh" && actor.codeSignature.bundleID &&
                              actor.codeSignature.isSigned && actor.codeSignature.isValid &&
                              !actor.codeSignature.isAdHoc;
    // The owner check asks about the socket only in its SSH-agent step.
    const PolicyEngine::OwnerCheckResult owner =
        engine.verifyOwner(actor, vault, touchedPath, homeDirectory, sshOwnerStep && isSocket());
    switch (owner.kind) {
        case OwnerCheck::verified:
            return Judgement{operation, AccessVerdict::allowed, ThreatKind::ownerAccess, owner.text, std::nullopt};
        case OwnerCheck::tampered: return threat(ThreatKind::hijackedOrTamperedApp, owner.text, operation);
        case OwnerCheck::supplyChain:
            return threat(ThreatKind::supplyChainScript,
                          "Package manager run (" + owner.text + ") spawned " + name + " reaching for " + vault.name + ".",
                          operation);
        case OwnerCheck::notOwner: break;
    }
    const bool onAgentSocket = isSocket();
    if (actor.supplyChainManager)
        return threat(ThreatKind::supplyChainScript,
                      "Supply-chain script (" + *actor.supplyChainManager + " \u203A " + name + ") attempted to access " +
                          vault.name + ".",
                      onAgentSocket ? "connects" : operation);
    if (onAgentSocket)
        return threat(ThreatKind::sshAgentAbuse,
                      actor.displayChain() + " attempted unauthorized connection to SSH agent socket (SSH_AUTH_SOCK: " +
                          touchedPath + ").",
                      "connects");
    return threat(ThreatKind::unauthorizedVaultAccess,
                  actor.displayChain() + " is not an authorized owner of " + vault.name + ".", operation);
}

// Raises a blocking decision for a network sink, a link alias or a script body.
PolicyDecision upgradeForPayload(PolicyDecision decision, const std::string& vaultName, const ProcessInfoRecord& actor,
                           const PayloadTargetMatch& match) {
    if (decision.verdict == AccessVerdict::allowed) return decision;
    if (auto sink = ExfiltrationHeuristicEngine::detectActiveNetworkExfiltrationSink(actor.processName, actor.arguments)) {
        decision.threatKind = ThreatKind::heuristicDataLeak;
        decision.operation = "exfiltrates";
        decision.reason = "Active data-leak block: " + actor.displayChain() + " attempted to transmit " + vaultName +
                          " (" + match.matchedPath + ") via " + *sink + ".";
    } else if (match.isSymlinkAlias && decision.threatKind == ThreatKind::unauthorizedVaultAccess) {
        decision.threatKind = ThreatKind::symlinkOrAliasBypass;
        decision.reason =
            actor.displayChain() + " accessed " + vaultName + " through symlink alias '" + match.rawArgument + "'.";
    } else if (match.isScriptBodyMatch && decision.threatKind == ThreatKind::unauthorizedVaultAccess) {
        decision.threatKind = ThreatKind::shellOrScriptSecretAccess;
        decision.reason = "Script/command executed by " + actor.displayChain() + " targets protected secret " +
                          match.matchedPath + ".";
    }
    return decision;
}

bool allowsUnidentifiedOpenOf(const ProtectedVault* vault, VaultProtectionMode globalMode) {
    if (!vault) return true;
    const auto effective = PolicyEngine::resolveEffectiveMode(globalMode, vault->mode);
    return effective == VaultProtectionMode::watchOnly || effective == VaultProtectionMode::disabled;
}

}  // namespace

AccessVerdict PolicyEngine::blockingVerdict(VaultProtectionMode effectiveMode) {
    switch (effectiveMode) {
        case VaultProtectionMode::strictStop: return AccessVerdict::stopped;
        case VaultProtectionMode::watchOnly: return AccessVerdict::watched;
        default: return AccessVerdict::held;
    }
}

VaultProtectionMode PolicyEngine::resolveEffectiveMode(VaultProtectionMode globalMode, VaultProtectionMode vaultMode) {
    using M = VaultProtectionMode;
    for (M permissive : {M::disabled, M::watchOnly, M::strictStop})
        if (globalMode == permissive || vaultMode == permissive) return permissive;
    return M::armedHold;
}

bool operator==(const PolicyDecision& a, const PolicyDecision& b) {
    const bool sameVault = a.vault == b.vault || (a.vault && b.vault && *a.vault == *b.vault);
    return sameVault && a.touchedPath == b.touchedPath && a.operation == b.operation && a.verdict == b.verdict &&
           a.threatKind == b.threatKind && a.reason == b.reason && a.matchedRuleID == b.matchedRuleID;
}

std::optional<PolicyDecision> PolicyEngine::evaluateCLITrustRules(const ProcessInfoRecord& actor,
                                                                  const ProtectedVault& vault,
                                                                  VaultProtectionMode effectiveMode,
                                                                  const std::string& touchedPath,
                                                                  const std::string& operation,
                                                                  const std::vector<TrustRule>& rules, Date now) {
    auto judged = ruleJudgement(actor, vault, effectiveMode, operation, EveryRule{rules}, now);
    if (!judged) return std::nullopt;
    return decisionOf(std::make_shared<const ProtectedVault>(vault), touchedPath, std::move(*judged));
}

std::optional<PolicyDecision> PolicyEngine::evaluateFileAccess(const ProcessInfoRecord& actor,
                                                               const std::string& touchedPath,
                                                               const std::string& operation,
                                                               const std::vector<ProtectedVault>& vaults,
                                                               const std::vector<TrustRule>& rules,
                                                               VaultProtectionMode globalMode,
                                                               const std::string& homeDirectory, Date now) const {
    if (globalMode == VaultProtectionMode::disabled) return std::nullopt;
    const auto vault = matchingVault(touchedPath, vaults, homeDirectory);
    if (!vault || vault->mode == VaultProtectionMode::disabled) return std::nullopt;
    auto judged = judgeAccess(*this, actor, touchedPath, operation, *vault, EveryRule{rules}, globalMode,
                              homeDirectory, now,
                              [&] { return ProcessInspector::isSSHAgentSocketPath(touchedPath, homeDirectory); });
    if (!judged) return std::nullopt;
    return decisionOf(std::make_shared<const ProtectedVault>(std::move(*vault)), touchedPath, std::move(*judged));
}

std::optional<PolicyDecision> PolicyEngine::evaluateFileAccess(const ProcessInfoRecord& actor,
                                                               const std::string& touchedPath,
                                                               const std::string& operation,
                                                               const PreparedPolicy& policy, Date now) const {
    if (policy.globalMode() == VaultProtectionMode::disabled) return std::nullopt;
    const auto match = policy.matchVault(touchedPath);
    if (!match.vault) return std::nullopt;
    const ProtectedVault& vault = policy.vaults()[*match.vault];
    auto forEachRule = [&](auto&& visit) { policy.forEachCandidateRule(actor, visit); };
    auto judged = judgeAccess(*this, actor, touchedPath, operation, vault, forEachRule, policy.globalMode(),
                              policy.homeDirectory(), now, [&] { return match.agentSocket; });
    if (!judged) return std::nullopt;
    return decisionOf(policy.sharedVault(*match.vault), touchedPath, std::move(*judged));
}

PolicyDecision PolicyEngine::upgradedForPayload(PolicyDecision decision, const ProcessInfoRecord& actor,
                                                const PayloadTargetMatch& match) {
    const auto vault = decision.vault;
    return upgradeForPayload(std::move(decision), vault->name, actor, match);
}

std::optional<PolicyDecision> PolicyEngine::evaluatePayloadMatch(const ProcessInfoRecord& actor,
                                                                 const PayloadTargetMatch& match,
                                                                 const std::vector<ProtectedVault>& vaults,
                                                                 const std::vector<TrustRule>& rules,
                                                                 VaultProtectionMode globalMode,
                                                                 const std::string& homeDirectory, Date now) const {
    const std::string operation = match.isScriptBodyMatch ? "scripts" : "reads";
    auto decision = evaluateFileAccess(actor, match.matchedPath, operation, vaults, rules, globalMode, homeDirectory, now);
    if (!decision) return std::nullopt;
    return upgradedForPayload(std::move(*decision), actor, match);
}

std::optional<PolicyDecision> PolicyEngine::evaluatePayloadMatch(const ProcessInfoRecord& actor,
                                                                 const PayloadTargetMatch& match,
                                                                 const PreparedPolicy& policy, Date now) const {
    const std::string operation = match.isScriptBodyMatch ? "scripts" : "reads";
    auto decision = evaluateFileAccess(actor, match.matchedPath, operation, policy, now);
    if (!decision) return std::nullopt;
    return upgradedForPayload(std::move(*decision), actor, match);
}

bool PolicyEngine::allowsUnidentifiedOpen(const std::string& path, const std::vector<ProtectedVault>& vaults,
                                          VaultProtectionMode globalMode, const std::string& homeDirectory) const {
    if (globalMode == VaultProtectionMode::disabled) return true;
    const auto vault = matchingVault(path, vaults, homeDirectory);
    return allowsUnidentifiedOpenOf(vault ? &*vault : nullptr, globalMode);
}

bool PolicyEngine::allowsUnidentifiedOpen(const std::string& path, const PreparedPolicy& policy) const {
    if (policy.globalMode() == VaultProtectionMode::disabled) return true;
    return allowsUnidentifiedOpenOf(matchingVault(path, policy), policy.globalMode());
}

}  // namespace qb
