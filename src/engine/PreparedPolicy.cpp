/*
 * Turns vault and rule lists into lookup tables once, then answers path and executable queries
 * from them. The constructor stores the inputs and runs index(), which fills the prefix, hash and
 * rule tables with positions into the stored vectors. matchVault() normalises a path, tries the
 * agent-socket route first, then searches the prefix tables, while rulesFor() supplies the by-path
 * list that forEachCandidateRule() merges with identityRules_. Since the tables hold positions, a
 * changed input list needs a newly built object.
 */
#include "engine/PreparedPolicy.h"

#include <algorithm>

#include "engine/PolicyEngine.h"
#include "engine/ProcessInspector.h"
#include "engine/SSHAgentSocketRegistry.h"
#include "engine/TextMatch.h"
#include "models/Unicode.h"

namespace qb {

namespace {

// A path that PolicyEngine::normalizePath returns unchanged, judged without allocating; false
// also for some that it would leave alone.
bool normalizesToItself(std::string_view path) {
    if (path.empty()) return true;
    auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; };
    if (!plain(path.front()) || !plain(path.back())) return false;
    if (path.front() == '~') return false;
    if (path.size() > 1 && path.back() == '/') return false;
    // The second test has no trailing slash, so "/private/tmpfoo" also gives false; that only
    // costs the caller a second normalisation.
    return !text::startsWith(path, "/private/var/") && !text::startsWith(path, "/private/tmp");
}

// Gives rulesFor() an object that outlives the call, as it returns a reference even when nothing
// is found.
const std::vector<size_t> kNoRules;

}  // namespace

PreparedPolicy::PreparedPolicy(std::vector<ProtectedVault> vaults, std::vector<TrustRule> rules,
                               VaultProtectionMode globalMode, std::string homeDirectory)
    : vaults_(std::move(vaults)),
      rules_(std::move(rules)),
      globalMode_(globalMode),
      homeDirectory_(std::move(homeDirectory)) {
    index();
}

PreparedPolicy PreparedPolicy::withoutRule(const Uuid& id) const {
    std::vector<TrustRule> rules = rules_;
    // Erasing shifts the positions of later rules, so the result is indexed afresh through the
    // constructor. An id that is not present yields an equivalent policy.
    std::erase_if(rules, [&](const TrustRule& r) { return r.id == id; });
    return PreparedPolicy(vaults_, std::move(rules), globalMode_, homeDirectory_);
}

void PreparedPolicy::index() {
    sharedVaults_.reserve(vaults_.size());
    // Disabled vaults are included too, so that an index into vaults_ also fits sharedVaults_.
    for (const auto& vault : vaults_) sharedVaults_.push_back(std::make_shared<const ProtectedVault>(vault));

    for (size_t v = 0; v < vaults_.size(); ++v) {
        const ProtectedVault& vault = vaults_[v];
        if (vault.mode == VaultProtectionMode::disabled) continue;
        if (vault.id == "shell.ssh" && !sshVault_) sshVault_ = v;
        for (const auto& monitored : vault.monitoredPaths) {
            std::string prefix = PolicyEngine::normalizePath(expandTilde(monitored, homeDirectory_), homeDirectory_);
            // Longer prefixes win, but a canary trap outranks ordinary vaults: a 12-character
            // canary prefix scores 10012, a 40-character ordinary one 40. The score must be taken
            // before prefix is moved from below.
            const size_t score =
                unicode::codePointCount(prefix) + (vault.category == VaultCategory::canaryTrap ? 10000 : 0);
            prefixes_.push_back(Prefix{std::move(prefix), score, v});
        }
    }
    std::stable_sort(prefixes_.begin(), prefixes_.end(),
                     [](const Prefix& a, const Prefix& b) { return a.score > b.score; });
    // Ranks are positions in the sorted vector, so this has to follow the sort.
    for (size_t rank = 0; rank < prefixes_.size(); ++rank) {
        const std::string& path = prefixes_[rank].path;
        prefixesByHash_.emplace(std::hash<std::string_view>{}(path), rank);
        if (text::endsWith(path, "/.s3cfg")) suffixedPrefixes_.push_back(rank);
    }

    for (size_t r = 0; r < rules_.size(); ++r) {
        const TrustRule& rule = rules_[r];
        // Rules are visited in index order, which keeps each list ascending as the merge in
        // forEachCandidateRule() requires.
        rulesByPath_[unicode::nfc(rule.executablePath)].push_back(r);
        // TrustRule::matches accepts such a rule before it compares the path.
        if (rule.bundleID && !rule.bundleID->empty() && rule.teamID && !rule.teamID->empty())
            identityRules_.push_back(r);
    }
}

const std::vector<size_t>& PreparedPolicy::rulesFor(const std::string& executablePath) const {
    if (rulesByPath_.empty()) return kNoRules;
    // NFC leaves ASCII unchanged, so such a path is looked up directly without building a new
    // string.
    const auto found = unicode::isAscii(executablePath) ? rulesByPath_.find(std::string_view(executablePath))
                                                        : rulesByPath_.find(unicode::nfc(executablePath));
    return found == rulesByPath_.end() ? kNoRules : found->second;
}

PreparedPolicy::VaultMatch PreparedPolicy::matchVault(std::string_view path) const {
    const std::string normalized = PolicyEngine::normalizePath(path, homeDirectory_);
    if (normalized.empty() || PolicyEngine::isNonSecretRuntimeCachePath(normalized)) return {};

    // The matcher asks about the normalised path, the rest of the decision about the path as
    // reported; one answer serves both unless normalising twice would change the path again.
    const bool once = normalizesToItself(normalized);
    const bool socket = once ? SSHAgentSocketRegistry::shared().isNormalizedAgentSocketPath(normalized)
                             : ProcessInspector::isSSHAgentSocketPath(normalized, homeDirectory_);
    auto reported = [&] { return once ? socket : ProcessInspector::isSSHAgentSocketPath(path, homeDirectory_); };

    // Without an enabled SSH vault, a socket path falls through to the ordinary prefix search.
    if (socket && sshVault_) return {sshVault_, reported()};
    // The best match is the first in prefixes_ that matches: the lowest rank among the path's
    // leading components that are prefixes, and the suffixed ones that match.
    std::optional<size_t> best;
    const std::string_view whole = normalized;
    // For "/a/b" the leads are "", "/a" and "/a/b"; running end up to size() includes the whole
    // path.
    for (size_t end = 0; end <= whole.size(); ++end) {
        if (end < whole.size() && whole[end] != '/') continue;
        const std::string_view lead = whole.substr(0, end);
        const auto [first, last] = prefixesByHash_.equal_range(std::hash<std::string_view>{}(lead));
        // Different texts can share a hash, so the text is compared as well; of equal prefixes the
        // lowest rank wins.
        for (auto it = first; it != last; ++it)
            if ((!best || it->second < *best) && prefixes_[it->second].path == lead) best = it->second;
    }
    for (const size_t rank : suffixedPrefixes_)
        if ((!best || rank < *best) && PolicyEngine::pathMatchesVaultPrefix(normalized, prefixes_[rank].path))
            best = rank;
    if (!best) return {};
    return {prefixes_[*best].vault, reported()};
}

}  // namespace qb
