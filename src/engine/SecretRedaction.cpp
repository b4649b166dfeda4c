/*
 * Replaces secrets in argument lists and command text with fixed markers. Command text is first
 * cleared of PEM blocks, then split into words and blanks, and the words go through the same
 * masking as an argument list before the text is joined again. For each argument the first rule
 * that applies settles it: the value after a flag, a name=value pair, a PEM key, then token
 * shapes.
 */
#include "engine/SecretRedaction.h"
#include "engine/TextMatch.h"

#include <re2/re2.h>

#include <array>

#include "models/Unicode.h"

namespace qb::SecretRedaction {

using namespace qb::text;

namespace {

constexpr std::array<std::string_view, 6> kSensitiveValueFlags = {"-p",       "--password", "--passphrase",
                                                                  "--token",  "--secret",   "--api-key"};
// Looked for anywhere in the lower-cased name, so "DB_PASSWORD=x" and "--github-token=x" both
// count.
constexpr std::array<std::string_view, 6> kSecretKeyWords = {"password", "passphrase", "token",
                                                             "secret",   "apikey",     "api_key"};

// Compiled once and reused. The pattern is not anchored, so a token inside a longer argument is
// replaced and the text around it stays.
const RE2& tokenPattern() {
    // AWS access key id, classic and fine-grained GitHub tokens, sk- API keys, Slack tokens.
    static const RE2 pattern(
        "AKIA[A-Z0-9]{16}"
        "|gh[pousr]_[A-Za-z0-9_]{20,}"
        "|github_pat_[A-Za-z0-9_]{20,}"
        "|sk-[A-Za-z0-9_-]{20,}"
        "|xox[baprs]-[A-Za-z0-9-]{16,}");
    return pattern;
}

}  // namespace

// Works on its own copy and keeps the number and order of the arguments, which maskCommandText
// relies on.
std::vector<std::string> maskArguments(std::vector<std::string> arguments) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string& argument = arguments[i];
        const std::string lower = unicode::lowercased(argument);
        bool isFlag = false;
        for (auto flag : kSensitiveValueFlags) isFlag = isFlag || lower == flag;
        // A following argument that begins with a dash is taken for another flag and looked at in
        // its own turn. A flag at the end has no value and falls through to the other rules.
        if (isFlag && i + 1 < arguments.size() && !arguments[i + 1].starts_with('-')) {
            // The index moves onto the value, so the loop does not look at the marker again.
            arguments[++i] = "<REDACTED>";
            continue;
        }
        if (const size_t equals = argument.find('='); equals != std::string::npos) {
            const std::string name = unicode::lowercased(std::string_view(argument).substr(0, equals));
            bool secretName = false;
            for (auto word : kSecretKeyWords) secretName = secretName || contains(name, word);
            if (secretName) {
                // The name stays readable: "API_KEY=abc" becomes "API_KEY=<REDACTED>".
                argument = argument.substr(0, equals + 1) + "<REDACTED>";
                continue;
            }
        }
        if (contains(argument, "-----BEGIN ") && contains(argument, "PRIVATE KEY-----")) {
            argument = "<REDACTED_PRIVATE_KEY>";
            continue;
        }
        RE2::GlobalReplace(&argument, tokenPattern(), "<REDACTED_TOKEN>");
    }
    return arguments;
}

std::string maskCommandText(std::string_view input) {
    // A PEM key spans several words: mask the whole block before the words are looked at.
    static const RE2 pemBlock("(?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|$)");
    std::string unblocked(input);
    // A block without its END line is masked up to the end of the text. The marker holds no
    // blanks, so the split below keeps it in one piece.
    RE2::GlobalReplace(&unblocked, pemBlock, "<REDACTED_PRIVATE_KEY>");
    const std::string_view text = unblocked;
    // Words and the blanks between them, so the text keeps its shape.
    std::vector<std::string> words;
    // Starts with one entry so that there is one more gap than words: " a  b" gives the words "a"
    // and "b" and the gaps " ", "  " and "".
    std::vector<std::string> gaps{""};
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = text.find_first_not_of(" \t\n\r", pos);
        if (start == std::string_view::npos) {
            gaps.back() += std::string(text.substr(pos));
            break;
        }
        gaps.back() += std::string(text.substr(pos, start - pos));
        // For the last word the search finds no blank, and the minimum turns that into the end of
        // the text.
        const size_t end = std::min(text.find_first_of(" \t\n\r", start), text.size());
        words.emplace_back(text.substr(start, end - start));
        gaps.emplace_back();
        pos = end;
    }
    const auto masked = maskArguments(std::move(words));
    std::string out = gaps[0];
    for (size_t i = 0; i < masked.size(); ++i) out += masked[i] + gaps[i + 1];
    return out;
}

}  // namespace qb::SecretRedaction
