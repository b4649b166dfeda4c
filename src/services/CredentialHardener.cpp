/*
 * Judges whether the installed browsers and password managers still carry their publishers'
 * identity. verifyProtectedAppIdentities picks the vaults that stand for such applications, and
 * verifyIdentity takes each one from its candidate paths to the first that exists, has that
 * installation inspected and turns the result into a list of issues. The list decides the health:
 * empty means verified, anything in it means tampered or hijacked. joinedPath is separate from
 * this and serves the class's other operations, which build paths below the home folder.
 */
#include "services/CredentialHardener.h"

#include <algorithm>

#include "platform/FileSystem.h"

namespace qb {

namespace {

// Shared by two places, an invalid signature in identityIssues and a changed packaged file in
// verifyIdentity, so that both findings read the same.
constexpr std::string_view kInvalidSignatureIssue =
    "Cryptographic code signature check failed (binary or framework modified).";

// Only applications that can be installed here are checked.
bool isAppVault(const ProtectedVault& vault) {
    // Both conditions must hold: a vault of another category is left out of the reports
    // altogether, while an application that could be installed but is absent still gets a
    // notInstalled report.
    return (vault.category == VaultCategory::browser || vault.category == VaultCategory::passwordManager) &&
           vault.hasLinuxCounterpart();
}

// "~/X" is the home text followed by "/X", joined as plain text.
std::string candidatePath(const std::string& entry, const std::string& homeDirectory) {
    // substr(1) drops the tilde and keeps the slash: with home "/home/a", "~/bin/x" becomes
    // "/home/a/bin/x". An entry of any other form, a bare "~" included, comes back unchanged.
    if (entry.starts_with("~/")) return homeDirectory + entry.substr(1);
    return entry;
}

// The ascending order keeps the message stable between runs: {"B", "A"} with "/" gives "A/B".
std::string joined(const std::set<std::string>& ids, std::string_view separator) {
    std::string out;
    for (const auto& id : ids) {  // a std::set iterates in ascending order
        if (!out.empty()) out += separator;
        out += id;
    }
    return out;
}

// Collects findings instead of stopping at the first, so one application can be reported both as
// unsigned and as lacking a team ID. Unsigned and invalid exclude each other, as validity is asked
// only of a signed application.
std::vector<std::string> identityIssues(const CodeSignatureSummary& signature, const OwnerMatcher& owners) {
    std::vector<std::string> issues;
    if (!signature.isSigned)
        issues.emplace_back("Application bundle has no code signature.");
    else if (!signature.isValid)
        issues.emplace_back(kInvalidSignatureIssue);
    if (signature.isAdHoc) issues.emplace_back("Signed with ad-hoc local identity instead of vendor certificate.");

    const auto& teams = owners.allowedTeamIDs;
    // Without allowed team IDs there is no publisher to compare with. What is left is the
    // "com.apple." prefix test, which asks for a platform binary; owners with neither are judged
    // by their signature alone.
    if (teams.empty()) {
        const bool appleOwned = std::any_of(owners.allowedBundleIDPrefixes.begin(), owners.allowedBundleIDPrefixes.end(),
                                            [](const std::string& prefix) { return prefix.starts_with("com.apple."); });
        if (appleOwned && !signature.isApplePlatformBinary)
            issues.emplace_back("Expected an application from a Debian package.");
    } else if (!signature.isApplePlatformBinary) {
        // The missing ID is tested first because the next branch dereferences it.
        if (!signature.teamID)
            issues.emplace_back("Missing publisher team ID on third-party vault application.");
        else if (!teams.contains(*signature.teamID))
            issues.push_back("Team ID mismatch: found " + *signature.teamID + ", expected " + joined(teams, "/") + ".");
    }
    return issues;
}

}  // namespace

// Strips the slashes on both sides of the joint and puts one back: "/home/a//" and "/.ssh" give
// "/home/a/.ssh". A base of "/" keeps its one slash and gives "/.ssh", and an empty base gives the
// relative path alone.
std::string CredentialHardener::joinedPath(const std::string& base, std::string_view relative) {
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    std::string out = base;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (out.empty()) return std::string(relative);
    if (out.back() != '/') out += '/';
    out += relative;
    return out;
}

// Keeps references, not copies, so the inspector and the clock must outlive this object.
CredentialHardener::CredentialHardener(CodeSignatureInspector& signatureInspector, const Clock& clock)
    : signatureInspector_(signatureInspector), clock_(clock) {}

std::vector<AppIdentityReport> CredentialHardener::verifyProtectedAppIdentities(
    const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory) const {
    std::vector<AppIdentityReport> reports;
    for (const auto& vault : vaults)
        if (isAppVault(vault)) reports.push_back(verifyIdentity(vault, homeDirectory));
    return reports;
}

AppIdentityReport CredentialHardener::verifyIdentity(const ProtectedVault& vault,
                                                     const std::string& homeDirectory) const {
    // Starts out as notInstalled with no issues, which the early return below relies on.
    AppIdentityReport report{
        .id = vault.id,
        .vaultName = vault.name,
        .vendor = vault.vendor,
        .iconSymbol = vault.iconSymbol,
        .appPath = {},
        .health = IdentityHealth::notInstalled,
        .signature = {},
        .expectedTeamIDs = vault.ownerMatcher.allowedTeamIDs,
        .issues = {},
        .checkedAt = clock_.now(),
    };
    std::vector<std::string> candidates;
    for (const auto& entry : vault.linuxApplicationPaths()) candidates.push_back(candidatePath(entry, homeDirectory));
    // The order of the vault's paths is a priority: the first that exists is inspected, and
    // further copies are not looked at.
    const auto installed = std::find_if(candidates.begin(), candidates.end(), pathExists);
    if (installed == candidates.end()) {
        // Shown only. A vault without a Linux application path shows none: a macOS place would
        // tell the user where nothing can be.
        report.appPath = candidates.empty() ? std::string() : candidates.front();
        return report;
    }
    report.appPath = *installed;
    // The whole installation: every file of its package, or its bundle's whole tree.
    const auto checked = signatureInspector_.inspectInstallation(report.appPath);
    report.signature = checked.summary;
    // A changed file of the installation says all there is: the publisher checks that follow
    // have nothing left to judge.
    report.issues = checked.changedFile
                        ? std::vector<std::string>{std::string(kInvalidSignatureIssue),
                                                   "Packaged file changed since installation: " + *checked.changedFile}
                        : identityIssues(report.signature, vault.ownerMatcher);
    // Health follows from the issues alone, so a new check needs only to add its text to them.
    report.health = report.issues.empty() ? IdentityHealth::verified : IdentityHealth::tamperedOrHijacked;
    return report;
}

}  // namespace qb
