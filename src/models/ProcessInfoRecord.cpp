/*
 * Builds process records, turns them into text for display, and converts them to and from JSON. A
 * record made without a process name takes the last component of its executable path, and
 * effectiveDisplayName then works from that name: if it is a known interpreter, the arguments are
 * searched for the script it runs. displayChain puts that result at the end of the ancestor names,
 * so both texts label the process alike. Each toJson has a fromJson that reads the same keys, and
 * decoding yields either a whole value or nullopt. Apart from constant tables there is no shared
 * state.
 */
#include "models/ProcessInfoRecord.h"

#include <array>

#include "models/Unicode.h"

namespace qb {

// Trailing slashes are cut before the search, otherwise "/usr/bin/" would give an empty name. Here
// end drops from 9 to 8, the last slash of "/usr/bin" is at 4, and the result is "bin". Empty
// input gives empty output.
std::string lastPathComponent(std::string_view path) {
    if (path.empty()) return {};
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return "/";
    const std::string_view trimmed = path.substr(0, end);
    const size_t slash = trimmed.rfind('/');
    // A path without a slash, such as "python3", is returned whole.
    return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

// The match is exact and case-sensitive, so callers lower-case the name first. Versioned names
// match only if listed: "python3.12" does, "python3.9" does not.
bool isScriptRunnerName(std::string_view name) {
    static constexpr std::array<std::string_view, 16> kRunners = {
        "python", "python3", "python3.11", "python3.12", "python3.13", "python3.14", "node", "bun",
        "deno",   "ruby",    "perl",       "php",        "sh",         "bash",       "zsh",  "dash"};
    for (auto runner : kRunners)
        if (runner == name) return true;
    return false;
}

// The executable path is not part of the id, so two entries with equal pid and name share one.
std::string AncestorProcess::id() const { return std::to_string(pid) + ":" + name; }

Json AncestorProcess::toJson(DateCoding coding) const {
    return JsonObjectWriter(coding).add("pid", pid).add("name", name).add("executablePath", executablePath).take();
}

// Reads every field first and checks the reader once at the end, so a half-filled ancestor is
// never returned.
std::optional<AncestorProcess> AncestorProcess::fromJson(const Json& json, DateCoding coding) {
    JsonObjectReader r(json, coding);
    AncestorProcess a;
    a.pid = r.required<int32_t>("pid");
    a.name = r.required<std::string>("name");
    a.executablePath = r.required<std::string>("executablePath");
    if (!r.ok()) return std::nullopt;
    return a;
}

// Fixed to English, whatever language is in force; texts for the user's language come from
// localizedStatusBadge.
std::string CodeSignatureSummary::statusBadge() const { return localizedStatusBadge(ResolvedLanguage::english); }

// The first matching test wins, so the order carries the meaning: a signature that is present but
// not valid reads "Invalid Signature" even when a team ID is set, and the team ID is shown only
// for a valid signature that is neither a platform binary nor ad-hoc. With teamID "ABC" the
// English text is "Verified (ABC)".
std::string CodeSignatureSummary::localizedStatusBadge(ResolvedLanguage lang) const {
    if (!isSigned) return L10n::tr("Unsigned", "Brak podpisu", lang);
    if (!isValid) return L10n::tr("Invalid Signature", "Nieprawidłowy podpis", lang);
    if (isApplePlatformBinary) return L10n::tr("Debian Package", "Pakiet Debiana", lang);
    if (isAdHoc) return L10n::tr("Ad-Hoc Signed", "Podpis Ad-Hoc", lang);
    if (teamID) return L10n::tr("Verified (", "Zweryfikowany (", lang) + *teamID + ")";
    return L10n::tr("Signed", "Podpisany", lang);
}

Json CodeSignatureSummary::toJson(DateCoding coding) const {
    return JsonObjectWriter(coding)
        .add("isSigned", isSigned)
        .add("isValid", isValid)
        .add("isApplePlatformBinary", isApplePlatformBinary)
        .add("isAdHoc", isAdHoc)
        .add("bundleID", bundleID)
        .add("teamID", teamID)
        .add("signingAuthority", signingAuthority)
        .add("sha256", sha256)
        .take();
}

std::optional<CodeSignatureSummary> CodeSignatureSummary::fromJson(const Json& json, DateCoding coding) {
    JsonObjectReader r(json, coding);
    CodeSignatureSummary s;
    s.isSigned = r.required<bool>("isSigned");
    s.isValid = r.required<bool>("isValid");
    s.isApplePlatformBinary = r.required<bool>("isApplePlatformBinary");
    s.isAdHoc = r.required<bool>("isAdHoc");
    // These four are read as optional because a summary can lack them, while the flags above must
    // be present.
    s.bundleID = r.optional<std::string>("bundleID");
    s.teamID = r.optional<std::string>("teamID");
    s.signingAuthority = r.optional<std::string>("signingAuthority");
    s.sha256 = r.optional<std::string>("sha256");
    if (!r.ok()) return std::nullopt;
    return s;
}

ProcessInfoRecord ProcessInfoRecord::make(int32_t pid, int32_t ppid, uint32_t uid, std::string executablePath,
                                          std::optional<std::string> processName, std::vector<std::string> arguments,
                                          std::vector<std::string> suspiciousFlags,
                                          std::vector<AncestorProcess> ancestry, CodeSignatureSummary codeSignature,
                                          std::optional<std::string> supplyChainManager,
                                          std::optional<std::string> sshAuthSockPath) {
    ProcessInfoRecord r;
    r.pid = pid;
    r.ppid = ppid;
    r.uid = uid;
    // Must run before executablePath is moved from on the next line, since the fallback name is
    // taken from it.
    r.processName = processName ? std::move(*processName) : lastPathComponent(executablePath);
    r.executablePath = std::move(executablePath);
    r.arguments = std::move(arguments);
    r.suspiciousFlags = std::move(suspiciousFlags);
    r.ancestry = std::move(ancestry);
    r.codeSignature = std::move(codeSignature);
    r.supplyChainManager = std::move(supplyChainManager);
    r.sshAuthSockPath = std::move(sshAuthSockPath);
    return r;
}

namespace {

// Whether `option` makes the interpreter run code written on its command line, so that the next
// argument is that code, not a script: "-c" of the shells and Python (also in a cluster, "-lc"),
// "-e" of Perl and Ruby ("-ne"), "-e" / "--eval" / "-p" / "--print" of the JavaScript runtimes,
// "-r" of PHP.
bool runsInlineCode(std::string_view runner, std::string_view option) {
    const bool javascript = runner == "node" || runner == "bun" || runner == "deno";
    // Long options are settled here and never reach the letter search below, where bash's "--norc"
    // would match because it contains a "c".
    if (option.starts_with("--")) return javascript && (option == "--eval" || option == "--print");
    // The default covers the shells and Python, the runners not named in the branches below.
    std::string_view letters = "c";
    if (javascript) letters = "ep";
    else if (runner == "perl" || runner == "ruby") letters = "eE";
    else if (runner == "php") letters = "r";
    // Searching all letters after the dash finds clusters: "-lc" leaves "lc", which contains "c".
    // A lone "-" leaves nothing to search and gives false. The option must not be empty, as
    // substr(1) would throw; the caller skips empty arguments.
    return option.substr(1).find_first_of(letters) != std::string_view::npos;
}

}  // namespace

std::string ProcessInfoRecord::effectiveDisplayName() const {
    // The lower-cased copy serves only for matching; the returned text keeps the case of
    // processName.
    const std::string runner = unicode::lowercased(processName);
    if (arguments.size() < 2 || !isScriptRunnerName(runner)) return processName;
    // Starts at 1 because argument 0 is the command itself. For python3 with "-u" and
    // "/tmp/steal.py", "-u" holds no "c" and is skipped, then the path gives "python3 (steal.py)".
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty()) continue;
        if (argument[0] == '-') {
            // Code on the command line names no script: `python3 -c "print(open(p).read())"` is python3.
            if (runsInlineCode(runner, argument)) return processName;
            continue;
        }
        const std::string component = lastPathComponent(argument);
        // An argument that only repeats the interpreter, such as "/usr/bin/node" for node, would
        // otherwise read "node (node)".
        if (unicode::lowercased(component) == unicode::lowercased(processName)) return processName;
        // The whole argument is tested, not just its last component, so a space anywhere in it
        // leaves the interpreter's name alone.
        if (argument.find(' ') != std::string::npos) return processName;
        return processName + " (" + component + ")";
    }
    // Reached when the arguments hold only options and empty strings, as for an interactive shell.
    return processName;
}

// Ancestry runs from the farthest ancestor to the direct parent, so the names read left to right
// towards this process. Nameless entries and launchd are dropped before the three-name limit is
// applied.
std::string ProcessInfoRecord::displayChain() const {
    std::vector<std::string> names;
    for (const auto& ancestor : ancestry)
        if (!ancestor.name.empty() && ancestor.name != "launchd") names.push_back(ancestor.name);
    const std::string self = effectiveDisplayName();
    if (names.empty()) return self;
    // Compared with processName, not self, because ancestors carry bare names without a script.
    // When the nearest remaining ancestor has the same name, its entry is replaced, so bash
    // started by bash appears once.
    if (names.back() == processName)
        names.back() = self;
    else
        names.push_back(self);
    // Keeps the last three names, those nearest the process: with four names first is 1 and the
    // farthest one is dropped. The size test prevents the unsigned subtraction from wrapping on
    // shorter lists.
    const size_t first = names.size() > 3 ? names.size() - 3 : 0;
    std::string chain;
    for (size_t i = first; i < names.size(); ++i) {
        if (i > first) chain += " \u203A ";
        chain += names[i];
    }
    return chain;
}

// Arguments are joined without quoting, so one that contains a space looks like two. The result is
// for reading, not for splitting back into arguments.
std::string ProcessInfoRecord::commandLineDisplay() const {
    if (arguments.empty()) return executablePath;
    std::string line;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i) line.push_back(' ');
        line += arguments[i];
    }
    return line;
}

Json ProcessInfoRecord::toJson(DateCoding coding) const {
    return JsonObjectWriter(coding)
        .add("pid", pid)
        .add("ppid", ppid)
        .add("uid", uid)
        .add("executablePath", executablePath)
        .add("processName", processName)
        .add("arguments", arguments)
        .add("suspiciousFlags", suspiciousFlags)
        .add("ancestry", ancestry)
        .add("codeSignature", codeSignature)
        .add("supplyChainManager", supplyChainManager)
        .add("sshAuthSockPath", sshAuthSockPath)
        .take();
}

// The keys must stay equal to those written by toJson. Only the last two fields may be absent; a
// failure in any other, including the nested ancestry and signature, rejects the whole record.
std::optional<ProcessInfoRecord> ProcessInfoRecord::fromJson(const Json& json, DateCoding coding) {
    JsonObjectReader r(json, coding);
    ProcessInfoRecord p;
    p.pid = r.required<int32_t>("pid");
    p.ppid = r.required<int32_t>("ppid");
    p.uid = r.required<uint32_t>("uid");
    p.executablePath = r.required<std::string>("executablePath");
    p.processName = r.required<std::string>("processName");
    p.arguments = r.required<std::vector<std::string>>("arguments");
    p.suspiciousFlags = r.required<std::vector<std::string>>("suspiciousFlags");
    p.ancestry = r.required<std::vector<AncestorProcess>>("ancestry");
    p.codeSignature = r.required<CodeSignatureSummary>("codeSignature");
    p.supplyChainManager = r.optional<std::string>("supplyChainManager");
    p.sshAuthSockPath = r.optional<std::string>("sshAuthSockPath");
    if (!r.ok()) return std::nullopt;
    return p;
}

}  // namespace qb
