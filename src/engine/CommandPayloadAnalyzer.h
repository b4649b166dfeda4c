/*
 * Declares a stateless analyzer: every method is static, and callers pass in the working
 * directory, the watched prefixes and the home directory. The public entry points return the
 * matches, and the remaining methods are the steps they are built from, running from argument to
 * token to canonical path, or from script file to code text to paths.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/PayloadTargetMatch.h"
#include "models/ProcessInfoRecord.h"

namespace qb {

// Finds the watched paths a new command names directly, through option prefixes, uploads, "~" and
// "$HOME" spellings, relative paths and links, inside inline code, and inside the script it runs.
class CommandPayloadAnalyzer {
public:
    static std::vector<PayloadTargetMatch> extractTargetedVaultPaths(const ProcessInfoRecord& actor,
                                                                     const std::optional<std::string>& cwd,
                                                                     const std::vector<std::string>& watchedPrefixes,
                                                                     const std::string& homeDirectory);
    static std::vector<PayloadTargetMatch> extractTargetedVaultPaths(std::string_view processName,
                                                                     const std::vector<std::string>& arguments,
                                                                     const std::optional<std::string>& cwd,
                                                                     const std::vector<std::string>& watchedPrefixes,
                                                                     const std::string& homeDirectory);

    // Exposed for tests; each is one step of the analysis.
    struct ResolvedCandidate {
        // Links are resolved where possible; otherwise this is the normalized lexical path.
        std::string canonicalPath;
        // Set whenever resolving changed the path, wherever it leads; the caller must still
        // compare the path with the watched prefixes.
        bool traversedSymlinkIntoVault = false;
    };
    static std::vector<std::string> candidatePathTokens(std::string_view argument);
    // Absent for empty text, web addresses, remote "host:/path" forms, and relative names without
    // a working directory.
    static std::optional<ResolvedCandidate> resolveCandidatePath(std::string_view token,
                                                                 const std::optional<std::string>& cwd,
                                                                 const std::string& homeDirectory);
    static std::string standardizePosixPathLexically(std::string_view path);
    static bool matchesAnyPrefix(std::string_view path, const std::vector<std::string>& prefixes);
    static bool isInspectableUserScriptFile(const std::string& path);
    // Absent when the file cannot be read as text or looks like data rather than a script.
    static std::optional<std::string> loadScriptFileHead(const std::string& path);
    static std::vector<std::string> scanCodeTextForVaultTargets(std::string_view code,
                                                                const std::vector<std::string>& watchedPrefixes,
                                                                const std::string& homeDirectory);
    static std::string extractPathTokenStarting(size_t position, std::string_view text);

    // Larger files are not scanned at all; a file of exactly this size still is.
    static constexpr size_t kMaxScriptBytes = 524288;
};

}  // namespace qb
