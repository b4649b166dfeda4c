/*
 * Fixes the wording of update statuses and update errors in English and Polish, along with the
 * rules that shape it. Tables pair a value with its full expected texts, so a change of wording
 * has to be made here as well. Error messages take the home directory as an argument in order to
 * shorten paths under it to ~. Free-text details first have their white space collapsed and are
 * then cut to a limit counted in user-perceived characters. The equality tests cover case and
 * payload together, which the manager tests rely on when they compare whole errors.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "models/Unicode.h"
#include "services/AutoUpdateError.h"
#include "services/AutoUpdateSecurityPolicy.h"
#include "services/AutoUpdateStatus.h"

namespace qb {
namespace {

constexpr auto en = ResolvedLanguage::english;
constexpr auto pl = ResolvedLanguage::polish;

TEST(AutoUpdateStatus, SummariesAndBadgesInBothLanguages) {
    // Read from the policy so that the idle and checking rows follow the configured host instead
    // of repeating it.
    const std::string host = AutoUpdateSecurityPolicy::updateHost();
    // An empty badge means the status shows none. The English columns serve the calls without a
    // language argument too.
    struct Case {
        AutoUpdateStatus status;
        std::string english, polish;
        std::optional<std::string> badgeEnglish, badgePolish;
    };
    // A known version does not imply a badge: updateAvailable carries one and still has none. The
    // deferred and ready states share a badge and differ only in their summaries. An error's text
    // is passed through as given, so its Polish column repeats the English.
    const std::vector<Case> cases = {
        {AutoUpdateStatus::updateAvailable("2.4.0"), "New version v2.4.0 available.", "Dostępna nowa wersja v2.4.0.",
         std::nullopt, std::nullopt},
        {AutoUpdateStatus::downloading("2.4.0"), "Downloading Quellbarrow v2.4.0…", "Pobieranie Quellbarrow v2.4.0…",
         "Downloading v2.4.0…", "Pobieranie v2.4.0…"},
        {AutoUpdateStatus::verifyingSignature("2.4.0"), "Verifying SHA-256 & publisher key signature for v2.4.0…",
         "Weryfikacja SHA-256 i podpisu kluczem wydawcy dla v2.4.0…", "Verifying v2.4.0…", "Weryfikacja v2.4.0…"},
        {AutoUpdateStatus::deferredPendingHeldAlerts("2.4.0", "/tmp/s/Quellbarrow.app"),
         "v2.4.0 verified & staged — waiting for held security alerts to resolve before relaunch.",
         "v2.4.0 zweryfikowana — oczekuje na rozstrzygnięcie wstrzymanych alertów przed restartem.",
         "Update v2.4.0 Ready", "Aktualizacja v2.4.0"},
        {AutoUpdateStatus::readyToInstall("2.4.0", "/tmp/s/Quellbarrow.app"),
         "v2.4.0 verified & ready — waiting for your confirmation to install & restart.",
         "v2.4.0 zweryfikowana i gotowa — kliknij Zainstaluj i uruchom ponownie, aby zaktualizować.",
         "Update v2.4.0 Ready", "Aktualizacja v2.4.0"},
        {AutoUpdateStatus::installing("2.4.0"), "Installing v2.4.0 and restarting Quellbarrow…",
         "Instalowanie v2.4.0 i ponowne uruchamianie Quellbarrow…", "Updating to v2.4.0…", "Instalacja v2.4.0…"},
        {AutoUpdateStatus::error("Update check failed: offline"), "Update check failed: offline",
         "Update check failed: offline", std::nullopt, std::nullopt},
        {AutoUpdateStatus::idle(), "Automatic updates armed (" + host + ").",
         "Automatyczne aktualizacje uzbrojone (" + host + ").", std::nullopt, std::nullopt},
        {AutoUpdateStatus::checking(), "Checking " + host + " for signed updates…",
         "Sprawdzanie podpisanych aktualizacji na " + host + "…", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Called without a language, the summary is expected to equal the English one.
        EXPECT_EQ(c.status.summaryText(), c.english);
        EXPECT_EQ(c.status.localizedSummaryText(en), c.english);
        EXPECT_EQ(c.status.localizedSummaryText(pl), c.polish);
        EXPECT_EQ(c.status.pendingVersionBadge(), c.badgeEnglish) << c.english;
        EXPECT_EQ(c.status.localizedPendingVersionBadge(pl), c.badgePolish) << c.english;
    }

    // Kept out of the table because the text holds a local time. The expected string is built with
    // the same shortLocalTime call, so the result does not depend on the machine's time zone.
    const Date checked = *parseIso8601("2024-05-01T14:05:00Z");
    const auto upToDate = AutoUpdateStatus::upToDate(checked);
    EXPECT_EQ(upToDate.summaryText(), "Up to date (checked " + shortLocalTime(checked) + ").");
    EXPECT_EQ(upToDate.localizedSummaryText(pl), "Aktualna wersja (sprawdzono " + shortLocalTime(checked) + ").");
    EXPECT_FALSE(upToDate.pendingVersionBadge());
}

TEST(AutoUpdateStatus, EqualityIsCaseAndPayload) {
    // The version is the same in both, so the staged path alone makes them differ.
    EXPECT_NE(AutoUpdateStatus::readyToInstall("2.4.0", "/a/Quellbarrow.app"),
              AutoUpdateStatus::readyToInstall("2.4.0", "/b/Quellbarrow.app"));
    EXPECT_EQ(AutoUpdateStatus::error("same"), AutoUpdateStatus::error("same"));
    // Equal payloads under different cases stay unequal, here and for the deferred and ready pair
    // below.
    EXPECT_NE(AutoUpdateStatus::downloading("1.0.0"), AutoUpdateStatus::verifyingSignature("1.0.0"));
    EXPECT_NE(AutoUpdateStatus::deferredPendingHeldAlerts("1.0.0", "/p"),
              AutoUpdateStatus::readyToInstall("1.0.0", "/p"));
    EXPECT_EQ(AutoUpdateStatus::upToDate(Date{5.0}), AutoUpdateStatus::upToDate(Date{5.0}));
    // Dates are compared exactly, with no tolerance for tiny differences.
    EXPECT_NE(AutoUpdateStatus::upToDate(Date{5.0}), AutoUpdateStatus::upToDate(Date{5.000001}));
    // A default-constructed status is idle, so there is no separate unset state to handle.
    EXPECT_EQ(AutoUpdateStatus::idle(), AutoUpdateStatus{});
}

// Go by the texts here, not by the case names: dmgMountFailed and appBundleNotFoundInDMG both
// speak of a .tar.gz archive.
TEST(AutoUpdateError, EveryMessageInBothLanguages) {
    // Passed in explicitly so the ~ rows do not depend on the account running the test. The match
    // ends at a path component: /home/ab/Apps becomes ~/Apps, while /home/abc/Apps stays whole
    // although it begins with the same characters.
    const std::string home = "/home/ab";
    struct Case {
        AutoUpdateError error;
        const char* english;
        const char* polish;
    };
    // Digests show their first ten characters and then an ellipsis, even when nothing was cut:
    // "abc" gives "abc…" and an empty digest gives "…". Sizes are printed as plain byte counts,
    // without conversion to larger units. In the manifest detail, runs of white space become one
    // space and the ends are trimmed. Host names keep the case they came in.
    const std::vector<Case> cases = {
        {AutoUpdateError::insecureTransport("http://x/y"), "Blocked insecure update URL (HTTPS required): http://x/y",
         "Zablokowano niezabezpieczony adres aktualizacji (wymagane HTTPS): http://x/y"},
        {AutoUpdateError::untrustedDownloadHost("Evil.example"), "Blocked update from unpinned host 'Evil.example'.",
         "Zablokowano aktualizację z nieprzypiętego hosta 'Evil.example'."},
        {AutoUpdateError::invalidManifest("bad\n\tkey  here "), "Invalid update manifest: bad key here",
         "Nieprawidłowy manifest aktualizacji: bad key here"},
        {AutoUpdateError::incompatibleSystemVersion("Debian GNU/Linux", "15.0.0", "14.6.1"),
         "Update requires Debian GNU/Linux 15.0.0+ (current: 14.6.1).",
         "Aktualizacja wymaga Debian GNU/Linux 15.0.0+ (obecny: 14.6.1)."},
        {AutoUpdateError::downgradeOrSameVersionRejected("1.0.0", "1.2.0"),
         "Remote version 1.0.0 is not newer than installed 1.2.0.",
         "Zdalna wersja 1.0.0 nie jest nowsza od zainstalowanej 1.2.0."},
        {AutoUpdateError::downloadSizeExceeded(512), "Update archive (512 B) exceeds safety limit.",
         "Archiwum aktualizacji (512 B) przekracza limit bezpieczeństwa."},
        {AutoUpdateError::downloadSizeExceeded(209715201), "Update archive (209715201 B) exceeds safety limit.",
         "Archiwum aktualizacji (209715201 B) przekracza limit bezpieczeństwa."},
        {AutoUpdateError::sha256Mismatch("0123456789abcdef", "fedcba9876543210"),
         "SHA-256 mismatch (expected 0123456789…, got fedcba9876…).",
         "Niezgodność SHA-256 (oczekiwano 0123456789…, otrzymano fedcba9876…)."},
        {AutoUpdateError::sha256Mismatch("abc", ""), "SHA-256 mismatch (expected abc…, got …).",
         "Niezgodność SHA-256 (oczekiwano abc…, otrzymano …)."},
        {AutoUpdateError::stagingDirectoryInsecure("mode 0777"), "Update staging check failed: mode 0777",
         "Błąd katalogu roboczego aktualizacji: mode 0777"},
        {AutoUpdateError::dmgMountFailed("bad archive"), "Failed to unpack the update archive (.tar.gz): bad archive",
         "Nie udało się rozpakować archiwum aktualizacji (.tar.gz): bad archive"},
        {AutoUpdateError::codeSignatureVerificationFailed("no key"), "Publisher key signature check failed: no key",
         "Weryfikacja podpisu kluczem wydawcy nie powiodła się: no key"},
        {AutoUpdateError::bundleMetadataReplayMismatch("2.0.0", "1.9.0"),
         "Bundle version (1.9.0) does not match manifest (2.0.0).",
         "Wersja pakietu (1.9.0) nie zgadza się z manifestem (2.0.0)."},
        {AutoUpdateError::readOnlyOrTranslocatedInstallLocation("/home/ab/Downloads/Quellbarrow.app"),
         "Move Quellbarrow.app to /Applications to update in place (running from ~/Downloads/Quellbarrow.app).",
         "Przenieś Quellbarrow.app do /Applications, aby aktualizować automatycznie (uruchomiono z "
         "~/Downloads/Quellbarrow.app)."},
        {AutoUpdateError::installationWritePermissionDenied("/home/ab/Apps"),
         "No write permission in '~/Apps'. Replace Quellbarrow.app from the file manager or use an admin account.",
         "Brak uprawnień zapisu w '~/Apps'. Zastąp Quellbarrow.app w menedżerze plików lub użyj konta administratora."},
        {AutoUpdateError::installationWritePermissionDenied("/home/abc/Apps"),
         "No write permission in '/home/abc/Apps'. Replace Quellbarrow.app from the file manager or use an admin account.",
         "Brak uprawnień zapisu w '/home/abc/Apps'. Zastąp Quellbarrow.app w menedżerze plików lub użyj konta administratora."},
        {AutoUpdateError::appManagementPermissionRequired("anything at all"),
         "Linux blocked replacing Quellbarrow.app (an immutable flag or a security policy). Remove the lock "
         "(chattr -i), then click Install & Restart.",
         "Linux zablokował podmianę Quellbarrow.app (flaga niezmienności lub zasady bezpieczeństwa). Zdejmij blokadę "
         "(chattr -i) i kliknij Zainstaluj."},
        {AutoUpdateError::relaunchFailed("exec failed"),
         "Update installed, but automatic restart failed (exec failed). Please reopen Quellbarrow manually.",
         "Zainstalowano aktualizację, lecz automatyczny restart nie powiódł się (exec failed). Uruchom Quellbarrow "
         "ręcznie."},
        {AutoUpdateError::networkFailure("timed out"), "Update check failed: timed out",
         "Sprawdzanie aktualizacji nie powiodło się: timed out"},
        {AutoUpdateError::appBundleNotFoundInDMG(), "Quellbarrow.app was not found inside the update archive (.tar.gz).",
         "Nie znaleziono Quellbarrow.app w archiwum aktualizacji (.tar.gz)."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.localizedMessage(en, home), c.english);
        EXPECT_EQ(c.error.localizedMessage(pl, home), c.polish);
        // Comparing the flag with the kind tests both directions: it must be true for that one
        // case and false for the other rows.
        EXPECT_EQ(c.error.requiresAppManagementSettings(),
                  c.error.kind() == AutoUpdateError::Case::appManagementPermissionRequired);
    }
    // This case has a fixed text, so its detail never reaches the user; two different details must
    // read the same.
    EXPECT_EQ(AutoUpdateError::appManagementPermissionRequired("x").localizedMessage(en, home),
              AutoUpdateError::appManagementPermissionRequired("y").localizedMessage(en, home));
    EXPECT_TRUE(AutoUpdateError::appManagementPermissionRequired("x").requiresAppManagementSettings());
}

// The limit includes the ellipsis. With a limit of 110, a detail of 110 characters is shown whole,
// and one of 111 keeps 109 and gains "…", which makes 110 again.
TEST(AutoUpdateError, DetailsAreCompactedByUserPerceivedCharacters) {
    // The prefix stands outside the limit, which applies to the detail alone.
    const std::string prefix = "Update check failed: ";
    const std::string exact(110, 'a');
    EXPECT_EQ(AutoUpdateError::networkFailure(exact).localizedMessage(en, "/h"), prefix + exact);

    const std::string longer(111, 'a');
    EXPECT_EQ(AutoUpdateError::networkFailure(longer).localizedMessage(en, "/h"), prefix + std::string(109, 'a') + "…");
    const auto cut = AutoUpdateError::networkFailure(std::string(200, 'b')).localizedMessage(en, "/h");
    // The prefix is plain ASCII, so its byte size is also the right place to split. However long
    // the detail, the shortened form has the same length.
    EXPECT_EQ(unicode::graphemeCount(cut.substr(prefix.size())), 110u);
    EXPECT_TRUE(cut.ends_with("…"));

    // "é" written as e + combining acute is one character: 110 of them fit, 111 are cut.
    std::string accented;
    // Each pair is one character but two code points and three UTF-8 bytes, so 110 of them take
    // 330 bytes. A limit counted in bytes or code points would cut this string.
    for (int i = 0; i < 110; ++i) accented += "e\u0301";
    EXPECT_EQ(AutoUpdateError::networkFailure(accented).localizedMessage(en, "/h"), prefix + accented);
    std::string kept;
    // The cut falls between whole characters: 109 accented letters remain, and none is parted from
    // its accent.
    for (int i = 0; i < 109; ++i) kept += "e\u0301";
    EXPECT_EQ(AutoUpdateError::networkFailure(accented + "e\u0301").localizedMessage(en, "/h"), prefix + kept + "…");

    // White space collapses before the length is counted.
    EXPECT_EQ(AutoUpdateError::networkFailure("  a\r\n\n b\u00A0\u2028c \t").localizedMessage(en, "/h"),
              prefix + "a b c");
    // The host text is cut at 60, the insecure address at 90.
    const auto host = AutoUpdateError::untrustedDownloadHost(std::string(61, 'h')).localizedMessage(en, "/h");
    // 61 characters become 59 plus the ellipsis, which is 60. The quotes and the full stop belong
    // to the sentence and do not count.
    EXPECT_EQ(host, "Blocked update from unpinned host '" + std::string(59, 'h') + "…'.");
    const auto url = AutoUpdateError::insecureTransport(std::string(91, 'u')).localizedMessage(pl, "/h");
    // 91 characters become 89 plus the ellipsis, which is 90. The Polish text is used here, so the
    // limit is seen to hold outside English too.
    EXPECT_TRUE(url.ends_with(std::string(89, 'u') + "…"));
    // Paths are abbreviated before they are cut at 75.
    const std::string deep = "/home/ab/" + std::string(80, 'p');
    // The path has 89 characters, and 82 once /home/ab is written as ~. Cutting to 75 keeps 74 of
    // those, "~/" and 72 letters, plus the ellipsis. Cutting first would have left only 65 letters
    // after "~/", so the order shows in the result.
    EXPECT_EQ(AutoUpdateError::installationWritePermissionDenied(deep).localizedMessage(en, "/home/ab"),
              "No write permission in '~/" + std::string(72, 'p') +
                  "…'. Replace Quellbarrow.app from the file manager or use an admin account.");
}

TEST(AutoUpdateError, EqualityAndDescription) {
    EXPECT_EQ(AutoUpdateError::networkFailure("a"), AutoUpdateError::networkFailure("a"));
    EXPECT_FALSE(AutoUpdateError::networkFailure("a") == AutoUpdateError::networkFailure("b"));
    // The same detail under another case is a different error.
    EXPECT_FALSE(AutoUpdateError::networkFailure("a") == AutoUpdateError::invalidManifest("a"));
    EXPECT_FALSE(AutoUpdateError::downloadSizeExceeded(1) == AutoUpdateError::downloadSizeExceeded(2));
    // Both strings of a two-part payload count, not just the first.
    EXPECT_FALSE(AutoUpdateError::sha256Mismatch("a", "b") == AutoUpdateError::sha256Mismatch("a", "c"));

    const auto error = AutoUpdateError::networkFailure("offline");
    // The exception text is expected in English, while errorDescription follows the current
    // language.
    EXPECT_STREQ(error.what(), "Update check failed: offline");
    EXPECT_EQ(error.errorDescription(), error.localizedMessage(L10n::current()));
    try {
        // Caught as std::exception to show that general handlers also receive the readable
        // message.
        throw AutoUpdateError::appBundleNotFoundInDMG();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Quellbarrow.app was not found inside the update archive (.tar.gz).");
    }
}

}  // namespace
}  // namespace qb
