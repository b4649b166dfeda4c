/*
 * Reports how exposed the user's credential files are and whether the kernel limits memory reads
 * between processes, without changing anything. auditShellCredentials walks the fixed table and
 * hands each entry with its full path to auditEntry, which reads the status, gathers issues from
 * mode, link count and, for three files, their text, and folds them into one recommendation.
 * auditPtraceScope then adds the kernel setting as the last item. An absent credential file counts
 * as secure, an absent kernel setting does not.
 */
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "models/Unicode.h"
#include "platform/FileHandle.h"
#include "platform/FileSystem.h"
#include "platform/PathHandle.h"
#include "services/CredentialHardener.h"

namespace qb {

namespace {

// One row of the table. The path is relative to the home folder, and isFolder selects the advised
// mode and exempts the entry from the hard link test.
struct AuditedEntry {
    std::string_view id;
    std::string_view label;
    std::string_view relativePath;
    bool isFolder;
};

// The row order is the order of the report. auditEntry compares the ids "ssh.config",
// "ssh.authorized_keys" and "gitconfig" as text, so renaming one here without changing it there
// silently drops its special handling.
constexpr std::array<AuditedEntry, 17> kAuditedEntries{{
    {"ssh.dir", "SSH Directory (~/.ssh)", ".ssh", true},
    {"ssh.id_ed25519", "SSH Ed25519 Private Key", ".ssh/id_ed25519", false},
    {"ssh.id_rsa", "SSH RSA Private Key", ".ssh/id_rsa", false},
    {"ssh.authorized_keys", "SSH Authorized Keys (~/.ssh/authorized_keys)", ".ssh/authorized_keys", false},
    {"ssh.config", "SSH Client Config", ".ssh/config", false},
    {"aws.dir", "AWS Directory (~/.aws)", ".aws", true},
    {"aws.credentials", "AWS Credentials File", ".aws/credentials", false},
    {"s3cfg", "S3cmd Credentials (~/.s3cfg)", ".s3cfg", false},
    {"azure.dir", "Azure CLI Directory (~/.azure)", ".azure", true},
    {"gnupg.dir", "GnuPG Keyring (~/.gnupg)", ".gnupg", true},
    {"kube.config", "Kubernetes Config (~/.kube/config)", ".kube/config", false},
    {"npmrc", "npm Registry Tokens (~/.npmrc)", ".npmrc", false},
    {"netrc", "Netrc Credentials (~/.netrc)", ".netrc", false},
    {"gitcred", "Git Plaintext Credentials (~/.git-credentials)", ".git-credentials", false},
    {"gitconfig", "Global Git Config (~/.gitconfig)", ".gitconfig", false},
    {"pgpass", "PostgreSQL Passwords (~/.pgpass)", ".pgpass", false},
    {"mycnf", "MySQL Client Config (~/.my.cnf)", ".my.cnf", false},
}};

// Must stay in lower case, since they are searched for in lower-cased text: "/Downloads/" in the
// file is found as "/downloads/".
constexpr std::array<std::string_view, 8> kGitConfigMarkers{
    "/tmp/", "/private/tmp/", "/var/tmp/", "/downloads/", "!sh", "!bash", "!curl", "!python",
};

// The text of the file the path leads to (links followed, as their content is what the tool
// reads), read whole; nothing for a non-regular file, a read error or text that is not UTF-8.
// The open never blocks, so a FIFO planted at the path returns at once.
std::optional<std::string> readText(const std::string& path) {
    // The limit is the largest size_t, so a long file is not cut off before a suspicious line near
    // its end.
    const auto bytes =
        FileHandle::openRegular(path, LinkPolicy::follow).readAll(std::numeric_limits<std::size_t>::max());
    if (!bytes || !unicode::isValidUtf8(*bytes)) return std::nullopt;
    return bytes;
}

// Lower-cased lines that are neither empty nor comments, horizontal space trimmed.
std::vector<std::string> meaningfulLines(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : unicode::splitLines(text)) {
        // Trimming comes before the test for "#", so an indented comment is dropped as well.
        const std::string trimmed = unicode::trimmedHorizontalWhitespace(line);
        if (trimmed.empty() || trimmed.starts_with('#')) continue;
        out.push_back(unicode::lowercased(trimmed));
    }
    return out;
}

// Returns the first finding in file order, so a file with several yields one issue. An unreadable
// file yields none here and is still judged by its mode and link count.
std::optional<std::string> sshConfigIssue(const std::string& path) {
    const auto text = readText(path);
    if (!text) return std::nullopt;
    for (const auto& line : meaningfulLines(*text)) {
        // The lines arrive lower-cased, so "ProxyCommand" in any spelling matches. The space at
        // the end of each pattern keeps a longer keyword with the same beginning from matching.
        if (line.starts_with("proxycommand ") || line.starts_with("localcommand "))
            return "SSH config defines ProxyCommand/LocalCommand execution hook";
        // The whole line is compared, so "ForwardAgent no" raises nothing.
        if (line == "forwardagent yes")
            return "SSH config enables ForwardAgent yes (risk of remote agent socket hijacking)";
    }
    return std::nullopt;
}

// Searches within the line, not just at its start, because options precede the key and may be
// separated by commas, as in no-pty,command="x" before the key type.
std::optional<std::string> authorizedKeysIssue(const std::string& path) {
    const auto text = readText(path);
    if (!text) return std::nullopt;
    for (const auto& line : meaningfulLines(*text))
        if (line.find("command=") != std::string::npos || line.find("environment=") != std::string::npos)
            return "authorized_keys contains forced command=/environment= execution option";
    return std::nullopt;
}

// Needs two things anywhere in the text: a setting that can run a program and a marker of a
// doubtful place or shell. "helper = store" alone passes, while "helper = !bash -c x" has both and
// is flagged. The two need not share a line, and commented lines count too, as the text is
// searched whole.
std::optional<std::string> gitConfigIssue(const std::string& path) {
    const auto text = readText(path);
    if (!text) return std::nullopt;
    const std::string lower = unicode::lowercased(*text);
    const auto contains = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
    const bool hook = contains("helper") || contains("hookspath") || contains("fsmonitor");
    if (hook && std::any_of(kGitConfigMarkers.begin(), kGitConfigMarkers.end(), contains))
        return "Git config defines suspicious credential.helper / hooksPath / fsmonitor execution hook";
    return std::nullopt;
}

// Keeps the nine permission bits and drops the file type and the special bits: 0100644 gives
// "0644", and no permissions at all give "0000". With the terminating null that takes five bytes
// of the buffer.
std::string modeText(mode_t mode) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0%03o", static_cast<unsigned>(mode & 0777));
    return buffer;
}

CredentialAuditItem auditEntry(const AuditedEntry& entry, const std::string& path) {
    // These values describe an absent file and are returned unchanged when there is no status; the
    // fields are overwritten further down once the entry is known to exist.
    CredentialAuditItem item{
        .id = std::string(entry.id),
        .label = std::string(entry.label),
        .path = path,
        .exists = false,
        .posixPermissionsOctal = "\u2014",
        .isImmutableLocked = false,
        .isSecure = true,
        .recommendation = "Not present on disk",
    };
    // The entry itself: a link is audited as the link.
    const auto status = fileStatus(path, LinkPolicy::refuse);
    if (!status) return item;
    const struct stat& st = *status;

    const std::string mode = modeText(st.st_mode);
    std::vector<std::string> issues;
    // Any bit for group or others is enough: 0644 & 077 is 044, so it is flagged, while 0600 gives
    // 0. The global Git config is exempt, as it is commonly readable by others.
    if (entry.id != "gitconfig" && (st.st_mode & 077) != 0)
        issues.push_back("Group/world readable (" + mode + ") \u2014 harden to " + (entry.isFolder ? "0700" : "0600"));
    // A second name for the same file would reach its content under another path. Folders are left
    // out because their own "." entry commonly raises the count to 2.
    if (!entry.isFolder && st.st_nlink >= 2)
        issues.push_back("Suspicious hardlink count (" + std::to_string(st.st_nlink) +
                         ") \u2014 possible hardlink alias bypass");
    // These checks read the file by its path and follow links, unlike the status above, which
    // describes the entry itself.
    std::optional<std::string> content;
    if (entry.id == "ssh.config")
        content = sshConfigIssue(path);
    else if (entry.id == "ssh.authorized_keys")
        content = authorizedKeysIssue(path);
    else if (entry.id == "gitconfig")
        content = gitConfigIssue(path);
    if (content) issues.push_back(std::move(*content));

    item.exists = true;
    item.posixPermissionsOctal = mode;
    item.isImmutableLocked = hasImmutableFlag(path);
    // Taken from the same list as the text below, so a secure item cannot carry a warning.
    item.isSecure = issues.empty();
    if (issues.empty()) {
        item.recommendation = "Locked to owner only (" + mode + ")";
    } else {
        item.recommendation.clear();
        for (const auto& issue : issues) {
            // The separator goes in front of each issue but the first, so the text neither begins
            // nor ends with one.
            if (!item.recommendation.empty()) item.recommendation += " \u00B7 ";
            item.recommendation += issue;
        }
    }
    return item;
}

// At 0 any process of the user may attach to, and read the memory of, any other of the user's
// processes (a browser's, the keyring daemon's); a kernel without Yama (no file) is the same.
// 1 to 3 restrict that. The setting is only read: changing it needs root.
CredentialAuditItem auditPtraceScope(const std::string& path) {
    // Starts as insecure, the reverse of auditEntry: only a recognised value below turns it
    // around.
    CredentialAuditItem item{
        .id = std::string(CredentialAuditItem::ptraceScopeID),
        .label = "Yama ptrace Scope (kernel.yama.ptrace_scope)",
        .path = path,
        .exists = true,  // a kernel without the setting is a finding too
        .posixPermissionsOctal = "\u2014",
        .isImmutableLocked = false,
        .isSecure = false,
        .recommendation = {},
    };
    const auto status = fileStatus(path, LinkPolicy::follow);
    if (!status) {
        item.recommendation = "Kernel without Yama \u2014 any process of yours may read another's memory \u2014 "
                              "use a kernel with Yama (CONFIG_SECURITY_YAMA)";
        return item;
    }
    item.posixPermissionsOctal = modeText(status->st_mode);
    const auto text = readRegularFile(path, 64, LinkPolicy::follow);
    // The kernel ends the value with a newline, so "1\n" has to be trimmed before it can equal
    // "1". A failed read becomes "?", which falls through to the warning.
    const std::string value = text ? unicode::trimmed(*text) : "?";
    // Values are accepted by name, so "0", "?" and anything unexpected are all reported as
    // unrestricted.
    if (value == "1" || value == "2" || value == "3") {
        item.isSecure = true;
        item.recommendation = "Memory reads of other processes restricted (ptrace scope " + value + ")";
        return item;
    }
    item.recommendation = "Any process of yours may read another's memory (ptrace scope " + value +
                          ") \u2014 sysctl kernel.yama.ptrace_scope=1";
    return item;
}

}  // namespace

std::vector<CredentialAuditItem> CredentialHardener::auditShellCredentials(const std::string& homeDirectory,
                                                                           const std::string& ptraceScopeFile) const {
    std::vector<CredentialAuditItem> items;
    // One more than the table, 17 + 1 = 18, for the ptrace item.
    items.reserve(kAuditedEntries.size() + 1);
    for (const auto& entry : kAuditedEntries)
        items.push_back(auditEntry(entry, joinedPath(homeDirectory, entry.relativePath)));
    // Added on every run, so the last item is the kernel setting even when no credential file
    // exists.
    items.push_back(auditPtraceScope(ptraceScopeFile));
    return items;
}

}  // namespace qb
