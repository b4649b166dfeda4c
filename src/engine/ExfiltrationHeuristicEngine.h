#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/AccessEvent.h"

namespace qb {

// One command-line technique that aims at a vault.
struct HeuristicThreatMatch {
    std::string preferredVaultID;
    std::string touchedTarget;  // shown where a file path would be
    std::string operation;
    ThreatKind threatKind = ThreatKind::heuristicDataLeak;
    int riskScore = 0;
    std::string summary;

    friend bool operator==(const HeuristicThreatMatch&, const HeuristicThreatMatch&) = default;
};

// Recognises credential-theft techniques from a command line alone.
class ExfiltrationHeuristicEngine {
public:
    // The first hit of memory scraping, discovery sweeps, agent-socket abuse and staged execution,
    // tried in that order. `arguments` holds the program at index 0.
    static std::optional<HeuristicThreatMatch> evaluateCommandHeuristics(std::string_view processName,
                                                                         const std::vector<std::string>& arguments,
                                                                         std::string_view displayChain);
    // Decoded text of the Base64 runs in a command line or script: at most 8, in order, no repeats.
    static std::vector<std::string> decodeEmbeddedBase64Payloads(std::string_view text);
    // A short description when the command also sends data off the machine.
    static std::optional<std::string> detectActiveNetworkExfiltrationSink(std::string_view processName,
                                                                          const std::vector<std::string>& arguments);
    // Shells and script interpreters, by lower-cased process name.
    static bool isShellOrInterpreter(std::string_view lowerName);
};

}  // namespace qb
