// Every payload the decoder returns is bounded, distinct and valid UTF-8; the command-line
// detectors take any bytes.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <set>
#include <vector>
#include <string_view>

#include "engine/CommandPayloadAnalyzer.h"
#include "engine/ExfiltrationHeuristicEngine.h"
#include "models/Unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto payloads = qb::ExfiltrationHeuristicEngine::decodeEmbeddedBase64Payloads(text);
    if (payloads.size() > 8) std::abort();
    std::set<std::string> seen;
    for (const auto& p : payloads) {
        if (p.size() < 6 || p.size() > 3072 || !qb::unicode::isValidUtf8(p) || !seen.insert(p).second) std::abort();
    }
    (void)qb::ExfiltrationHeuristicEngine::detectActiveNetworkExfiltrationSink("bash", {"bash", "-c", std::string(text)});
    // The same bytes as a command line split at spaces, under a few tool names.
    std::vector<std::string> args;
    size_t start = 0;
    // The comparison includes the end, so even empty input yields one empty argument and args[0]
    // below always exists. Neighbouring spaces give empty arguments too: "a", two spaces and "b"
    // become "a", "", "b".
    while (start <= text.size()) {
        // Without a further space, find returns npos and min turns it into the text's size. The
        // last word is then taken, and start moves past the end, which stops the loop.
        const size_t end = std::min(text.find(' ', start), text.size());
        args.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    for (const char* name : {"bash", "lldb", "grep", "find", "python3", "nc"}) {
        // The tool name replaces the first word of the input; the remaining words stay the same
        // for every name.
        args[0] = name;
        (void)qb::ExfiltrationHeuristicEngine::evaluateCommandHeuristics(name, args, name);
    }
    static const std::vector<std::string> prefixes = {"/nonexistent-home/.ssh", "/nonexistent-home/.aws",
                                                      "/nonexistent-home/.s3cfg"};
    for (const char* name : {"cat", "python3", "awk", "curl"}) {
        args[0] = name;
        // Whatever path the analyzer reports must lie under one of the prefixes it was given.
        for (const auto& match :
             qb::CommandPayloadAnalyzer::extractTargetedVaultPaths(name, args, "/nonexistent-cwd", prefixes, "/nonexistent-home"))
            if (!qb::CommandPayloadAnalyzer::matchesAnyPrefix(match.matchedPath, prefixes)) std::abort();
    }
    return 0;
}
