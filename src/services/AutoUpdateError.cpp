/*
 * Builds the errors of the self-update and turns them into English or Polish text. Each named
 * constructor puts its arguments into shared payload slots (two strings, a size and a system
 * name), and localizedMessage reads those slots back according to the kind, so both sides must
 * agree on what each slot holds. The private constructor renders the English text once, so that
 * what() only hands out a stored string. Free-form details are compacted before they enter a
 * sentence, while version strings go in unchanged.
 */
#include "services/AutoUpdateError.h"

#include "models/Unicode.h"

namespace qb {

namespace {

// White-space runs become one space, the ends are trimmed, and a text longer than maxLength
// user-perceived characters keeps its first maxLength - 1 followed by "…".
std::string compactDetail(const std::string& text, size_t maxLength) {
    // With maxLength 5, "ab  cdefg" collapses to "ab cdefg" (8 characters) and comes back as "ab
    // c…", which is 5 characters with the ellipsis counted.
    const std::string collapsed = unicode::collapsingWhitespace(text);
    // The length is measured after collapsing, so a text that is too long only because of its
    // white space is returned without an ellipsis.
    if (unicode::graphemeCount(collapsed) <= maxLength) return collapsed;
    // maxLength is unsigned, so 0 - 1 would wrap to a huge number and keep the whole text. The
    // guard makes a limit of 0 yield just "…".
    return unicode::graphemePrefix(collapsed, maxLength > 0 ? maxLength - 1 : 0) + "…";
}

// Shortens a digest for display only; first() and second() still return the full strings for a
// caller that needs to compare or log them.
std::string firstTen(const std::string& hash) { return unicode::graphemePrefix(hash, 10); }

}  // namespace

AutoUpdateError::AutoUpdateError(Case kind, std::string first, std::string second, int64_t size, std::string system)
    : kind_(kind), first_(std::move(first)), second_(std::move(second)), size_(size), system_(std::move(system)) {
    // This has to run in the body, once the kind and payload members are set, because
    // localizedMessage reads them. what() is noexcept and returns a pointer, so the text must
    // already be stored. The home folder used for "~" here is the default one at construction
    // time.
    english_ = localizedMessage(ResolvedLanguage::english);
}

AutoUpdateError AutoUpdateError::insecureTransport(std::string detail) {
    // The braces call the private constructor, which static members may use; second, size and
    // system keep their defaults. Marking that constructor explicit would stop these returns from
    // compiling.
    return {Case::insecureTransport, std::move(detail)};
}
AutoUpdateError AutoUpdateError::untrustedDownloadHost(std::string host) {
    return {Case::untrustedDownloadHost, std::move(host)};
}
AutoUpdateError AutoUpdateError::invalidManifest(std::string detail) {
    return {Case::invalidManifest, std::move(detail)};
}
AutoUpdateError AutoUpdateError::incompatibleSystemVersion(std::string systemName, std::string required,
                                                           std::string current) {
    // The system name arrives first but is stored last, and the 0 fills the unused size. For
    // "Linux", "12.0", "11.5" the English message reads "Update requires Linux 12.0+ (current:
    // 11.5)."
    return {Case::incompatibleSystemVersion, std::move(required), std::move(current), 0, std::move(systemName)};
}
AutoUpdateError AutoUpdateError::downgradeOrSameVersionRejected(std::string remote, std::string current) {
    // Both arguments are plain strings, so the compiler would not notice a swap; the message
    // relies on the remote version being first.
    return {Case::downgradeOrSameVersionRejected, std::move(remote), std::move(current)};
}
AutoUpdateError AutoUpdateError::downloadSizeExceeded(int64_t size) {
    // Only the size is filled, so detail() is empty for this kind.
    return {Case::downloadSizeExceeded, {}, {}, size};
}
AutoUpdateError AutoUpdateError::sha256Mismatch(std::string expected, std::string actual) {
    return {Case::sha256Mismatch, std::move(expected), std::move(actual)};
}
AutoUpdateError AutoUpdateError::stagingDirectoryInsecure(std::string detail) {
    return {Case::stagingDirectoryInsecure, std::move(detail)};
}
AutoUpdateError AutoUpdateError::dmgMountFailed(std::string detail) {
    return {Case::dmgMountFailed, std::move(detail)};
}
AutoUpdateError AutoUpdateError::codeSignatureVerificationFailed(std::string detail) {
    return {Case::codeSignatureVerificationFailed, std::move(detail)};
}
AutoUpdateError AutoUpdateError::bundleMetadataReplayMismatch(std::string expectedVersion, std::string actualVersion) {
    // The manifest's version goes into first_ and the bundle's into second_; the message prints
    // them in the opposite order.
    return {Case::bundleMetadataReplayMismatch, std::move(expectedVersion), std::move(actualVersion)};
}
AutoUpdateError AutoUpdateError::readOnlyOrTranslocatedInstallLocation(std::string path) {
    return {Case::readOnlyOrTranslocatedInstallLocation, std::move(path)};
}
AutoUpdateError AutoUpdateError::installationWritePermissionDenied(std::string pathOrDetail) {
    return {Case::installationWritePermissionDenied, std::move(pathOrDetail)};
}
AutoUpdateError AutoUpdateError::appManagementPermissionRequired(std::string detail) {
    // The detail does not reach the message but still counts in operator==, so two such errors can
    // print the same text and compare unequal.
    return {Case::appManagementPermissionRequired, std::move(detail)};
}
AutoUpdateError AutoUpdateError::relaunchFailed(std::string detail) {
    return {Case::relaunchFailed, std::move(detail)};
}
AutoUpdateError AutoUpdateError::networkFailure(std::string detail) {
    return {Case::networkFailure, std::move(detail)};
}
// The empty braces supply the string for `first`, the one payload parameter without a default.
AutoUpdateError AutoUpdateError::appBundleNotFoundInDMG() { return {Case::appBundleNotFoundInDMG, {}}; }

std::string AutoUpdateError::localizedMessage(ResolvedLanguage lang, const std::string& homeDirectory) const {
    const auto d = [&](size_t maxLength) { return compactDetail(first_, maxLength); };
    const auto tilde = [&](size_t maxLength) {
        // The home folder is abbreviated before compacting, so the limit applies to the short
        // form: with home "/home/user", "/home/user/Apps" is measured as "~/Apps".
        return compactDetail(UserDirectories::abbreviatingHome(first_, homeDirectory), maxLength);
    };
    // There is no default branch, so a compiler that checks enum switches can point out a newly
    // added case that has no message. Both languages are built before L10n::tr picks one, so a
    // payload change must be made in both strings.
    switch (kind_) {
        case Case::insecureTransport:
            return L10n::tr("Blocked insecure update URL (HTTPS required): " + d(90),
                            "Zablokowano niezabezpieczony adres aktualizacji (wymagane HTTPS): " + d(90), lang);
        case Case::untrustedDownloadHost:
            return L10n::tr("Blocked update from unpinned host '" + d(60) + "'.",
                            "Zablokowano aktualizację z nieprzypiętego hosta '" + d(60) + "'.", lang);
        case Case::invalidManifest:
            return L10n::tr("Invalid update manifest: " + d(110), "Nieprawidłowy manifest aktualizacji: " + d(110),
                            lang);
        case Case::incompatibleSystemVersion:
            return L10n::tr("Update requires " + system_ + " " + first_ + "+ (current: " + second_ + ").",
                            "Aktualizacja wymaga " + system_ + " " + first_ + "+ (obecny: " + second_ + ").", lang);
        case Case::downgradeOrSameVersionRejected:
            return L10n::tr("Remote version " + first_ + " is not newer than installed " + second_ + ".",
                            "Zdalna wersja " + first_ + " nie jest nowsza od zainstalowanej " + second_ + ".", lang);
        case Case::downloadSizeExceeded:
            return L10n::tr("Update archive (" + std::to_string(size_) + " B) exceeds safety limit.",
                            "Archiwum aktualizacji (" + std::to_string(size_) + " B) przekracza limit bezpieczeństwa.",
                            lang);
        case Case::sha256Mismatch:
            return L10n::tr(
                "SHA-256 mismatch (expected " + firstTen(first_) + "…, got " + firstTen(second_) + "…).",
                "Niezgodność SHA-256 (oczekiwano " + firstTen(first_) + "…, otrzymano " + firstTen(second_) + "…).",
                lang);
        case Case::stagingDirectoryInsecure:
            return L10n::tr("Update staging check failed: " + d(110), "Błąd katalogu roboczego aktualizacji: " + d(110),
                            lang);
        case Case::dmgMountFailed:
            return L10n::tr("Failed to unpack the update archive (.tar.gz): " + d(100),
                            "Nie udało się rozpakować archiwum aktualizacji (.tar.gz): " + d(100), lang);
        case Case::codeSignatureVerificationFailed:
            return L10n::tr("Publisher key signature check failed: " + d(110),
                            "Weryfikacja podpisu kluczem wydawcy nie powiodła się: " + d(110), lang);
        case Case::bundleMetadataReplayMismatch:
            return L10n::tr("Bundle version (" + second_ + ") does not match manifest (" + first_ + ").",
                            "Wersja pakietu (" + second_ + ") nie zgadza się z manifestem (" + first_ + ").", lang);
        case Case::readOnlyOrTranslocatedInstallLocation:
            return L10n::tr(
                "Move Quellbarrow.app to /Applications to update in place (running from " + tilde(75) + ").",
                "Przenieś Quellbarrow.app do /Applications, aby aktualizować automatycznie (uruchomiono z " +
                    tilde(75) + ").",
                lang);
        case Case::installationWritePermissionDenied:
            return L10n::tr("No write permission in '" + tilde(75) +
                                "'. Replace Quellbarrow.app from the file manager or use an admin account.",
                            "Brak uprawnień zapisu w '" + tilde(75) +
                                "'. Zastąp Quellbarrow.app w menedżerze plików lub użyj konta administratora.",
                            lang);
        case Case::appManagementPermissionRequired:
            return L10n::tr(
                "Linux blocked replacing Quellbarrow.app (an immutable flag or a security policy). Remove the lock "
                "(chattr -i), then click Install & Restart.",
                "Linux zablokował podmianę Quellbarrow.app (flaga niezmienności lub zasady bezpieczeństwa). Zdejmij "
                "blokadę (chattr -i) i kliknij Zainstaluj.",
                lang);
        case Case::relaunchFailed:
            return L10n::tr(
                "Update installed, but automatic restart failed (" + d(100) + "). Please reopen Quellbarrow manually.",
                "Zainstalowano aktualizację, lecz automatyczny restart nie powiódł się (" + d(100) +
                    "). Uruchom Quellbarrow ręcznie.",
                lang);
        case Case::networkFailure:
            return L10n::tr("Update check failed: " + d(110), "Sprawdzanie aktualizacji nie powiodło się: " + d(110),
                            lang);
        case Case::appBundleNotFoundInDMG:
            return L10n::tr("Quellbarrow.app was not found inside the update archive (.tar.gz).",
                            "Nie znaleziono Quellbarrow.app w archiwum aktualizacji (.tar.gz).", lang);
    }
    // Reached only if kind_ holds a value outside the enumeration, since each listed case returns.
    return {};
}

}  // namespace qb
