#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// Recognises credential-theft techniques from a command line alone.
class ExfiltrationHeuristicEngine {
public:
    // Decoded text of the Base64 runs in a command line or script: at most 8, in order, no repeats.
    static std::vector<std::string> decodeEmbeddedBase64Payloads(std::string_view text);
    // A short description when the command also sends data off the machine.
    static std::optional<std::string> detectActiveNetworkExfiltrationSink(std::string_view processName,
                                                                          const std::vector<std::string>& arguments);
    // Shells and script interpreters, by lower-cased process name.
    static bool isShellOrInterpreter(std::string_view lowerName);
};

}  // namespace qb
