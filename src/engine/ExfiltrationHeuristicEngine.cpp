#include "engine/ExfiltrationHeuristicEngine.h"

#include <array>

#include "models/Unicode.h"

namespace qb {

namespace {

constexpr std::array<std::string_view, 19> kShellAndInterpreters = {
    "sh",     "bash",    "zsh",        "dash",       "ksh",        "fish",       "python",
    "python3", "python3.11", "python3.12", "python3.13", "python3.14", "node", "bun",
    "deno",   "ruby",    "perl",       "php",        "osascript"};

constexpr std::array<std::string_view, 11> kNetworkTransferBinaries = {
    "curl", "wget", "nc", "ncat", "netcat", "socat", "scp", "sftp", "rsync", "ftp", "tftp"};

// Public drop points: a chat service's webhooks under both its domains, a messaging bot API,
// request-capture and out-of-band interaction hosts, a request bin, anonymous file uploads.
constexpr std::array<std::string_view, 11> kSuspiciousExfilEndpointMarkers = {
    "discord.com/api/webhooks", "discordapp.com/api/webhooks", "api.telegram.org/bot", "webhook.site",
    "pipedream.net",            "interact.sh",                 "oast.fun",             "requestbin",
    "transfer.sh",              "file.io",                     "0x0.st"};

constexpr std::array<std::string_view, 8> kCurlUploadMarkers = {"-d ", "--data", "-f ", "--form",
                                                                "-t ", "--upload-file", "-x post", "-x put"};

constexpr std::array<std::string_view, 7> kPipedTransferMarkers = {"| curl ", "|curl ", "| nc ", "|nc ",
                                                                   "| ncat ", "| socat ", "| wget "};

constexpr std::array<std::string_view, 4> kInlineHTTPClientMarkers = {"urllib.request", "requests.post", "fetch(",
                                                                      "https.request"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value) {
    for (auto entry : table)
        if (entry == value) return true;
    return false;
}

template <size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& needles) {
    for (auto needle : needles)
        if (text.find(needle) != std::string_view::npos) return true;
    return false;
}

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=' || c == '-' || c == '_';
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict standard Base64 of a length that is a multiple of 4; padding only at the very end.
std::optional<std::string> decodeStrict(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                values[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return std::nullopt;  // data after "="
            values[k] = base64Value(c);
            if (values[k] < 0) return std::nullopt;
        }
        const uint32_t triple = static_cast<uint32_t>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
        out.push_back(static_cast<char>(triple >> 16 & 0xFF));
        if (padding < 2) out.push_back(static_cast<char>(triple >> 8 & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(triple & 0xFF));
    }
    return out;
}

bool readsAsText(const std::string& bytes) {
    if (!unicode::isValidUtf8(bytes)) return false;
    size_t total = 0;
    size_t printable = 0;
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        ++total;
        if (length == 1 && ((lead >= 32 && lead <= 126) || lead == '\t' || lead == '\n' || lead == '\r')) ++printable;
        i += length;
    }
    return total >= 6 && printable * 100 / total >= 85;
}

}  // namespace

bool ExfiltrationHeuristicEngine::isShellOrInterpreter(std::string_view lowerName) {
    return contains(kShellAndInterpreters, lowerName);
}

std::vector<std::string> ExfiltrationHeuristicEngine::decodeEmbeddedBase64Payloads(std::string_view text) {
    std::vector<std::string> accepted;
    if (text.size() < 16) return accepted;

    auto flushCandidate = [&](std::string_view run) {
        if (run.size() < 16 || run.size() > 4096 || accepted.size() >= 8) return;
        if (run.front() == '/' && run.find_first_of("=+") == std::string_view::npos) return;
        std::string standard(run);
        for (char& c : standard) {
            if (c == '-') c = '+';
            if (c == '_') c = '/';
        }
        switch (standard.size() % 4) {
            case 1: return;
            case 2: standard += "=="; break;
            case 3: standard += "="; break;
            default: break;
        }
        auto decoded = decodeStrict(standard);
        if (!decoded || decoded->size() < 6 || !readsAsText(*decoded)) return;
        for (const auto& previous : accepted)
            if (previous == *decoded) return;
        accepted.push_back(std::move(*decoded));
    };

    // Runs are slices of the input: each character is looked at once.
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && isBase64Character(text[i])) continue;
        if (i > start) flushCandidate(text.substr(start, i - start));
        start = i + 1;
    }
    return accepted;
}

std::optional<std::string> ExfiltrationHeuristicEngine::detectActiveNetworkExfiltrationSink(
    std::string_view processName, const std::vector<std::string>& arguments) {
    const std::string lowerName = unicode::lowercased(processName);
    std::string joined;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i) joined.push_back(' ');
        joined += arguments[i];
    }
    const std::string lowerArgs = unicode::lowercased(joined);

    for (auto marker : kSuspiciousExfilEndpointMarkers)
        if (lowerArgs.find(marker) != std::string::npos) return "outbound drop endpoint (" + std::string(marker) + ")";

    if (contains(kNetworkTransferBinaries, lowerName)) {
        if (lowerName != "curl") return "outbound network transfer via `" + std::string(processName) + "`";
        if (containsAny(lowerArgs, kCurlUploadMarkers) || lowerArgs.find('@') != std::string::npos)
            return std::string("outbound HTTP upload via `curl`");
        return std::nullopt;
    }
    if (isShellOrInterpreter(lowerName)) {
        if (containsAny(lowerArgs, kPipedTransferMarkers)) return std::string("piped outbound network transfer");
        if (containsAny(lowerArgs, kInlineHTTPClientMarkers) &&
            (lowerArgs.find("post") != std::string::npos || lowerArgs.find("urlopen") != std::string::npos))
            return std::string("inline script HTTP POST exfiltration");
    }
    return std::nullopt;
}

}  // namespace qb
