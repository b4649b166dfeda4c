// The command-line threat policy of PolicyEngine and its SSH client and agent step.
#include <algorithm>
#include <array>

#include "engine/ExfiltrationHeuristicEngine.h"
#include "engine/PolicyEngine.h"
#include "engine/ProcessInspector.h"
#include "engine/SecretRedaction.h"
#include "engine/TextMatch.h"
#include "models/Unicode.h"
#include "platform/UserDirectories.h"

namespace qb {

using namespace text;

namespace {

// Compared whole with the lowercased process name. A match is the first half of the commandString
// test, which lets the later steps look for tool names inside the text given to the shell.
constexpr std::array<std::string_view, 6> kShellNames = {"sh", "bash", "zsh", "dash", "ksh", "fish"};
// Searched as substrings in this order, and the first hit is the one reported. A text holding both
// "find-key" and "export" is reported as "find-key", so the most general word stays last.
constexpr std::array<std::string_view, 6> kKeychainSubcommands = {
    "dump-keychain", "find-generic-password", "find-internet-password", "find-key", "dump-trust-settings", "export"};
// The desktop secret stores' tools, members of the keychain tool family beside `security`:
// each reads secrets over D-Bus and opens no vault file. Their words are short, so they count
// only as whole words of the command text.
struct SecretStoreTool {
    std::string_view name;
    // Goes only into the path handed to the trust rules. The actor's own executable path is not
    // compared with it.
    std::string_view path;
    // Either word is enough. They are tried in order, so the first one present is named in the
    // report.
    std::array<std::string_view, 2> queries;
};
constexpr std::array<SecretStoreTool, 2> kSecretStoreTools = {{
    {"secret-tool", "/usr/bin/secret-tool", {"lookup", "search"}},
    {"kwallet-query", "/usr/bin/kwallet-query", {"-r", "--read-password"}},
}};
// Whole lowercased process names that send an actor to the SSH step. The same tools inside a shell
// command string do not go there.
constexpr std::array<std::string_view, 4> kSSHToolNames = {"ssh", "scp", "sftp", "ssh-add"};
// One table serves all the SSH tools, and letter case matters. An option left out here would have
// its value taken for a positional: without "-p", "ssh -p 22 host" would report "22" as the
// target.
constexpr std::array<std::string_view, 21> kSSHOptionsWithValue = {"-b", "-c", "-D", "-E", "-e", "-F", "-I",
                                                                   "-i", "-J", "-L", "-l", "-m", "-O", "-o",
                                                                   "-p", "-Q", "-R", "-S", "-W", "-w", "-P"};

// An empty needle counts as absent, because find would report it at position 0 of any text.
// Without this, an empty keychain service label would make its vault match every command.
bool has(std::string_view text, std::string_view needle) {
    return !needle.empty() && text.find(needle) != std::string_view::npos;
}

// Joins all arguments, the program name included, with single spaces, so the borders between
// arguments are lost. {"bash", "-c", "security x"} becomes "bash -c security x", and searches such
// as " -c " rely on those spaces. Needles must be lowercase to match the result.
std::string joinedLower(const std::vector<std::string>& arguments) {
    std::string text;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i) text.push_back(' ');
        text += arguments[i];
    }
    return unicode::lowercased(text);
}

// Whether a white-space separated word of the text, shell quoting and punctuation at its ends
// removed, is the word or the word followed by "=".
bool hasWord(std::string_view text, std::string_view word) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    // Removed from the two ends of a token only, so "$(secret-tool" is read as "secret-tool" while
    // punctuation in the middle of a word stays and prevents a match.
    constexpr std::string_view kEnds = "\"'`;|&()$";
    size_t pos = 0;
    while ((pos = text.find_first_not_of(kSpace, pos)) != std::string_view::npos) {
        // The last word has no space after it, so npos is cut down to the length of the text.
        const size_t end = std::min(text.find_first_of(kSpace, pos), text.size());
        std::string_view token = text.substr(pos, end - pos);
        pos = end;
        const size_t first = token.find_first_not_of(kEnds);
        // A token made only of punctuation, such as "|" or "&&", has no word left. Going on would
        // pass npos to substr, which throws.
        if (first == std::string_view::npos) continue;
        token = token.substr(first, token.find_last_not_of(kEnds) - first + 1);
        // The "=" form catches an option with its value attached: "--password=Title" matches
        // "--password", while "--passwords" does not. The size test keeps the index inside the
        // token.
        if (token == word || (token.size() > word.size() && token.starts_with(word) && token[word.size()] == '='))
            return true;
    }
    return false;
}

// Returns a copy of the first vault with this id that is switched on. An empty result covers both
// an unknown id and a disabled vault, and callers treat the two alike.
std::optional<ProtectedVault> activeVault(const std::vector<ProtectedVault>& vaults, std::string_view id) {
    for (const auto& vault : vaults)
        if (vault.id == id && vault.mode != VaultProtectionMode::disabled) return vault;
    return std::nullopt;
}

// Strips the given characters from both ends and leaves those inside alone. Text made only of such
// characters gives an empty string.
std::string trimmedOf(std::string_view text, std::string_view characters) {
    const size_t first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(characters) - first + 1));
}

// What the SSH step needs from a command line: which key or agent is used, whether the agent is
// forwarded, and where the connection goes. Options that matter to none of these are dropped while
// parsing.
struct SSHParse {
    // In command-line order. The step reports the first one only.
    std::vector<std::string> identityFiles;
    std::optional<std::string> loginName;
    // For the connecting tools the first entry is shown as the target. For ssh-add the entries are
    // not shown as one.
    std::vector<std::string> positional;
    // The last setting on the command line wins, whether it comes from "-A", "-a" or a
    // ForwardAgent option.
    bool forwardsAgent = false;
    // May hold an empty string, when the option's value was just a pair of quotes, so the reader
    // tests for that as well as for presence.
    std::optional<std::string> customIdentityAgent;
    // Kept apart from the custom path because the socket choice tests it first: when it is set,
    // neither the custom path nor the environment supplies a socket.
    bool identityAgentDisabled = false;
};

// Applies one "-o" value of the form Key=value and changes the state for the two agent keywords
// only. The split is at the first "=", so the value may contain more of them. Text with no "=", or
// with nothing before it, leaves the state as it was.
void applySSHOptionPair(std::string_view option, SSHParse& state) {
    const size_t equals = option.find('=');
    if (equals == std::string_view::npos || equals == 0) return;
    const std::string key = unicode::lowercased(unicode::trimmed(option.substr(0, equals)));
    const std::string rawValue = unicode::trimmed(option.substr(equals + 1));
    if (key.empty() || rawValue.empty()) return;
    // Quotes come off after the empty test above, so a value of two quotes passes that test and
    // ends up empty here.
    const std::string value = trimmedOf(rawValue, "\"'");
    const std::string lowerValue = unicode::lowercased(value);
    // The keyword and the word "none" are compared in lowercase, but the stored path keeps its
    // letter case because file names depend on it.
    if (key == "identityagent") {
        if (lowerValue == "none")
            state.identityAgentDisabled = true;
        else
            state.customIdentityAgent = value;
    } else if (key == "forwardagent") {
        // A value outside these four words leaves the earlier setting in place.
        if (lowerValue == "yes" || lowerValue == "true") state.forwardsAgent = true;
        if (lowerValue == "no" || lowerValue == "false") state.forwardsAgent = false;
    }
}

// Walks the arguments once, from index 1 because index 0 is the program. "ssh -i k -l bob host"
// gives identity file "k", login name "bob" and the positional "host".
SSHParse parseSSHArguments(const std::vector<std::string>& arguments) {
    SSHParse state;
    // Only three options keep their value. For the others, taking the value is still needed so
    // that it does not land among the positionals.
    auto takeValue = [&](std::string_view option, const std::string& value) {
        if (value.empty()) return;
        if (option == "-i") state.identityFiles.push_back(value);
        if (option == "-l") state.loginName = value;
        if (option == "-o") applySSHOptionPair(value, state);
    };
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& t = arguments[i];
        // Everything after "--" is positional, even words that begin with a dash, so parsing stops
        // here.
        if (t == "--") {
            state.positional.insert(state.positional.end(), arguments.begin() + static_cast<ptrdiff_t>(i) + 1,
                                    arguments.end());
            break;
        }
        if (t == "-A") {
            state.forwardsAgent = true;
        } else if (t == "-a") {
            // Two-character flags are settled before the cluster branch, which needs at least
            // three characters.
            state.forwardsAgent = false;
        } else if (t.size() >= 3 && t[0] == '-' && t[1] != '-') {
            // A longer single-dash argument is either an option with its value attached or a
            // cluster of flags, and the first two characters decide. "-oForwardAgent=yes" yields
            // "-o" with "ForwardAgent=yes".
            const std::string_view option = std::string_view(t).substr(0, 2);
            if (isOneOf(kSSHOptionsWithValue, option)) {
                takeValue(option, t.substr(2));
            } else {
                // In a cluster only the two agent letters count, and the later one wins: "-vA"
                // turns forwarding on, "-Aa" leaves it off.
                for (size_t k = 1; k < t.size(); ++k) {
                    if (t[k] == 'A') state.forwardsAgent = true;
                    if (t[k] == 'a') state.forwardsAgent = false;
                }
            }
        } else if (isOneOf(kSSHOptionsWithValue, t)) {
            // The next argument is taken as the value even if it begins with a dash, and the index
            // moves past it. An option at the very end yields an empty value, which takeValue
            // ignores.
            const std::string value = i + 1 < arguments.size() ? arguments[++i] : std::string();
            takeValue(t, value);
        } else if (t.empty() || t[0] != '-') {
            state.positional.push_back(t);  // other flags and long options are ignored
        }
    }
    return state;
}

}  // namespace

// Finds a secret store tool together with a word that makes it read a secret. The command must
// already be lowercase, as joinedLower leaves it. The tool name alone is not enough, so storing a
// secret with neither query word present gives no result.
std::optional<PolicyEngine::SecretStoreQuery> PolicyEngine::secretStoreQuery(std::string_view lowerName,
                                                                             std::string_view lowerCommand,
                                                                             bool commandString) {
    for (const auto& tool : kSecretStoreTools) {
        // In a shell text the tool name must be followed by a space, that is, by arguments.
        // Without a command string only the process name counts, so a mere mention of the tool in
        // another program's arguments is ignored.
        if (lowerName != tool.name && !(commandString && has(lowerCommand, std::string(tool.name) + " "))) continue;
        for (auto query : tool.queries)
            if (hasWord(lowerCommand, query)) return SecretStoreQuery{tool.name, tool.path, query};
    }
    return std::nullopt;
}

// Recognises dialogs that hide what the user types. Like secretStoreQuery, it accepts the tool as
// the process itself or inside a shell command string, and it expects lowercase input.
std::optional<PolicyEngine::PasswordDialog> PolicyEngine::passwordDialog(std::string_view lowerName,
                                                                         std::string_view lowerCommand,
                                                                         bool commandString) {
    const auto runs = [&](std::string_view tool) {
        return lowerName == tool || (commandString && has(lowerCommand, std::string(tool) + " "));
    };
    if (runs("zenity")) {
        if (hasWord(lowerCommand, "--password")) return PasswordDialog{"zenity", "--password"};
        // An entry dialog shows its text by default, so both options are needed. With "--entry"
        // alone the code goes on to the next tool, since one shell text may run both.
        if (hasWord(lowerCommand, "--entry") && hasWord(lowerCommand, "--hide-text"))
            return PasswordDialog{"zenity", "--entry --hide-text"};
    }
    if (runs("kdialog") && hasWord(lowerCommand, "--password")) return PasswordDialog{"kdialog", "--password"};
    return std::nullopt;
}

// Judges a process that is itself an SSH tool. Before the vault is found, an empty result sends
// evaluateCommandLineThreat on to its later steps. After that a decision always comes back: from a
// trust rule, from injection flags, or from the owner check, in that order.
std::optional<PolicyDecision> PolicyEngine::evaluateSSHClientOrAgentCommand(const ProcessInfoRecord& actor,
                                                                            const std::vector<ProtectedVault>& vaults,
                                                                            const std::vector<TrustRule>& rules,
                                                                            VaultProtectionMode globalMode,
                                                                            const std::string& homeDirectory,
                                                                            Date now) const {
    const std::string lowerName = unicode::lowercased(actor.processName);
    // ssh-add is told apart because it works on the agent even with no arguments, while the other
    // tools need a destination to do anything.
    const bool agentTool = lowerName == "ssh-add";
    if (!agentTool) {
        if (actor.arguments.size() < 2) return std::nullopt;
        // Version and query requests touch no key; words after "--" belong to the remote command.
        for (size_t i = 1; i < actor.arguments.size() && actor.arguments[i] != "--"; ++i)
            if (actor.arguments[i] == "-V" || actor.arguments[i] == "-Q") return std::nullopt;
    }
    if (globalMode == VaultProtectionMode::disabled) return std::nullopt;
    // Looked up under a fixed id, so with that vault missing or disabled SSH tools get no decision
    // from this step.
    const auto vault = activeVault(vaults, "shell.ssh");
    if (!vault) return std::nullopt;
    const VaultProtectionMode effective = resolveEffectiveMode(globalMode, vault->mode);
    const SSHParse parsed = parseSSHArguments(actor.arguments);

    // The agent socket the command would talk to.
    std::optional<std::string> socket;
    // The order goes from the most specific source to the least: the agent named on the command
    // line, then the one in the process environment, then one known to be active. With
    // "IdentityAgent=none" no socket is chosen and the report falls back to the key file.
    if (!parsed.identityAgentDisabled) {
        if (parsed.customIdentityAgent && !parsed.customIdentityAgent->empty()) {
            socket = normalizePath(*parsed.customIdentityAgent, homeDirectory);
        } else if (actor.sshAuthSockPath && !actor.sshAuthSockPath->empty()) {
            socket = normalizePath(*actor.sshAuthSockPath, homeDirectory);
        } else if (auto registered = ProcessInspector::activeSSHAgentSocketPaths(); !registered.empty()) {
            // The process named no socket itself, so the first active one stands in. The list is
            // asked for only when the two better sources are empty.
            socket = registered.front();
        }
    }

    // This is report text rather than a bare path, and the trust rules and the owner check receive
    // the same text. With socket /run/a.sock and "-A" it reads "SSH_AUTH_SOCK (/run/a.sock)
    // [ForwardAgent -A]".
    std::string touchedPath;
    if (socket)
        touchedPath = "SSH_AUTH_SOCK (" + *socket + (parsed.forwardsAgent ? ") [ForwardAgent -A]" : ")");
    else if (!parsed.identityFiles.empty())
        touchedPath = normalizePath(parsed.identityFiles.front(), homeDirectory);
    else
        touchedPath = agentTool ? "$SSH_AUTH_SOCK" : "~/.ssh";
    // ssh-add is tested first, so it is reported as a query whatever the forwarding state says.
    const std::string operation = agentTool ? "queries" : parsed.forwardsAgent ? "forwards-agent" : "authenticates";

    // A trust rule that decides ends the step here, before injection flags or ownership are looked
    // at.
    if (auto decided = evaluateCLITrustRules(actor, *vault, effective, touchedPath, operation, rules, now)) return decided;

    // The vault found above is a local copy, so the decision holds a shared one that outlives this
    // call.
    const auto shared = std::make_shared<const ProtectedVault>(*vault);
    auto threat = [&](ThreatKind kind, std::string reason) {
        return PolicyDecision{shared, touchedPath, operation, blockingVerdict(effective), kind, std::move(reason),
                              std::nullopt};
    };
    // Must come before the owner check: the command-line part of verifyOwner does not look at
    // these flags, so a genuine ssh started with an injected library would otherwise be allowed.
    if (!actor.suspiciousFlags.empty()) {
        std::string flags;
        for (size_t i = 0; i < actor.suspiciousFlags.size(); ++i) flags += (i ? ", " : "") + actor.suspiciousFlags[i];
        return threat(ThreatKind::codeInjectionOrFlagAbuse,
                      actor.processName + " carries dangerous runtime injection/hook flags (" + flags + ").");
    }

    const OwnerCheckResult owner = verifyOwner(actor, *vault, touchedPath, homeDirectory);
    switch (owner.kind) {
        case OwnerCheck::verified: {
            // Builds the optional part in brackets. A socket and a key file give " (via
            // SSH_AUTH_SOCK, identity: id_rsa)", and with neither the text stays empty, brackets
            // included.
            std::vector<std::string> evidence;
            if (socket) evidence.push_back(parsed.forwardsAgent ? "via SSH_AUTH_SOCK with agent forwarding (-A)" : "via SSH_AUTH_SOCK");
            if (!parsed.identityFiles.empty()) evidence.push_back("identity: " + lastPathComponent(parsed.identityFiles.front()));
            std::string evidencePart;
            for (size_t i = 0; i < evidence.size(); ++i) evidencePart += (i ? ", " : " (") + evidence[i];
            if (!evidence.empty()) evidencePart += ")";
            std::string targetPart;
            // The positionals of ssh-add are key files rather than hosts, so no target is shown
            // for it.
            if (!agentTool && !parsed.positional.empty() && !parsed.positional.front().empty()) {
                std::string target = parsed.positional.front();
                // A login name given with "-l" is added only if the target names none: "-l bob
                // host" shows "bob@host", while "amy@host" stays as typed.
                if (parsed.loginName && !parsed.loginName->empty() && target.find('@') == std::string::npos)
                    target = *parsed.loginName + "@" + target;
                targetPart = " -> " + target;
            }
            return PolicyDecision{shared,
                                  touchedPath,
                                  operation,
                                  AccessVerdict::allowed,
                                  ThreatKind::ownerAccess,
                                  "Authorized SSH tool (" + actor.processName + ")" + evidencePart + targetPart + ".",
                                  std::nullopt};
        }
        // The owner text is a whole sentence here and serves as the reason unchanged.
        case OwnerCheck::tampered: return threat(ThreatKind::hijackedOrTamperedApp, owner.text);
        // In this result the owner text is just the package manager's name, so the sentence is
        // built around it.
        case OwnerCheck::supplyChain:
            return threat(ThreatKind::sshAgentAbuse, "Supply-chain package run (" + owner.text + " \u203A " +
                                                         actor.processName + ") attempted to use " + touchedPath + ".");
        // Leaves the switch for the general refusal below, which names the whole process chain.
        case OwnerCheck::notOwner: break;
    }
    return threat(ThreatKind::sshAgentAbuse,
                  actor.displayChain() + " attempted unauthorized SSH agent/key operation (" + touchedPath + ").");
}

// Uses the current user's home directory. The overload below takes it as a parameter, so paths can
// be judged against another home.
std::optional<PolicyDecision> PolicyEngine::evaluateCommandLineThreat(const ProcessInfoRecord& actor,
                                                                      const std::vector<ProtectedVault>& vaults,
                                                                      const std::vector<TrustRule>& rules,
                                                                      VaultProtectionMode globalMode, Date now) const {
    return evaluateCommandLineThreat(actor, vaults, rules, globalMode, now, UserDirectories::homeDirectory());
}

// Runs numbered steps from the most specific pattern to general heuristics, and the first one that
// recognises the command settles the result. If that step's vault is missing or disabled it
// returns nothing at once and later steps do not run; only the SSH step lets the search continue.
// Steps supply a vault, texts and a threat kind, and decide turns them into a decision.
std::optional<PolicyDecision> PolicyEngine::evaluateCommandLineThreat(const ProcessInfoRecord& actor,
                                                                      const std::vector<ProtectedVault>& vaults,
                                                                      const std::vector<TrustRule>& rules,
                                                                      VaultProtectionMode globalMode, Date now,
                                                                      const std::string& homeDirectory) const {
    if (globalMode == VaultProtectionMode::disabled) return std::nullopt;
    const std::string lowerName = unicode::lowercased(actor.processName);
    const std::string command = joinedLower(actor.arguments);
    const bool shell = isOneOf(kShellNames, lowerName);
    // Tool names are searched for inside the text only when a shell was given a command to run.
    // Otherwise an argument that merely mentions "osascript", such as a file name, would count as
    // running it.
    const bool commandString = shell && has(command, " -c ");
    // The readable process chain that opens most of the reasons below.
    const std::string chain = actor.displayChain();
    // Binds to the temporary from value_or, whose life the const reference extends to the end of
    // the function. It is empty without a package manager, but the messages that use it are built
    // only after that has been ruled out.
    const std::string& manager = actor.supplyChainManager.value_or("");

    // The rule step speaks first; otherwise a threat under the vault's effective mode.
    auto decide = [&](const ProtectedVault& vault, const std::string& rulePath, const std::string& ruleOperation,
                      const std::string& threatPath, const std::string& threatOperation, ThreatKind kind,
                      std::string reason) -> std::optional<PolicyDecision> {
        // The vault's own mode is combined with the global one here, so the rule step and the
        // verdict rest on the same effective mode.
        const auto effective = resolveEffectiveMode(globalMode, vault.mode);
        if (auto decided = evaluateCLITrustRules(actor, vault, effective, rulePath, ruleOperation, rules, now))
            return decided;
        // The decision may show other texts than the rules were given. In the keychain step the
        // rules see "/usr/bin/security export" with "queries", while the decision shows "Keyring
        // query (export)" with "extracts".
        return PolicyDecision{std::make_shared<const ProtectedVault>(vault), threatPath, threatOperation,
                              blockingVerdict(effective), kind, std::move(reason), std::nullopt};
    };
    // Short form for steps with a fixed vault, where the rules and the decision share one path and
    // operation.
    auto family = [&](std::string_view vaultID, const std::string& path, const std::string& operation, ThreatKind kind,
                      std::string reason) -> std::optional<PolicyDecision> {
        const auto vault = activeVault(vaults, vaultID);
        if (!vault) return std::nullopt;
        return decide(*vault, path, operation, path, operation, kind, std::move(reason));
    };

    // 1. The keychain tool family: the vault a service label names, else the keychain vault.
    auto keychainQuery = [&](std::string_view tool, std::string_view toolPath,
                             const std::string& subcommand) -> std::optional<PolicyDecision> {
        // A command that names a service, such as a browser's key entry, is charged to the vault
        // owning that label. Labels are matched as lowercase substrings, and the first enabled
        // vault in list order wins.
        std::optional<ProtectedVault> vault;
        for (const auto& candidate : vaults) {
            if (candidate.mode == VaultProtectionMode::disabled) continue;
            for (const auto& label : candidate.keychainServiceLabels)
                if (has(command, unicode::lowercased(label))) {
                    vault = candidate;
                    break;
                }
            // The break inside the label loop leaves only that loop, so this one is needed to keep
            // a later vault from replacing the match.
            if (vault) break;
        }
        // Also reached when the label belongs to a disabled vault, since those are skipped above.
        if (!vault) vault = activeVault(vaults, "pm.keychain");
        if (!vault) return std::nullopt;
        return decide(*vault, std::string(toolPath) + " " + subcommand, "queries", "Keyring query (" + subcommand + ")",
                      "extracts", ThreatKind::keychainCLIDump,
                      chain + " invoked `" + std::string(tool) + " " + subcommand + "` to extract secrets from " + vault->name +
                          ".");
    };
    if (lowerName == "security" || (commandString && has(command, "security "))) {
        std::string subcommand;
        for (auto candidate : kKeychainSubcommands)
            if (has(command, candidate)) {
                subcommand = candidate;
                break;
            }
        // Unlocking counts only when the password is given on the command line, with a space or a
        // quote after "-p". An unlock that asks the user is left to the later steps.
        if (subcommand.empty() && has(command, "unlock-keychain") && (has(command, " -p ") || has(command, " -p\"")))
            subcommand = "unlock-keychain";
        // Other uses of the tool, such as listing keychains, are no match, and the search goes on.
        if (!subcommand.empty()) return keychainQuery("security", "/usr/bin/security", subcommand);
    }
    // Shares keychainQuery with the `security` branch, so service labels choose the vault in the
    // same way for both tool families.
    if (const auto query = secretStoreQuery(lowerName, command, commandString))
        return keychainQuery(query->tool, query->toolPath, std::string(query->query));

    // 2. A hidden-answer password prompt.
    if ((lowerName == "osascript" || (commandString && has(command, "osascript"))) && has(command, "display dialog") &&
        has(command, "hidden answer"))
        return family("pm.keychain", "AppleScript hidden-answer dialog", "prompts", ThreatKind::fakePasswordPrompt,
                      chain + " launched an AppleScript password spoofing dialog (`with hidden answer`).");
    if (const auto dialog = passwordDialog(lowerName, command, commandString)) {
        // Owned strings are needed because the texts below are put together with "+", which does
        // not join a string and a string view in C++20.
        const std::string tool(dialog->tool);
        const std::string options(dialog->options);
        return family("pm.keychain", tool + " password dialog (" + options + ")", "prompts",
                      ThreatKind::fakePasswordPrompt,
                      chain + " launched a " + tool + " password spoofing dialog (`" + options + "`).");
    }

    // 3. Agent key listing by a package run.
    if ((lowerName == "ssh-add" || (commandString && has(command, "ssh-add"))) && actor.supplyChainManager &&
        (has(command, " -l") || has(command, " -d")))
        return family("shell.ssh", "$SSH_AUTH_SOCK (ssh-add)", "queries", ThreatKind::sshAgentAbuse,
                      "Supply-chain package run (" + manager + ") invoked `ssh-add` against SSH agent socket.");

    // 4. SSH tools.
    if (isOneOf(kSSHToolNames, lowerName))
        if (auto decided = evaluateSSHClientOrAgentCommand(actor, vaults, rules, globalMode, homeDirectory, now))
            return decided;

    // 5. Clipboard read by a package run.
    if ((lowerName == "pbpaste" || (commandString && has(command, "pbpaste"))) && actor.supplyChainManager)
        return family("pm.keychain", "Clipboard (pbpaste)", "scrapes", ThreatKind::clipboardOrHistoryScraping,
                      "Supply-chain package run (" + manager + ") attempted to scrape clipboard contents via `pbpaste`.");

    // 6. Secret-key export.
    if ((lowerName == "gpg" || lowerName == "gpg2" ||
         (commandString && (has(command, "gpg ") || has(command, "gpg2 ") || has(command, "/gpg")))) &&
        has(command, "--export-secret")) {
        // Fallback wording, replaced below by the argument that really carries the option.
        std::string exportArgument = "--export-secret-keys";
        // The search is in lowercase but the argument is taken with its own letter case. For a
        // shell this one argument is the whole command text.
        for (const auto& argument : actor.arguments)
            if (has(unicode::lowercased(argument), "--export-secret")) {
                // A shell command string is copied whole: mask any passphrase it carries.
                exportArgument = SecretRedaction::maskCommandText(argument);
                break;
            }
        const auto vault = activeVault(vaults, "shell.gnupg");
        if (!vault) return std::nullopt;
        // The masked argument is used in the path as well as in the reason, so rules and reports
        // both see the masked form.
        const std::string path = "GnuPG secret key export (" + exportArgument + ")";
        return decide(*vault, path, "exports", path, "exports", ThreatKind::shellOrScriptSecretAccess,
                      chain + " invoked `gpg " + exportArgument + "` to export raw private PGP key material from " +
                          vault->name + ".");
    }

    // 7. The password-manager tool.
    if ((lowerName == "op" || (commandString && (has(command, "op read ") || has(command, "op item get ") ||
                                                 has(command, "op document get ")))) &&
        (has(command, "op://") || has(command, " read ") || (has(command, "item get") && has(command, "--reveal")) ||
         has(command, "document get")))
        return family("pm.1password", "1Password CLI secret query (op)", "extracts",
                      ThreatKind::shellOrScriptSecretAccess,
                      chain + " invoked 1Password CLI (`op`) to extract plaintext vault secrets.");

    // 8. Git credential extraction.
    const bool credentialFill = (lowerName == "git" && has(command, "credential") && has(command, "fill")) ||
                                (commandString && (has(command, "git credential fill") ||
                                                   has(command, "git-credential-osxkeychain get")));
    // The helper is normally started by git, which is no cause for alarm. It counts as direct use
    // only if git is nowhere among its ancestors.
    bool directKeychainProgram = false;
    // "get" must be a whole argument, since that is the request that prints a stored credential.
    // Storing or erasing one does not match.
    if (lowerName == "git-credential-osxkeychain" &&
        std::find(actor.arguments.begin(), actor.arguments.end(), "get") != actor.arguments.end()) {
        directKeychainProgram = true;
        for (const auto& ancestor : actor.ancestry) {
            const std::string name = unicode::lowercased(ancestor.name);
            // Transport programs such as git-remote-https also start the helper, so they count as
            // git.
            if (name == "git" || name.starts_with("git-remote-")) directKeychainProgram = false;
        }
    }
    if (credentialFill || directKeychainProgram) {
        const std::string program = directKeychainProgram ? "git-credential-osxkeychain get" : "git credential fill";
        return family("shell.tokens", "Git credential helper (" + program + ")", "extracts", ThreatKind::keychainCLIDump,
                      chain + " invoked `" + program + "` directly to extract stored Git OAuth/PAT credentials.");
    }

    // 9. Command heuristics.
    const auto match = ExfiltrationHeuristicEngine::evaluateCommandHeuristics(actor.processName, actor.arguments, chain);
    // The heuristics are the last step, so no match here means the command line gives no cause for
    // a decision.
    if (!match) return std::nullopt;
    // The vault is picked by falling back: the one the heuristic prefers, then the keychain vault,
    // then the first enabled one. A match is dropped only when no vault is enabled.
    auto vault = activeVault(vaults, match->preferredVaultID);
    if (!vault) vault = activeVault(vaults, "pm.keychain");
    if (!vault)
        for (const auto& candidate : vaults)
            if (candidate.mode != VaultProtectionMode::disabled) {
                vault = candidate;
                break;
            }
    if (!vault) return std::nullopt;
    return decide(*vault, match->touchedTarget, match->operation, match->touchedTarget, match->operation,
                  match->threatKind, match->summary);
}

}  // namespace qb
