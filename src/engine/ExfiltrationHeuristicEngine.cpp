/*
 * Judges a command by its process name and the text of its arguments, matched against fixed tables
 * of lowercase needles. One entry point describes the outbound channel a command uses; the other
 * runs the detectors for memory access, credential searches, agent sockets and encoded payloads in
 * turn and returns the first match. Both join the arguments with spaces and lowercase the result,
 * so a needle with a capital letter would not be found. No state is kept between calls; the one
 * look outside the arguments resolves a pid to the executable of a live process.
 */
#include "platform/ProcessExecutable.h"
#include "engine/ExfiltrationHeuristicEngine.h"
#include "engine/TextMatch.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include "models/ProcessInfoRecord.h"
#include "models/Unicode.h"

namespace qb {

using namespace text;

namespace {

// Looked up with the lowercased process name. Being listed here opens the shell branches of the
// detectors below, so a new interpreter version needs its own entry.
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

// Searched in lowercased text, so "-f " stands for curl's -F and "-t " for -T, and the lowercase
// options match as well. The trailing space asks for a separate value.
constexpr std::array<std::string_view, 8> kCurlUploadMarkers = {"-d ", "--data", "-f ", "--form",
                                                                "-t ", "--upload-file", "-x post", "-x put"};

constexpr std::array<std::string_view, 7> kPipedTransferMarkers = {"| curl ", "|curl ", "| nc ", "|nc ",
                                                                   "| ncat ", "| socat ", "| wget "};

// These show only that a script talks HTTP; the caller also asks for "post" or "urlopen" before it
// reports anything.
constexpr std::array<std::string_view, 4> kInlineHTTPClientMarkers = {"urllib.request", "requests.post", "fetch(",
                                                                      "https.request"};

// Takes the standard and the URL-safe alphabet together with "=". Since "/" and "-" belong to it,
// file paths and long options form runs too, which the decoder's later checks have to sort out.
bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=' || c == '-' || c == '_';
}

// Knows the standard alphabet only: "-" and "_" must be mapped to "+" and "/" beforehand, and "="
// gives -1, so padding has to be handled before the call.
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
    // Reads four characters at a time without a bounds check, which is why the length must be a
    // multiple of 4. Each group carries 24 bits: "TWE=" gives 19, 22, 4 and 0, which is 0x4D6100,
    // and one padding sign drops the last byte, leaving "Ma".
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only as the third or fourth character of the last group. Elsewhere
            // "=" reaches base64Value(), which refuses it, and so the whole text fails.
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

// Tells decoded text from bytes that merely happened to decode. It counts characters, not bytes,
// and asks for at least 6 of them with 85% printable ASCII: 17 of 20 passes, 16 of 20 is 80% and
// fails. Characters beyond ASCII count in the total but not as printable.
bool readsAsText(const std::string& bytes) {
    if (!unicode::isValidUtf8(bytes)) return false;
    size_t total = 0;
    size_t printable = 0;
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // The lead byte alone gives the length only because the UTF-8 check above has passed; on
        // malformed input this step could skip past bytes or the end.
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        ++total;
        if (length == 1 && ((lead >= 32 && lead <= 126) || lead == '\t' || lead == '\n' || lead == '\r')) ++printable;
        i += length;
    }
    // The minimum is tested first, so empty input never reaches the division by zero.
    return total >= 6 && printable * 100 / total >= 85;
}


// One table row: lowercase text to look for, the vault the match is filed under, and the name
// shown in the summary. The views point at string literals, so rows can be handed out by pointer.
struct Target {
    std::string_view needle;
    std::string_view vaultID;
    std::string_view label;
};

constexpr std::array<std::string_view, 8> kDebuggerAndMemoryTools = {"lldb",        "gdb",    "gcore", "frida",
                                                                      "frida-trace", "dtrace", "vmmap", "heap"};

// Needles are plain substrings, tried in order against the command text and, for a pid, against
// the executable's path; the first row found decides vault and label. "/opt/google/chrome/" has a
// row of its own because that path contains neither "google chrome" with a space nor "chromium".
constexpr std::array<Target, 20> kProtectedVaultProcessTargets = {{
    {"1password", "pm.1password", "1Password"},
    {"proton pass", "pm.protonpass", "Proton Pass"},
    {"protonpass", "pm.protonpass", "Proton Pass"},
    {"secd", "pm.keychain", "keyring daemon (secd)"},
    {"securityd", "pm.keychain", "keyring daemon (securityd)"},
    {"keychain access", "pm.keychain", "keyring manager"},
    {"passwords", "pm.keychain", "Passwords app"},
    {"ssh-agent", "shell.ssh", "OpenSSH Agent"},
    {"gpg-agent", "shell.gnupg", "GnuPG Agent"},
    {"safari", "browser.safari", "Safari"},
    {"google chrome", "browser.chrome", "Google Chrome"},
    {"chrome helper", "browser.chrome", "Google Chrome"},
    {"firefox", "browser.firefox", "Firefox"},
    {"notes", "pm.applenotes", "Apple Notes"},
    {"messages", "system.messages", "macOS Messages"},
    // A debugger attached to the guard itself is an attack on the keyring vault.
    {"quellbarrow", "pm.keychain", "Quellbarrow Guard"},
    // The Linux owners of the same vaults ("firefox" already names firefox-esr).
    {"chromium", "browser.chrome", "Chromium"},
    {"/opt/google/chrome/", "browser.chrome", "Google Chrome"},
    {"gnome-keyring-daemon", "pm.keychain", "GNOME Keyring"},
    {"kwalletd", "pm.keychain", "KWallet"},
}};

constexpr std::array<Target, 8> kSpotlightQueryTargets = {{
    {"private key", "shell.ssh", "private key material"},
    {"id_ed25519", "shell.ssh", "SSH Ed25519 key"},
    {"id_rsa", "shell.ssh", "SSH RSA key"},
    {".keychain", "pm.keychain", "keyring database"},
    {".s3cfg", "shell.aws", "S3cmd credentials"},
    {"aws_secret_access_key", "shell.aws", "AWS secret key"},
    {"akia", "shell.aws", "AWS access key ID"},
    {"notestore.sqlite", "pm.applenotes", "Apple Notes database"},
}};

constexpr std::array<Target, 10> kFindCrawlTargets = {{
    {"id_rsa", "shell.ssh", "SSH private keys"},
    {"id_ed25519", "shell.ssh", "SSH private keys"},
    {"id_ecdsa", "shell.ssh", "SSH private keys"},
    {"keychain-db", "pm.keychain", "keyring databases"},
    {".keychain", "pm.keychain", "keyring databases"},
    {".s3cfg", "shell.aws", "S3cmd credentials"},
    {"login data", "browser.chrome", "Chrome Login Data"},
    {"cookies.sqlite", "browser.firefox", "Firefox Cookies"},
    {"key4.db", "browser.firefox", "Firefox password store"},
    {"notestore.sqlite", "pm.applenotes", "Apple Notes store"},
}};

constexpr std::array<std::string_view, 4> kRecursiveGrepTools = {"grep", "egrep", "fgrep", "rg"};

// Lowercase forms of the PEM header lines, without the dashes, so a pattern matches whether or not
// it includes them.
constexpr std::array<Target, 5> kRecursiveScanTargets = {{
    {"begin openssh private key", "shell.ssh", "OpenSSH private key headers"},
    {"begin rsa private key", "shell.ssh", "RSA private key headers"},
    {"begin ec private key", "shell.ssh", "EC private key headers"},
    {"begin pgp private key block", "shell.gnupg", "PGP private key headers"},
    {"aws_secret_access_key", "shell.aws", "AWS secret access keys"},
}};

// The first marker is the variable's name, which catches commands that pass it unexpanded; the
// others are parts of socket paths.
constexpr std::array<std::string_view, 5> kAgentSocketPathMarkers = {
    "ssh_auth_sock", "s.gpg-agent.ssh", "2bua8c4s2c.com.1password/t/agent.sock", ".1password/agent.sock",
    "secretive.secretagent/data/socket.ssh"};

// The interpreters above without the shells and osascript: the socket code markers below look for
// calls in a script's source, which is what these run.
constexpr std::array<std::string_view, 12> kAgentScriptRuntimes = {
    "python", "python3", "python3.11", "python3.12", "python3.13", "python3.14",
    "node",   "bun",     "deno",       "ruby",       "perl",       "php"};

constexpr std::array<std::string_view, 8> kAgentSocketCodeMarkers = {
    "socket", "af_unix", ".connect(", "createconnection", "net.connect", "unixsocket", "paramiko", "agent("};

constexpr std::array<std::string_view, 3> kDecodeCommandMarkers = {"base64 -d", "base64 --decode", "xxd -r"};

constexpr std::array<std::string_view, 9> kShellPipeMarkers = {
    "| sh", "|sh", "| bash", "|bash", "| zsh", "|zsh", "| /bin/sh", "| /bin/bash", "eval "};

constexpr std::array<std::string_view, 3> kInlineDecoderMarkers = {"b64decode(", "atob(", "unpack('m'"};

constexpr std::array<std::string_view, 5> kDynamicExecMarkers = {"exec(", "eval(", "os.system(", "subprocess.",
                                                                 "child_process"};

// Row order is precedence: the first needle found wins even if a later one is longer. The pointer
// refers into the table passed in, and null means no row matched.
template <size_t N>
const Target* firstTarget(const std::array<Target, N>& table, std::string_view text) {
    for (const auto& row : table)
        if (contains(text, row.needle)) return &row;
    return nullptr;
}

std::string str(std::string_view s) { return std::string(s); }

HeuristicThreatMatch hit(std::string_view vaultID, std::string touchedTarget, std::string_view operation,
                         ThreatKind kind, int risk, std::string summary) {
    return HeuristicThreatMatch{str(vaultID), std::move(touchedTarget), str(operation), kind, risk, std::move(summary)};
}

// Parses a whole decimal number with an optional sign and refuses everything else: "+42" gives 42,
// while "", "-" and "12a" give nothing.
std::optional<int32_t> readPid(std::string_view text) {
    if (text.empty()) return std::nullopt;
    size_t start = text[0] == '+' || text[0] == '-' ? 1 : 0;
    if (start == text.size()) return std::nullopt;
    for (size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    int64_t value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        value = value * 10 + (text[i] - '0');
        // Stopping inside the loop keeps a long run of digits from overflowing 64 bits. One more
        // than INT32_MAX is let through because the sign is not applied yet: "-2147483648" fits,
        // and "2147483648" is refused by the range check below.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) return std::nullopt;
    }
    if (text[0] == '-') value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<int32_t>(value);
}

// The executable of a live process, as the kernel names it.
std::optional<std::string> executablePathOf(int32_t pid) {
    return executableLinkOf(pid);
}

// Works in two stages. A protected name anywhere in the command text is enough for risk 95;
// otherwise the pids among the tool's arguments are resolved to live executables, and a protected
// one gives 98. The caller has already established that a debugger or memory tool is involved.
std::optional<HeuristicThreatMatch> detectVaultMemoryScrape(std::string_view lowerName,
                                                            const std::vector<std::string>& arguments,
                                                            std::string_view lowerArgs, std::string_view displayChain) {
    if (const Target* row = firstTarget(kProtectedVaultProcessTargets, lowerArgs)) {
        return hit(row->vaultID, "Process memory (" + str(row->label) + ")", "attaches",
                   ThreatKind::codeInjectionOrFlagAbuse, 95,
                   str(displayChain) + " attempted to attach debugger/memory tool (`" + str(lowerName) +
                       "`) to protected vault process " + str(row->label) + ".");
    }
    // A shell's command string carries the tool and its arguments as words of one argument:
    // walk the words after the first debugger word as that tool's arguments.
    std::string_view tool = lowerName;
    std::vector<std::string> words;
    const std::vector<std::string>* walked = &arguments;
    if (!isOneOf(kDebuggerAndMemoryTools, lowerName)) {
        bool afterTool = false;
        words.emplace_back();
        for (size_t i = 1; i < arguments.size(); ++i) {
            std::string_view rest = arguments[i];
            while (!rest.empty()) {
                const size_t start = rest.find_first_not_of(" \t\n");
                if (start == std::string_view::npos) break;
                rest.remove_prefix(start);
                // Without a further blank the search gives npos, so the minimum clamps the word's
                // end to the rest of the string. Only blanks split words; quotes stay part of
                // them.
                const size_t end = std::min(rest.find_first_of(" \t\n"), rest.size());
                const std::string word(rest.substr(0, end));
                rest.remove_prefix(end);
                if (afterTool) {
                    words.push_back(word);
                } else if (const std::string name = unicode::lowercased(lastPathComponent(word));
                           isOneOf(kDebuggerAndMemoryTools, name)) {
                    afterTool = true;
                    // Takes the view from the table rather than from `name`, which is destroyed at
                    // the end of this branch while `tool` is still read below.
                    tool = *std::find(kDebuggerAndMemoryTools.begin(), kDebuggerAndMemoryTools.end(), name);
                }
            }
        }
        walked = &words;
    }
    const std::vector<std::string>& args = *walked;
    // These tools accept the pid as a plain argument, as in `gcore 4321`; for the others a bare
    // number is not taken for a pid.
    const bool barePid = tool == "gcore" || tool == "vmmap" || tool == "heap";
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::optional<int32_t> candidate;
        // Three spellings are tried. The separate form consumes the next argument, so "-p 4321" is
        // read once; the joined form reads "-p4321" from its third character, and "-path" yields
        // nothing because "ath" is no number.
        if ((a == "-p" || a == "--attach-pid" || a == "--pid") && i + 1 < args.size()) {
            candidate = readPid(args[++i]);
        } else if (a.size() > 2 && a.compare(0, 2, "-p") == 0) {
            candidate = readPid(std::string_view(a).substr(2));
        } else if (barePid) {
            candidate = readPid(a);
        }
        // Leaves out 0, negative numbers and pid 1, none of which names a vault process. A pid
        // without a readable executable is passed over as well, and the walk goes on to the next
        // argument.
        if (!candidate || *candidate <= 1) continue;
        const auto path = executablePathOf(*candidate);
        if (!path) continue;
        const std::string lowerPath = unicode::lowercased(*path);
        const std::string lowerComponent = unicode::lowercased(lastPathComponent(*path));
        // The full path is compared besides the last component because a needle with slashes can
        // only match there.
        for (const auto& row : kProtectedVaultProcessTargets) {
            if (!contains(lowerComponent, row.needle) && !contains(lowerPath, row.needle)) continue;
            const std::string pid = std::to_string(*candidate);
            return hit(row.vaultID, "Process memory (" + str(row.label) + " · PID " + pid + ")", "attaches",
                       ThreatKind::codeInjectionOrFlagAbuse, 98,
                       str(displayChain) + " attempted to dump/debug memory of live protected process " +
                           str(row.label) + " (PID " + pid + ").");
        }
    }
    return std::nullopt;
}

// ripgrep searches directories recursively by default, so its name suffices. For the others an "r"
// or "R" inside a group of short options counts, as in "-inR"; long options are kept out of that
// test, so "--color" does not count, and "--recursive" is looked for separately.
bool isRecursiveSearch(std::string_view lowerName, const std::vector<std::string>& arguments,
                       std::string_view lowerArgs) {
    if (lowerName == "rg" || contains(lowerArgs, "--recursive")) return true;
    for (const auto& a : arguments) {
        if (a == "-r" || a == "-R") return true;
        if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_of("rR") != std::string::npos) return true;
    }
    return false;
}

// The file-name index's tools (Debian's `locate` is plocate under its alternative name), run
// directly or named as a command word in a shell or interpreter command.
std::optional<std::string> fileIndexSearchTool(std::string_view lowerName, std::string_view lowerArgs) {
    if (lowerName == "locate" || lowerName == "plocate") return std::string(lowerName);
    if (!ExfiltrationHeuristicEngine::isShellOrInterpreter(lowerName)) return std::nullopt;
    // A command word, not the end of another ("allocate ", "relocate ").
    constexpr std::string_view kBefore = " \t;|&(`'\"/";
    for (std::string_view tool : {"plocate", "locate"}) {
        const std::string needle = std::string(tool) + " ";
        // Each occurrence is tested by the character before it: in "sh -c locate id_rsa" it is a
        // blank, which counts, and in "allocate 5" it is "l", which does not. The search then
        // resumes one character on, so a rejected occurrence does not hide a later one.
        for (size_t at = lowerArgs.find(needle); at != std::string_view::npos; at = lowerArgs.find(needle, at + 1))
            if (at == 0 || kBefore.find(lowerArgs[at - 1]) != std::string_view::npos) return std::string(tool);
    }
    return std::nullopt;
}

// Each block needs both a search tool and a row from its table; when either is absent, control
// goes on to the next. The index searches are also recognised inside a shell's command text, while
// find and grep are recognised by process name only.
std::optional<HeuristicThreatMatch> detectCredentialDiscoverySweep(std::string_view lowerName,
                                                                   const std::vector<std::string>& arguments,
                                                                   std::string_view lowerArgs,
                                                                   std::string_view displayChain) {
    if (lowerName == "mdfind" || (ExfiltrationHeuristicEngine::isShellOrInterpreter(lowerName) && contains(lowerArgs, "mdfind "))) {
        if (const Target* row = firstTarget(kSpotlightQueryTargets, lowerArgs))
            return hit(row->vaultID, "File search index query (" + str(row->label) + ")", "searches",
                       ThreatKind::heuristicDataLeak, 85,
                       "Heuristic block: " + str(displayChain) + " queried file search (`mdfind`) to locate " +
                           str(row->label) + ".");
    }
    if (const auto tool = fileIndexSearchTool(lowerName, lowerArgs)) {
        if (const Target* row = firstTarget(kSpotlightQueryTargets, lowerArgs))
            return hit(row->vaultID, "File search index query (" + str(row->label) + ")", "searches",
                       ThreatKind::heuristicDataLeak, 85,
                       "Heuristic block: " + str(displayChain) + " queried the file search index (`" + *tool +
                           "`) to locate " + str(row->label) + ".");
    }
    // Without a name or pattern test a walk such as `find . -type f` is left alone, even if its
    // path contains a needle.
    if (lowerName == "find" && (contains(lowerArgs, "-name ") || contains(lowerArgs, "-iname ") || contains(lowerArgs, "-regex "))) {
        if (const Target* row = firstTarget(kFindCrawlTargets, lowerArgs))
            return hit(row->vaultID, "Filesystem credential crawl (" + str(row->label) + ")", "crawls",
                       ThreatKind::heuristicDataLeak, 82,
                       "Heuristic block: " + str(displayChain) + " ran filesystem crawl (`find`) hunting for " +
                           str(row->label) + ".");
    }
    if (isOneOf(kRecursiveGrepTools, lowerName) && isRecursiveSearch(lowerName, arguments, lowerArgs)) {
        if (const Target* row = firstTarget(kRecursiveScanTargets, lowerArgs))
            return hit(row->vaultID, "Recursive secret content scan (" + str(row->label) + ")", "scans",
                       ThreatKind::heuristicDataLeak, 86,
                       "Heuristic block: " + str(displayChain) + " launched a recursive content scan hunting for " +
                           str(row->label) + ".");
    }
    return std::nullopt;
}

// Two things must come together: text that names an agent socket, and a means of talking to it,
// either a raw socket tool (94) or a script runtime with socket code (93). Naming the socket alone
// is ordinary, as when ssh is set up, and gives no match.
std::optional<HeuristicThreatMatch> detectSSHAgentSocketAbuse(std::string_view lowerName, std::string_view fullArgs,
                                                              std::string_view lowerArgs,
                                                              std::string_view displayChain) {
    // Netcat's "-U" is looked for in the original text because "-u" means UDP; the lowercased text
    // could not tell them apart.
    const bool rawSocketTool =
        ((lowerName == "nc" || lowerName == "ncat" || lowerName == "netcat") && contains(fullArgs, "-U")) ||
        (lowerName == "socat" && contains(lowerArgs, "unix-")) || (lowerName == "curl" && contains(lowerArgs, "--unix-socket"));
    // A launchd socket has a varying part in the middle of its path, so its beginning and its end
    // are looked for separately.
    const bool namesAgentSocket = containsAny(lowerArgs, kAgentSocketPathMarkers) ||
                                  (contains(lowerArgs, "com.apple.launchd.") && contains(lowerArgs, "/listeners"));
    if (!namesAgentSocket) return std::nullopt;
    if (rawSocketTool)
        return hit("shell.ssh", "$SSH_AUTH_SOCK", "connects", ThreatKind::sshAgentAbuse, 94,
                   str(displayChain) +
                       " attempted direct raw UNIX socket access to SSH authentication agent (`SSH_AUTH_SOCK`).");
    if (isOneOf(kAgentScriptRuntimes, lowerName) && containsAny(lowerArgs, kAgentSocketCodeMarkers))
        return hit("shell.ssh", "$SSH_AUTH_SOCK", "connects", ThreatKind::sshAgentAbuse, 93,
                   str(displayChain) +
                       " attempted programmatic AF_UNIX socket access to SSH authentication agent (`SSH_AUTH_SOCK`).");
    return std::nullopt;
}

// Looks first at what embedded Base64 decodes to, then at the shape of the command itself:
// decoding piped to a shell, and decoding inside code that runs the result. The payload checks
// come first because they can name a specific purpose and carry the higher risks, 95 to 97 against
// 90 and 88.
std::optional<HeuristicThreatMatch> detectObfuscatedOrStagedExec(std::string_view fullArgs, std::string_view lowerArgs,
                                                                 std::string_view displayChain) {
    const std::string chain(displayChain);
    // Needs the original text, since lowercasing would change what Base64 decodes to. Only the
    // decoded payload is lowercased for matching.
    for (const auto& payload : ExfiltrationHeuristicEngine::decodeEmbeddedBase64Payloads(fullArgs)) {
        const std::string lower = unicode::lowercased(payload);
        if (contains(lower, "find-generic-password") || contains(lower, "dump-keychain") || contains(lower, "find-internet-password"))
            return hit("pm.keychain", "Base64-obfuscated keyring dump", "decodes & executes",
                       ThreatKind::heuristicDataLeak, 96,
                       "Heuristic block: " + chain + " attempted to execute a Base64-obfuscated keyring credential dump.");
        if (contains(lower, "--export-secret"))
            return hit("shell.gnupg", "Base64-obfuscated GnuPG key export", "decodes & executes",
                       ThreatKind::heuristicDataLeak, 95,
                       "Heuristic block: " + chain + " attempted to execute a Base64-obfuscated GnuPG private key export.");
        if (contains(lower, "display dialog") && contains(lower, "hidden answer"))
            return hit("pm.keychain", "Base64-obfuscated password prompt", "decodes & prompts",
                       ThreatKind::fakePasswordPrompt, 97,
                       "Heuristic block: " + chain + " attempted to run a Base64-obfuscated fake password prompt.");
    }
    const bool decodes =
        containsAny(lowerArgs, kDecodeCommandMarkers) || (contains(lowerArgs, "openssl enc") && contains(lowerArgs, " -d"));
    // Both halves are required, as decoding a file is common by itself. In `bash -c "echo ... |
    // base64 -d | sh"` the markers are "base64 -d" and "| sh"; their order in the text is not
    // compared.
    if (decodes && containsAny(lowerArgs, kShellPipeMarkers))
        return hit("pm.keychain", "Obfuscated decode-to-shell pipeline", "decodes & executes",
                   ThreatKind::heuristicDataLeak, 90,
                   "Heuristic block: " + chain +
                       " piped a decoded/encrypted payload directly into a shell interpreter (common ClickFix/AMOS "
                       "loader technique).");
    const bool inlineDecoder =
        containsAny(lowerArgs, kInlineDecoderMarkers) || (contains(lowerArgs, "buffer.from(") && contains(lowerArgs, "base64"));
    // The same pairing for script code: `node -e "eval(atob(...))"` has "atob(" as the decoder and
    // "eval(" as the execution.
    if (inlineDecoder && containsAny(lowerArgs, kDynamicExecMarkers))
        return hit("pm.keychain", "Obfuscated script eval/exec payload", "decodes & executes",
                   ThreatKind::heuristicDataLeak, 88,
                   "Heuristic block: " + chain +
                       " decoded an inline Base64 payload directly into dynamic code execution (`eval`/`exec`).");
    return std::nullopt;
}

}  // namespace

// Expects a name already lowercased; "Bash" as it stands is not in the table.
bool ExfiltrationHeuristicEngine::isShellOrInterpreter(std::string_view lowerName) {
    return isOneOf(kShellAndInterpreters, lowerName);
}

// Cuts the text into runs of Base64 characters and keeps those that decode to readable text, in
// order of appearance and without duplicates.
std::vector<std::string> ExfiltrationHeuristicEngine::decodeEmbeddedBase64Payloads(std::string_view text) {
    std::vector<std::string> accepted;
    if (text.size() < 16) return accepted;

    auto flushCandidate = [&](std::string_view run) {
        // Bounds the work on long command lines: runs under 16 or over 4096 characters are
        // ignored, and after eight payloads nothing more is decoded.
        if (run.size() < 16 || run.size() > 4096 || accepted.size() >= 8) return;
        // An absolute path such as "/usr/local/bin/python" consists of Base64 characters
        // throughout. A leading slash without "=" or "+" is therefore taken for a path.
        if (run.front() == '/' && run.find_first_of("=+") == std::string_view::npos) return;
        std::string standard(run);
        for (char& c : standard) {
            if (c == '-') c = '+';
            if (c == '_') c = '/';
        }
        // Restores padding that was left off, as decodeStrict() needs whole groups: 18 characters
        // get "==", 19 get "=". A remainder of 1, as with 17, cannot arise from Base64, since one
        // character holds only 6 bits.
        switch (standard.size() % 4) {
            case 1: return;
            case 2: standard += "=="; break;
            case 3: standard += "="; break;
            default: break;
        }
        auto decoded = decodeStrict(standard);
        if (!decoded || decoded->size() < 6 || !readsAsText(*decoded)) return;
        // Repeats are dropped so that one payload given many times does not use up the eight
        // places.
        for (const auto& previous : accepted)
            if (previous == *decoded) return;
        accepted.push_back(std::move(*decoded));
    };

    // Runs are slices of the input: each character is looked at once.
    size_t start = 0;
    // Runs one step past the end so that a run reaching the last character is flushed as well; the
    // bounds test comes first, so text[i] is not read there.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && isBase64Character(text[i])) continue;
        if (i > start) flushCandidate(text.substr(start, i - start));
        start = i + 1;
    }
    return accepted;
}

// Describes how a command sends data out, or returns nothing. Known drop endpoints are checked
// first and count for a process of whatever name; after that the name decides which signs are
// needed.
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

    if (isOneOf(kNetworkTransferBinaries, lowerName)) {
        // For the transfer tools other than curl the name alone is enough. curl is also a common
        // downloader, so it needs an upload option or an "@", which covers forms such as "-d@file"
        // that the markers with a trailing space pass over.
        if (lowerName != "curl") return "outbound network transfer via `" + std::string(processName) + "`";
        if (containsAny(lowerArgs, kCurlUploadMarkers) || lowerArgs.find('@') != std::string::npos)
            return std::string("outbound HTTP upload via `curl`");
        return std::nullopt;
    }
    if (isShellOrInterpreter(lowerName)) {
        if (containsAny(lowerArgs, kPipedTransferMarkers)) return std::string("piped outbound network transfer");
        // A call such as "fetch(" may only read, so a second word is required; "requests.post"
        // brings its own "post".
        if (containsAny(lowerArgs, kInlineHTTPClientMarkers) &&
            (lowerArgs.find("post") != std::string::npos || lowerArgs.find("urlopen") != std::string::npos))
            return std::string("inline script HTTP POST exfiltration");
    }
    return std::nullopt;
}

// The order of the detectors is their precedence: the first match is returned, and later ones with
// a higher risk are not compared. A detector that finds nothing hands over to the next, so a
// debugger command can still be caught by a later check.
std::optional<HeuristicThreatMatch> ExfiltrationHeuristicEngine::evaluateCommandHeuristics(
    std::string_view processName, const std::vector<std::string>& arguments, std::string_view displayChain) {
    // The first argument is the program's own name, so with fewer than two there is nothing to
    // judge.
    if (arguments.size() < 2) return std::nullopt;
    const std::string lowerName = unicode::lowercased(processName);
    std::string fullArgs;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i) fullArgs.push_back(' ');
        fullArgs += arguments[i];
    }
    const std::string lowerArgs = unicode::lowercased(fullArgs);

    // A debugger qualifies by its own name. A shell qualifies only with " -c " and a tool name
    // followed by a blank in the text, which is when splitting its command string into words is
    // worthwhile.
    const bool memoryTool =
       isOneOf(kDebuggerAndMemoryTools, lowerName) ||
        (isShellOrInterpreter(lowerName) && contains(lowerArgs, " -c ") &&
         (contains(lowerArgs, "lldb ") || contains(lowerArgs, "gdb ") || contains(lowerArgs, "gcore ") ||
          contains(lowerArgs, "frida ")));
    if (memoryTool)
        if (auto match = detectVaultMemoryScrape(lowerName, arguments, lowerArgs, displayChain)) return match;
    if (auto match = detectCredentialDiscoverySweep(lowerName, arguments, lowerArgs, displayChain)) return match;
    if (auto match = detectSSHAgentSocketAbuse(lowerName, fullArgs, lowerArgs, displayChain)) return match;
    // Decode-and-run patterns matter only where the process can execute the text itself, so other
    // programs skip the Base64 scan.
    if (isShellOrInterpreter(lowerName))
        if (auto match = detectObfuscatedOrStagedExec(fullArgs, lowerArgs, displayChain)) return match;
    return std::nullopt;
}


}  // namespace qb
