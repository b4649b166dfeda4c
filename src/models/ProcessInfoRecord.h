#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/JsonCoding.h"
#include "models/Localization.h"

namespace qb {

// One process up the parent chain.
struct AncestorProcess {
    int32_t pid = 0;
    std::string name;
    std::string executablePath;

    // "1:launchd"
    std::string id() const;

    friend bool operator==(const AncestorProcess&, const AncestorProcess&) = default;

    Json toJson(DateCoding coding = DateCoding::referenceSeconds) const;
    static std::optional<AncestorProcess> fromJson(const Json& json, DateCoding coding = DateCoding::referenceSeconds);
};

// The outcome of checking one executable's code signature; all false and absent when not obtained.
struct CodeSignatureSummary {
    bool isSigned = false;
    bool isValid = false;
    bool isApplePlatformBinary = false;
    bool isAdHoc = false;
    std::optional<std::string> bundleID;
    std::optional<std::string> teamID;
    std::optional<std::string> signingAuthority;
    std::optional<std::string> sha256;

    friend bool operator==(const CodeSignatureSummary&, const CodeSignatureSummary&) = default;

    std::string statusBadge() const;
    std::string localizedStatusBadge(ResolvedLanguage lang) const;

    Json toJson(DateCoding coding = DateCoding::referenceSeconds) const;
    static std::optional<CodeSignatureSummary> fromJson(const Json& json,
                                                        DateCoding coding = DateCoding::referenceSeconds);
};

// A snapshot of the process that touched a vault.
struct ProcessInfoRecord {
    int32_t pid = 0;
    int32_t ppid = 0;
    uint32_t uid = 0;
    std::string executablePath;
    std::string processName;
    std::vector<std::string> arguments;
    std::vector<std::string> suspiciousFlags;
    // Farthest ancestor first, the direct parent last; at most six.
    std::vector<AncestorProcess> ancestry;
    CodeSignatureSummary codeSignature;
    std::optional<std::string> supplyChainManager;
    std::optional<std::string> sshAuthSockPath;

    friend bool operator==(const ProcessInfoRecord&, const ProcessInfoRecord&) = default;

    // A record whose process name, when not given, is the executable's last path component.
    static ProcessInfoRecord make(int32_t pid, int32_t ppid, uint32_t uid, std::string executablePath,
                                  std::optional<std::string> processName, std::vector<std::string> arguments,
                                  std::vector<std::string> suspiciousFlags, std::vector<AncestorProcess> ancestry,
                                  CodeSignatureSummary codeSignature, std::optional<std::string> supplyChainManager,
                                  std::optional<std::string> sshAuthSockPath);

    // The process name, followed by the script an interpreter runs: "python3 (steal.py)". An
    // interpreter given its code on the command line (`-c`, `-e`, ...) runs no script: its name alone.
    std::string effectiveDisplayName() const;
    // Up to three names of the process tree joined by " › ".
    std::string displayChain() const;
    // The arguments joined by spaces, or the executable path when there are none.
    std::string commandLineDisplay() const;
    bool hasInjectionOrDebugAbuse() const { return !suspiciousFlags.empty(); }

    Json toJson(DateCoding coding = DateCoding::referenceSeconds) const;
    static std::optional<ProcessInfoRecord> fromJson(const Json& json, DateCoding coding = DateCoding::referenceSeconds);
};

// Interpreters whose first non-option argument names the script being run (compared lower-cased).
bool isScriptRunnerName(std::string_view lowercasedName);

// Text after the last "/" once trailing slashes are dropped; "/" for a text of slashes only.
std::string lastPathComponent(std::string_view path);

}  // namespace qb
