/*
 * Works out which watched paths a command names, from its process name and arguments. Both
 * extractTargetedVaultPaths entry points lead to one loop, which splits each argument into
 * candidate tokens, resolves each token to a canonical path and compares that with the watched
 * prefixes. For an interpreter, a candidate that is not watched may be opened as the script, and
 * its text then goes through the same scan as inline code. Direct hits and code hits share one set
 * of seen paths, so a path is reported once, for the argument that reaches it first. Nothing is
 * kept between calls.
 */
#include "engine/CommandPayloadAnalyzer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <set>

#include "platform/FileSystem.h"
#include "engine/ExfiltrationHeuristicEngine.h"
#include "engine/PolicyEngine.h"
#include "engine/ProcessInspector.h"
#include "engine/TextMatch.h"
#include "models/JsonCoding.h"
#include "models/Unicode.h"

namespace qb {

using namespace text;

namespace {

// Compared whole with the lower-cased process name, so each versioned name needs an entry of its
// own.
constexpr std::array<std::string_view, 19> kScriptInterpreters = {
    "sh",      "bash",       "zsh",        "dash",       "ksh",        "fish", "python",
    "python3", "python3.11", "python3.12", "python3.13", "python3.14", "node", "bun",
    "deno",    "ruby",       "perl",       "php",        "awk"};

// A command with one of these names gives an empty result before its arguments are looked at.
constexpr std::array<std::string_view, 6> kMetadataListingOnlyTools = {"ls", "gls", "exa", "eza", "stat", "gstat"};

// Entries must be lower case, because the head of the argument is lower-cased before the
// comparison. At most one prefix is removed per argument.
constexpr std::array<std::string_view, 18> kOptionPrefixes = {
    "if=",           "of=",           "--file=",       "--in=",         "--input=",      "--key=",
    "--identity=",   "--config=",     "--data=",       "--data-binary=", "--data-raw=",  "--data-urlencode=",
    "--upload-file=", "--unix-socket=", "unix-connect:", "unix-client:",  "unix:",         "file://"};

// Written without the dot and in lower case, as extensionOf returns them. A file with one of these
// extensions is not opened as a script.
constexpr std::array<std::string_view, 24> kNonExecutableDataExtensions = {
    "sqlite", "sqlite3", "db", "wal", "shm", "plist", "pdf", "png", "jpg", "jpeg", "gif", "webp",
    "icns",   "zip",     "gz", "bz2", "xz",  "tar",   "tgz", "dmg", "pkg", "log",  "csv", "tsv"};

// Once one of these was seen, later positional arguments are no longer opened as scripts: the
// program text is already on the command line.
constexpr std::array<std::string_view, 2> kInlineCodeFlags = {"-c", "-e"};
// Each of these acts on the next argument only, which is then opened as a script if it is not
// itself watched.
constexpr std::array<std::string_view, 5> kScriptFileFlags = {"-f", "--file", "-r", "--require", "--import"};

// A path found inside code ends before the first of these. The space is one of them, so a folder
// name with a space is cut there.
constexpr std::string_view kPathStopCharacters = "\"'` \t\r\n);,|>}&";

struct Marker {
    // Looked for as a plain, case-sensitive substring of the code.
    std::string_view marker;
    // Joined to the home directory without a slash of its own, so it must not begin with one.
    std::string_view homeRelativePath;
};

// An entry watches nothing by itself: its path is reported only if it also lies under a watched
// prefix. Several markers may share one path, because the scan drops duplicates.
constexpr std::array<Marker, 52> kEmbeddedVaultMarkers = {{
    {".quellbarrow-canary", ".quellbarrow-canary"},
    {".ssh/", ".ssh"},
    {"/.ssh", ".ssh"},
    {"import paramiko", ".ssh"},
    {"from paramiko", ".ssh"},
    {".aws/", ".aws"},
    {"/.aws", ".aws"},
    {"import boto3", ".aws"},
    {"from boto3", ".aws"},
    {"import botocore", ".aws"},
    {"from botocore", ".aws"},
    {".s3cfg", ".s3cfg"},
    {"from S3 ", ".s3cfg"},
    {"from S3.", ".s3cfg"},
    {"import S3", ".s3cfg"},
    {".azure/", ".azure"},
    {"/.azure", ".azure"},
    {".kube/", ".kube"},
    {"/.kube", ".kube"},
    {".config/gcloud", ".config/gcloud"},
    {".gnupg/", ".gnupg"},
    {"/.gnupg", ".gnupg"},
    {"--export-secret", ".gnupg"},
    {"credentials.tfrc.json", ".terraform.d/credentials.tfrc.json"},
    {".npmrc", ".npmrc"},
    {".pypirc", ".pypirc"},
    {".netrc", ".netrc"},
    {".git-credentials", ".git-credentials"},
    {".docker/config.json", ".docker/config.json"},
    {".config/gh/hosts.yml", ".config/gh/hosts.yml"},
    {".cargo/credentials", ".cargo/credentials.toml"},
    {".gem/credentials", ".gem/credentials"},
    {".composer/auth.json", ".composer/auth.json"},
    {".pgpass", ".pgpass"},
    {".my.cnf", ".my.cnf"},
    {".zsh_history", ".zsh_history"},
    {".bash_history", ".bash_history"},
    {".psql_history", ".psql_history"},
    {".mysql_history", ".mysql_history"},
    {"Library/Safari", "Library/Safari"},
    {"Library/Cookies", "Library/Cookies"},
    {"Google/Chrome", "Library/Application Support/Google/Chrome"},
    {"Firefox/Profiles", "Library/Application Support/Firefox/Profiles"},
    {"2BUA8C4S2C.com.1password", "Library/Group Containers/2BUA8C4S2C.com.1password"},
    {"Application Support/1Password", "Library/Application Support/1Password"},
    {"Application Support/Proton Pass", "Library/Application Support/Proton Pass"},
    {"me.proton.pass", "Library/Containers/me.proton.pass.catalyst"},
    {"Library/Keychains", "Library/Keychains"},
    {"group.com.apple.notes", "Library/Group Containers/group.com.apple.notes"},
    {"NoteStore.sqlite", "Library/Group Containers/group.com.apple.notes"},
    {"Library/Messages", "Library/Messages"},
    {"Messages/chat.db", "Library/Messages"},
}};

// Byte length of the first `count` code points of `text` (all of it when shorter).
size_t bytesOfCodePoints(std::string_view text, size_t count) {
    size_t pos = 0;
    while (pos < text.size() && count > 0) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        // The lead byte tells how long its UTF-8 sequence is: for "é/" and a count of 1 the result
        // is 2.
        pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        --count;
    }
    // A sequence cut short at the end of the text would carry the position past it.
    return std::min(pos, text.size());
}

std::string trimCharacters(std::string_view text, std::string_view characters) {
    const size_t first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(characters);
    return std::string(text.substr(first, last - first + 1));
}

// The agent socket "$SSH_AUTH_SOCK" stands for: a registered one, else our own environment's.
std::optional<std::string> agentSocketPath() {
    if (auto registered = ProcessInspector::activeSSHAgentSocketPaths(); !registered.empty()) return registered.front();
    if (const char* own = std::getenv("SSH_AUTH_SOCK"); own && *own) return std::string(own);
    return std::nullopt;
}

// An empty result means the path could not be resolved; resolveCandidatePath then keeps the
// lexical form.
std::string realPath(const std::string& path) {
    return resolvedPath(path).value_or(std::string());
}

std::string extensionOf(std::string_view path) {
    const std::string name = lastPathComponent(path);
    const size_t dot = name.rfind('.');
    // A dot in first place starts a hidden name, not an extension: ".bashrc" gives nothing, while
    // "a.tar.GZ" gives "gz".
    if (dot == std::string::npos || dot == 0) return {};
    return unicode::lowercased(std::string_view(name).substr(dot + 1));
}

bool parsesAsJson(std::string_view text) {
    const auto value = parseJson(text);
    // A bare number or string is valid JSON too, but does not mark a file as data here.
    return value && (value->is_object() || value->is_array());
}

}  // namespace

// One argument may give several tokens, and wrong guesses do no harm, since a token counts only
// once it resolves to a watched path or a script. "file=@/x/y" gives "/x/y" and the whole text;
// "-i/x/key" gives only "/x/key"; a plain flag such as "-v" gives none.
std::vector<std::string> CommandPayloadAnalyzer::candidatePathTokens(std::string_view t) {
    std::string_view s = t;
    for (auto prefix : kOptionPrefixes) {
        // Cut by code points, so that the head does not end inside a multi-byte character.
        const size_t head = bytesOfCodePoints(t, prefix.size());
        if (unicode::lowercased(t.substr(0, head)) == prefix) {
            s = t.substr(head);
            break;
        }
    }
    std::vector<std::string> out;
    if (const size_t upload = s.find("=@"); upload != std::string_view::npos) {
        out.emplace_back(s.substr(upload + 2));
    } else if (s.size() >= 2 && s[0] == '@') {
        out.emplace_back(s.substr(1));
    }
    // Only a slash or tilde right after the letter is taken as an attached path, so that "-file"
    // is not read as a path "ile".
    if (s.size() >= 3 && (startsWith(s, "-i") || startsWith(s, "-f")) && (s[2] == '/' || s[2] == '~'))
        out.emplace_back(s.substr(2));
    if (!startsWith(s, "-")) out.emplace_back(s);
    return out;
}

// Works on the text alone: ".." removes the name before it without asking whether that name is a
// link. "/a/./b//../c" keeps a and b, drops b at "..", and becomes "/a/c".
std::string CommandPayloadAnalyzer::standardizePosixPathLexically(std::string_view path) {
    // The test for "/." also catches hidden names such as "/.ssh", which pass through the split
    // unchanged.
    if (contains(path, "/.") || contains(path, "//")) {
        std::vector<std::string_view> kept;
        size_t start = 0;
        while (start <= path.size()) {
            const size_t end = std::min(path.find('/', start), path.size());
            const std::string_view piece = path.substr(start, end - start);
            if (piece == "..") {
                // With nothing left to remove, ".." is dropped, so "/../a" becomes "/a".
                if (!kept.empty()) kept.pop_back();
            } else if (!piece.empty() && piece != ".") {
                kept.push_back(piece);
            }
            // When no slash is left, end is the size of the path, and this step carries start past
            // it and ends the loop.
            start = end + 1;
        }
        std::string out = startsWith(path, "/") ? "/" : "";
        for (size_t i = 0; i < kept.size(); ++i) {
            if (i) out.push_back('/');
            out += kept[i];
        }
        return out;
    }
    // The root "/" must keep its only slash.
    if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
    return std::string(path);
}

std::optional<CommandPayloadAnalyzer::ResolvedCandidate> CommandPayloadAnalyzer::resolveCandidatePath(
    std::string_view token, const std::optional<std::string>& cwd, const std::string& homeDirectory) {
    const std::string text = trimCharacters(token, "\"'");
    if (text.empty() || contains(text, "://")) return std::nullopt;
    const size_t colon = text.find(':');
    const size_t slash = text.find('/');
    // A colon before the first slash is the remote form "host:/dir/file", which names nothing on
    // this machine.
    if (colon != std::string::npos && slash != std::string::npos && colon < slash) return std::nullopt;

    std::string expanded;
    if (text == "~") {
        expanded = homeDirectory;
    } else if (startsWith(text, "~/")) {
        expanded = homeDirectory + text.substr(1);
    } else if (startsWith(text, "$HOME/")) {
        // Five characters are dropped, not six, so that the slash after "$HOME" stays as the
        // separator; the two branches around this one do the same.
        expanded = homeDirectory + text.substr(5);
    } else if (startsWith(text, "${HOME}/")) {
        expanded = homeDirectory + text.substr(7);
    } else if (text == "$SSH_AUTH_SOCK" || text == "${SSH_AUTH_SOCK}") {
        auto socket = agentSocketPath();
        if (!socket || socket->empty()) return std::nullopt;
        expanded = *socket;
    } else if (startsWith(text, "/")) {
        expanded = text;
    } else {
        // A relative name means nothing without the directory the command runs in.
        if (!cwd || cwd->empty()) return std::nullopt;
        expanded = *cwd == "/" ? "/" + text : *cwd + "/" + text;
    }

    // Both forms are made from the same lexical path and normalized alike, so that a difference
    // between them comes from resolving the path and not from its spelling.
    const std::string lexical = standardizePosixPathLexically(expanded);
    const std::string normalized = PolicyEngine::normalizePath(lexical, homeDirectory);
    const std::string resolved = realPath(lexical);
    // A path that cannot be resolved is still returned, so a command naming a watched file can
    // match even then.
    if (resolved.empty()) return ResolvedCandidate{normalized, false};
    std::string canonical = PolicyEngine::normalizePath(resolved, homeDirectory);
    const bool alias = canonical != normalized;
    return ResolvedCandidate{std::move(canonical), alias};
}

bool CommandPayloadAnalyzer::matchesAnyPrefix(std::string_view path, const std::vector<std::string>& prefixes) {
    for (const auto& prefix : prefixes)
        if (PolicyEngine::pathMatchesVaultPrefix(path, prefix)) return true;
    return false;
}

// Expects a canonical path, as resolveCandidatePath gives it; the root checks are plain text
// comparisons and would not see through a link.
bool CommandPayloadAnalyzer::isInspectableUserScriptFile(const std::string& path) {
    for (std::string_view root : {"/System/", "/bin/", "/sbin/", "/Applications/"})
        if (startsWith(path, root)) return false;
    // The locally installed tree is the one part of /usr whose scripts are read.
    if (startsWith(path, "/usr/") && !startsWith(path, "/usr/local/")) return false;
    const std::string extension = extensionOf(path);
    if (!extension.empty() && isOneOf(kNonExecutableDataExtensions, extension)) return false;
    const auto st = fileStatus(path, LinkPolicy::refuse);
    if (!st || !S_ISREG(st->st_mode)) return false;
    return st->st_size > 0 && static_cast<size_t>(st->st_size) <= kMaxScriptBytes;
}

std::optional<std::string> CommandPayloadAnalyzer::loadScriptFileHead(const std::string& path) {
    // The file belongs to whoever launched the command: never follow a swapped-in link and never
    // block on a FIFO, and trust only what the descriptor itself says.
    const FileHandle file = FileHandle::openRegular(path, LinkPolicy::refuse);
    // Type and size are asked again here, of the opened descriptor, because the path may lead to
    // another file than the one isInspectableUserScriptFile looked at.
    if (!file || file.status().st_size <= 0 || static_cast<size_t>(file.status().st_size) > kMaxScriptBytes)
        return std::nullopt;
    // A file that grew since its fstat gives its first kMaxScriptBytes.
    auto read = readCapped(file.fd(), kMaxScriptBytes);
    if (!read.ok() || read.bytes.empty()) return std::nullopt;
    std::string bytes = std::move(read.bytes);
    if (!unicode::isValidUtf8(bytes)) return std::nullopt;

    const std::string trimmed = unicode::trimmed(bytes);
    if (trimmed.empty()) return std::nullopt;
    // An interpreter line settles it: such a file counts as a script before the tests for data
    // formats below. The untrimmed bytes are returned.
    if (startsWith(trimmed, "#!")) return bytes;
    if (startsWith(trimmed, "<?xml") || startsWith(trimmed, "<!DOCTYPE plist")) return std::nullopt;
    if (startsWith(trimmed, "{") || startsWith(trimmed, "[")) {
        // Parsing decides, not the first character: the shell line "[ -f x ] && run" also starts
        // with a bracket, fails here and in the line check below, and is returned as a script.
        if (parsesAsJson(trimmed)) return std::nullopt;
        // JSON Lines: the first five non-empty lines are all objects.
        size_t examined = 0;
        bool allJson = true;
        size_t start = 0;
        while (start <= trimmed.size() && examined < 5) {
            const size_t end = std::min(trimmed.find('\n', start), trimmed.size());
            const std::string line = trimCharacters(std::string_view(trimmed).substr(start, end - start), " \t");
            start = end + 1;
            if (line.empty()) continue;
            ++examined;
            if (!startsWith(line, "{") || !parsesAsJson(line)) {
                allJson = false;
                break;
            }
        }
        // Fewer than five lines are enough, provided that each non-empty one was an object.
        if (allJson && examined > 0) return std::nullopt;
    }
    return bytes;
}

// Returns an empty string when the position is past the end or already on a stop character. The
// length is capped at 260 code points, so text without any stop character cannot give an endless
// path.
std::string CommandPayloadAnalyzer::extractPathTokenStarting(size_t position, std::string_view text) {
    if (position >= text.size()) return {};
    size_t end = position;
    size_t characters = 0;
    while (end < text.size() && characters < 260) {
        if (kPathStopCharacters.find(text[end]) != std::string_view::npos) break;
        end += bytesOfCodePoints(text.substr(end), 1);
        ++characters;
    }
    return std::string(text.substr(position, std::min(end, text.size()) - position));
}

// Returns normalized watched paths without duplicates, first those found by literal prefix, then
// those found by marker.
std::vector<std::string> CommandPayloadAnalyzer::scanCodeTextForVaultTargets(
    std::string_view code, const std::vector<std::string>& watchedPrefixes, const std::string& homeDirectory) {
    std::vector<std::string> found;
    if (code.empty()) return found;

    std::string text;
    size_t start = 0;
    bool any = false;
    while (start <= code.size()) {
        const size_t end = std::min(code.find('\n', start), code.size());
        const std::string_view line = code.substr(start, end - start);
        start = end + 1;
        const std::string trimmed = unicode::trimmed(line);
        // Whole-line comments are left out so that a path merely mentioned there is not reported.
        // A comment after code on the same line stays in.
        if (trimmed.empty() || startsWith(trimmed, "#") || startsWith(trimmed, "//")) continue;
        if (any) text.push_back('\n');
        text += line;
        any = true;
    }
    if (text.empty()) return found;
    // Decoded text is appended on lines of its own, so the searches below cover it just like the
    // plain code.
    const auto payloads = ExfiltrationHeuristicEngine::decodeEmbeddedBase64Payloads(text);
    for (size_t i = 0; i < payloads.size(); ++i) {
        text.push_back('\n');
        text += payloads[i];
    }

    // Both searches end here: a candidate outside the watched prefixes is dropped, which lets the
    // marker search propose freely.
    auto add = [&](const std::string& candidate) {
        std::string path = PolicyEngine::normalizePath(candidate, homeDirectory);
        if (!matchesAnyPrefix(path, watchedPrefixes)) return;
        for (const auto& existing : found)
            if (existing == path) return;
        found.push_back(std::move(path));
    };
    for (const auto& prefix : watchedPrefixes) {
        if (prefix.empty()) continue;
        // Each prefix gives at most one path, taken from its first occurrence.
        if (const size_t at = text.find(prefix); at != std::string::npos) add(extractPathTokenStarting(at, text));
    }
    for (const auto& [marker, relative] : kEmbeddedVaultMarkers) {
        const size_t at = text.find(marker);
        if (at == std::string::npos) continue;
        std::string candidate = homeDirectory + "/" + std::string(relative);
        const std::string token = trimCharacters(extractPathTokenStarting(at, text), "~/");
        // With home "/home/u", the text "~/.ssh/id_x" and the marker ".ssh/" give the token
        // ".ssh/id_x" and so "/home/u/.ssh/id_x". For "import boto3" the token is just "import",
        // which does not start with ".aws", so the folder "/home/u/.aws" stands.
        if (startsWith(token, relative)) candidate = homeDirectory + "/" + token;
        add(candidate);
    }
    return found;
}

std::vector<PayloadTargetMatch> CommandPayloadAnalyzer::extractTargetedVaultPaths(
    const ProcessInfoRecord& actor, const std::optional<std::string>& cwd,
    const std::vector<std::string>& watchedPrefixes, const std::string& homeDirectory) {
    return extractTargetedVaultPaths(actor.processName, actor.arguments, cwd, watchedPrefixes, homeDirectory);
}

std::vector<PayloadTargetMatch> CommandPayloadAnalyzer::extractTargetedVaultPaths(
    std::string_view processName, const std::vector<std::string>& arguments, const std::optional<std::string>& cwd,
    const std::vector<std::string>& watchedPrefixes, const std::string& homeDirectory) {
    std::vector<PayloadTargetMatch> result;
    const std::string lowerName = unicode::lowercased(processName);
    if (watchedPrefixes.empty() || arguments.size() < 2 || isOneOf(kMetadataListingOnlyTools, lowerName)) return result;

    // The home directory is normalized too, so that paths built from it compare equal to other
    // normalized paths.
    const std::string home = PolicyEngine::normalizePath(homeDirectory, homeDirectory);
    const bool isInterpreter = isOneOf(kScriptInterpreters, lowerName);
    // awk takes its program text as the first operand and data files after it, so a positional
    // file is not opened as a script.
    const bool isAwkFamily = lowerName == "awk" || lowerName == "gawk" || lowerName == "nawk";
    bool afterScriptFileFlag = false;
    bool sawInlineCodeFlag = false;
    bool positionalScriptFound = false;
    std::set<std::string> seenPaths;

    auto addCodeHits = [&](const std::vector<std::string>& paths, const std::string& rawArgument) {
        for (const auto& path : paths) {
            // The cache test comes before the insert, so a skipped path does not enter the set.
            if (PolicyEngine::isNonSecretRuntimeCachePath(path) || !seenPaths.insert(path).second) continue;
            result.push_back(PayloadTargetMatch{path, rawArgument, false, true});
        }
    };

    // Starts at 1 because the first entry is the command itself.
    for (size_t index = 1; index < arguments.size(); ++index) {
        const std::string& raw = arguments[index];
        const std::string t = unicode::trimmed(raw);
        if (t.empty()) continue;

        // Whether a candidate that is not itself watched is opened as the script being run.
        bool readsScriptFiles = false;
        bool countsAsPositional = false;
        if (isInterpreter) {
            if (afterScriptFileFlag || ((startsWith(t, "-f") || startsWith(t, "-r")) && unicode::codePointCount(t) >= 3)) {
                readsScriptFiles = true;
            } else if (startsWith(t, "--file=") || startsWith(t, "--require=")) {
                readsScriptFiles = countsAsPositional = true;
            } else if (!isAwkFamily) {
                // Only the first script found counts: in "python3 run.py data.txt" run.py is read,
                // and data.txt is then taken as its input.
                readsScriptFiles = !sawInlineCodeFlag && !positionalScriptFound;
                countsAsPositional = true;
            }
        }

        for (const auto& token : candidatePathTokens(t)) {
            const auto resolved = resolveCandidatePath(token, cwd, home);
            if (!resolved) continue;
            const std::string& path = resolved->canonicalPath;
            // A watched path is reported as it stands; its contents are not loaded as a script.
            if (matchesAnyPrefix(path, watchedPrefixes)) {
                if (PolicyEngine::isNonSecretRuntimeCachePath(path) || !seenPaths.insert(path).second) continue;
                result.push_back(PayloadTargetMatch{path, raw, resolved->traversedSymlinkIntoVault, false});
            } else if (readsScriptFiles && isInspectableUserScriptFile(path)) {
                // Set only for a file that passed the check, so an earlier argument that is no
                // script does not use up the one positional place.
                if (countsAsPositional) positionalScriptFound = true;
                // Hits from a script carry the script's path as their argument, hits from inline
                // code the raw argument.
                if (auto body = loadScriptFileHead(path); body && !body->empty())
                    addCodeHits(scanCodeTextForVaultTargets(*body, watchedPrefixes, home), path);
            }
        }

        if (isOneOf(kInlineCodeFlags, t)) sawInlineCodeFlag = true;
        // Both flags are updated after the argument was handled, so they act on later ones. This
        // one is overwritten each time and lasts for one argument, while the inline flag stays
        // set.
        afterScriptFileFlag = isOneOf(kScriptFileFlags, t);

        // Other commands can carry code as well: in ssh host "cat ~/.ssh/id_x" the last argument
        // holds a slash and a space, so it is scanned. The further signs of code keep plain words
        // and simple paths out of the scan.
        const bool mayHoldCode = isInterpreter || contains(t, "/") || contains(t, "~") || contains(t, "$HOME");
        if (mayHoldCode && unicode::codePointCount(t) >= 4 &&
            (contains(t, " ") || contains(t, "(") || contains(t, "$HOME") || contains(t, "<") || contains(t, ";")))
            addCodeHits(scanCodeTextForVaultTargets(t, watchedPrefixes, home), raw);
    }
    return result;
}

}  // namespace qb
