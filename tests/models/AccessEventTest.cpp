/*
 * Pins down the texts, stored values and JSON form of access events. The enum tests tie raw values
 * to their English and Polish wording, and the summary and headline tests follow a vault name and
 * a touched path into the sentence shown to the user. The JSON tests run under both date codings
 * and check that encoding and decoding are exact inverses and that decoding gives nothing for
 * malformed input. Most of the expectations are literal strings, so a change of wording or of a
 * stored value shows up here.
 */
#include <gtest/gtest.h>

#include <set>

#include "models/AccessEvent.h"
#include "models/EventFixtures.h"

namespace qb {
namespace {

using fixtures::event;
using fixtures::process;

TEST(AccessVerdictTest, BadgesAndThreats) {
    struct Row {
        AccessVerdict verdict;
        const char* english;
        const char* polish;
        bool threat;
    };
    const Row rows[] = {
        {AccessVerdict::allowed, "allowed", "dozwolono", false},
        {AccessVerdict::held, "held", "wstrzymano", true},
        {AccessVerdict::stopped, "stopped", "zablokowano", true},
        {AccessVerdict::watched, "watched", "nadzór", false},
    };
    // A verdict added to the enum fails here until it gets a row of its own.
    ASSERT_EQ(allCases<AccessVerdict>().size(), std::size(rows));
    for (const Row& row : rows) {
        EXPECT_EQ(rawValue(row.verdict), row.english);
        EXPECT_EQ(id(row.verdict), row.english);
        EXPECT_EQ(badgeText(row.verdict), row.english);
        EXPECT_EQ(localizedBadgeText(row.verdict, ResolvedLanguage::english), row.english);
        EXPECT_EQ(localizedBadgeText(row.verdict, ResolvedLanguage::polish), row.polish);
        // Both held and stopped count as threats; watched does not, although it too reports
        // something noticed.
        EXPECT_EQ(isThreat(row.verdict), row.threat);
        EXPECT_EQ(fromRawValue<AccessVerdict>(row.english), row.verdict);
    }
}

TEST(ThreatKindTest, FifteenDistinctTitlesAndOneSharedSymbol) {
    const auto& kinds = allCases<ThreatKind>();
    ASSERT_EQ(kinds.size(), 15u);
    // Sets drop duplicates, so their final sizes count the distinct values: 15 titles in each
    // language, but 14 symbols because two kinds share one.
    std::set<std::string> titles, polishTitles, symbols;
    for (ThreatKind kind : kinds) {
        titles.insert(std::string(rawValue(kind)));
        polishTitles.insert(localizedTitle(kind, ResolvedLanguage::polish));
        symbols.insert(std::string(symbolName(kind)));
        // The raw value must lead back to the same kind, which would fail if two kinds had the
        // same one.
        EXPECT_EQ(fromRawValue<ThreatKind>(rawValue(kind)), kind);
        // The English title is the raw value, save the one stored in macOS words.
        if (kind != ThreatKind::keychainCLIDump) {
            EXPECT_EQ(localizedTitle(kind, ResolvedLanguage::english), rawValue(kind));
        }
    }
    // The raw value is what gets stored and decoded, so it stays as it is while the displayed
    // title uses different words.
    EXPECT_EQ(rawValue(ThreatKind::keychainCLIDump), "Keychain CLI extraction");
    EXPECT_EQ(localizedTitle(ThreatKind::keychainCLIDump, ResolvedLanguage::english), "Keyring CLI extraction");
    EXPECT_EQ(titles.size(), 15u);
    EXPECT_EQ(polishTitles.size(), 15u);
    EXPECT_EQ(symbols.size(), 14u);
    EXPECT_EQ(symbolName(ThreatKind::ownerAccess), symbolName(ThreatKind::trustedRule));

    // The order of the kinds is fixed at both ends, so a kind added before the first or after the
    // last is noticed.
    EXPECT_EQ(kinds.front(), ThreatKind::ownerAccess);
    EXPECT_EQ(kinds.back(), ThreatKind::heuristicDataLeak);
    EXPECT_EQ(rawValue(ThreatKind::unauthorizedVaultAccess), "Storage access");
    EXPECT_EQ(rawValue(ThreatKind::heuristicDataLeak), "Heuristic exfiltration / evasion");
    EXPECT_EQ(localizedTitle(ThreatKind::keychainCLIDump, ResolvedLanguage::polish), "Odczyt bazy kluczy przez CLI");
    EXPECT_EQ(symbolName(ThreatKind::fakePasswordPrompt), "rectangle.and.hand.point.up.left.filled");
}

TEST(AccessEventTest, EnglishTargetSummaries) {
    struct Row {
        const char* vault;
        const char* path;
        const char* summary;
    };
    // The last path component picks the wording, with exact case: "Cookies" becomes "cookies" in
    // the text, while "cookies" is just a file name in parentheses. A ".keychain" or
    // ".keychain-db" ending overrides the vault's name, but "a.keychain.bak" does not. Trailing
    // slashes are ignored, so "Profiles/" gives "Profiles", and a path of slashes alone gives "/".
    // An empty path, or a component equal to the vault's name, leaves the name on its own.
    const Row rows[] = {
        {"Google Chrome", "/Users/a/Library/Google/Chrome/Default/Login Data", "Google Chrome saved passwords"},
        {"Google Chrome", "/x/Cookies", "Google Chrome cookies"},
        {"Firefox", "/x/cookies.sqlite", "Firefox cookies"},
        {"Safari", "/x/Cookies.binarycookies", "Safari cookies"},
        {"Firefox", "/x/logins.json", "Firefox logins (logins.json)"},
        {"Firefox", "/x/key4.db", "Firefox logins (key4.db)"},
        {"Apple Notes", "/Users/a/Library/Keychains/login.keychain-db", "GNOME Keyring & KWallet (login.keychain-db)"},
        {"Custom", "/x/old.keychain", "GNOME Keyring & KWallet (old.keychain)"},
        {"Custom", "/x/a.keychain.bak", "Custom (a.keychain.bak)"},
        {"Google Chrome", "/x/cookies", "Google Chrome (cookies)"},
        {"Google Chrome", "/x/Login data", "Google Chrome (Login data)"},
        {"Firefox", "/Users/a/Firefox/Profiles/", "Firefox (Profiles)"},
        {"SSH Keys (.ssh)", "/", "SSH Keys (.ssh) (/)"},
        {"SSH Keys (.ssh)", "///", "SSH Keys (.ssh) (/)"},
        {"SSH Keys (.ssh)", "", "SSH Keys (.ssh)"},
        {"id_rsa", "/home/a/.ssh/id_rsa", "id_rsa"},
        {"SSH Keys (.ssh)", "id_rsa", "SSH Keys (.ssh) (id_rsa)"},
        // Canonically equivalent spellings count as equal: decomposed é against precomposed.
        {"Caf\u00E9", "/x/Cafe\u0301", "Caf\u00E9"},
    };
    for (const Row& row : rows) EXPECT_EQ(AccessEvent::summarizeTarget(row.vault, row.path), row.summary) << row.path;
}

TEST(AccessEventTest, PolishTargetSummaries) {
    struct Row {
        const char* vaultID;
        const char* vaultName;
        VaultCategory category;
        const char* path;
        const char* summary;
    };
    // Built-in vaults get their Polish names, while the custom vault keeps the name it was given.
    // For Apple Notes, a last component equal to either the English or the Polish name is left
    // out, so the summary does not say the same thing twice. The saved-password, cookie and
    // keychain cases follow the same file names as in English.
    const Row rows[] = {
        {"shell.ssh", "SSH Keys (.ssh)", VaultCategory::shellCredential, "/home/a/.ssh/id_ed25519",
         "Klucze SSH (.ssh) (id_ed25519)"},
        {"browser.chrome", "Google Chrome", VaultCategory::browser, "/x/Default/Login Data",
         "Google Chrome — zapisane hasła"},
        {"browser.chrome", "Google Chrome", VaultCategory::browser, "/x/Default/Cookies", "Google Chrome — ciasteczka"},
        {"browser.firefox", "Firefox", VaultCategory::browser, "/x/key4.db", "Firefox — logowania (key4.db)"},
        {"pm.keychain", "macOS Keychain", VaultCategory::passwordManager, "/x/login.keychain-db",
         "Baza kluczy GNOME i KWallet (login.keychain-db)"},
        {"shell.ssh", "SSH Keys (.ssh)", VaultCategory::shellCredential, "", "Klucze SSH (.ssh)"},
        {"shell.ssh", "SSH Keys (.ssh)", VaultCategory::shellCredential, "/", "Klucze SSH (.ssh) (/)"},
        {"pm.applenotes", "Apple Notes", VaultCategory::passwordManager, "/x/Apple Notes", "Notatki Apple"},
        {"pm.applenotes", "Apple Notes", VaultCategory::passwordManager, "/x/Notatki Apple", "Notatki Apple"},
        {"custom.1A2B3C4D", "Tax Papers", VaultCategory::custom, "/x/2023.pdf", "Tax Papers (2023.pdf)"},
    };
    for (const Row& row : rows) {
        const AccessEvent e = event(process("cat", "/usr/bin/cat"), row.vaultID, row.vaultName, row.category, row.path);
        EXPECT_EQ(e.localizedTargetSummary(ResolvedLanguage::polish), row.summary) << row.path;
    }
}

TEST(AccessEventTest, EnglishSummaryIsStoredWhilePolishFollowsThePath) {
    AccessEvent e = event(process("cat", "/usr/bin/cat"), "shell.ssh", "SSH Keys (.ssh)",
                          VaultCategory::shellCredential, "/home/a/.ssh/id_rsa");
    // Changed after the event was made. The English summary was fixed at creation and still says
    // id_rsa; the Polish one is worked out on each call from the current path and says config.
    e.touchedPath = "/home/a/.ssh/config";
    EXPECT_EQ(e.localizedTargetSummary(ResolvedLanguage::english), "SSH Keys (.ssh) (id_rsa)");
    EXPECT_EQ(e.localizedTargetSummary(ResolvedLanguage::polish), "Klucze SSH (.ssh) (config)");

    // This form takes the summary as an argument and keeps it, instead of deriving one from the
    // vault name and path.
    const AccessEvent given = AccessEvent::make(Uuid::random(), fixtures::may1st(), process("cat", "/usr/bin/cat"),
                                                "shell.ssh", "SSH Keys (.ssh)", VaultCategory::shellCredential,
                                                "/home/a/.ssh/id_rsa", "chosen summary", "reads", AccessVerdict::held,
                                                ThreatKind::unauthorizedVaultAccess, "r.", "EndpointSecurity", true,
                                                std::nullopt);
    EXPECT_EQ(given.targetSummary, "chosen summary");
    // The headline is built around the stored summary, so the chosen text appears in it word for
    // word.
    EXPECT_EQ(given.alertHeadline(), "cat tried to access chosen summary — held");
}

TEST(AccessEventTest, HeadlinesPerVerdict) {
    struct Row {
        AccessVerdict verdict;
        const char* english;
        const char* polish;
    };
    // The closing word is not always the badge text: a watched event ends in "spotted" here,
    // against the badge "watched", and in Polish in "wykryto" against "nadzór".
    const Row rows[] = {
        {AccessVerdict::allowed, "sqlite3 tried to access Google Chrome saved passwords — allowed",
         "sqlite3 próbował uzyskać dostęp do: Google Chrome — zapisane hasła — dozwolono"},
        {AccessVerdict::held, "sqlite3 tried to access Google Chrome saved passwords — held",
         "sqlite3 próbował uzyskać dostęp do: Google Chrome — zapisane hasła — wstrzymano"},
        {AccessVerdict::stopped, "sqlite3 tried to access Google Chrome saved passwords — stopped",
         "sqlite3 próbował uzyskać dostęp do: Google Chrome — zapisane hasła — zablokowano"},
        {AccessVerdict::watched, "sqlite3 tried to access Google Chrome saved passwords — spotted",
         "sqlite3 próbował uzyskać dostęp do: Google Chrome — zapisane hasła — wykryto"},
    };
    for (const Row& row : rows) {
        // Only the verdict varies between rows, so the differing last word of the headline can
        // come from nothing else.
        const AccessEvent e = event(process("sqlite3", "/usr/bin/sqlite3"), "browser.chrome", "Google Chrome",
                                    VaultCategory::browser, "/Users/a/Google/Chrome/Default/Login Data", row.verdict,
                                    ThreatKind::unauthorizedVaultAccess);
        EXPECT_EQ(e.alertHeadline(), row.english);
        EXPECT_EQ(e.localizedAlertHeadline(ResolvedLanguage::english), row.english);
        EXPECT_EQ(e.localizedAlertHeadline(ResolvedLanguage::polish), row.polish);
    }

    // The headline names the script an interpreter runs, and the Polish vault name.
    const AccessEvent script = fixtures::heldScriptEvent();
    EXPECT_EQ(script.alertHeadline(), "python3 (steal.py) tried to access SSH Keys (.ssh) (id_ed25519) — held");
    EXPECT_EQ(script.localizedAlertHeadline(ResolvedLanguage::polish),
              "python3 (steal.py) próbował uzyskać dostęp do: Klucze SSH (.ssh) (id_ed25519) — wstrzymano");
    // The display name follows the language asked for, while the event itself keeps the English
    // vault name.
    EXPECT_EQ(script.localizedVaultDisplayName(ResolvedLanguage::polish), "Klucze SSH (.ssh)");
    EXPECT_EQ(script.localizedVaultDisplayName(ResolvedLanguage::english), "SSH Keys (.ssh)");
}

// The parameter is the date coding, so each TEST_P below runs once per coding and passes it to
// both toJson and fromJson.
class AccessEventJsonTest : public ::testing::TestWithParam<DateCoding> {};

TEST_P(AccessEventJsonTest, RoundTripsWithAndWithoutNote) {
    for (const AccessEvent& original : {fixtures::heldScriptEvent(), fixtures::fullEvent()}) {
        const Json json = original.toJson(GetParam());
        // A missing note leaves the key out altogether; it is not written as null.
        EXPECT_EQ(json.contains("resolutionNote"), original.resolutionNote.has_value());
        const auto decoded = AccessEvent::fromJson(json, GetParam());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, original);
        // Through text as well, in both of the system's JSON forms.
        for (const std::string& text : {prettyJson(json), compactJson(json)}) {
            const auto parsed = parseJson(text);
            ASSERT_TRUE(parsed);
            EXPECT_EQ(AccessEvent::fromJson(*parsed, GetParam()), original);
        }
    }
}

TEST_P(AccessEventJsonTest, TheOpenedByPathIsAnOptionalKeyOfItsOwn) {
    AccessEvent event = fixtures::fullEvent();
    // Set by hand because the fixture leaves it empty: the test of the fifteen keys below uses the
    // same fixture and finds no such key.
    event.openedByPath = "/home/ada/elsewhere/link";
    const Json json = event.toJson(GetParam());
    ASSERT_TRUE(json.contains("openedByPath"));
    EXPECT_EQ(AccessEvent::fromJson(json, GetParam()), event);
    EXPECT_NE(event.formattedForensicReport(ResolvedLanguage::english).find("Opened By Path  : /home/ada/elsewhere/link"),
              std::string::npos);
}

TEST_P(AccessEventJsonTest, WritesExactlyTheFifteenKeysAndIgnoresOthers) {
    Json json = fixtures::fullEvent().toJson(GetParam());
    std::vector<std::string> keys;
    // The expected list is not alphabetical, so this comparison fixes the order in which the keys
    // are written as well as their names.
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> expected = {"id",          "timestamp",     "actor",     "vaultID",
                                               "vaultName",   "vaultCategory", "touchedPath", "targetSummary",
                                               "operation",   "verdict",       "threatKind",  "reason",
                                               "detectionLayer", "isProcessCurrentlyHeld", "resolutionNote"};
    EXPECT_EQ(keys, expected);

    // An unknown key must not make decoding fail, so JSON that carries additional fields can still
    // be read.
    json["extra"] = 1;
    json["resolutionNote"] = nullptr;  // null reads as absent
    const auto decoded = AccessEvent::fromJson(json, GetParam());
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->resolutionNote);
}

TEST_P(AccessEventJsonTest, DecodingFailsOnMissingKeyWrongTypeOrInexactRawValue) {
    const Json good = fixtures::fullEvent().toJson(GetParam());
    // Drops one key at a time from a good event, so each failure can be put down to that key
    // alone.
    for (auto it = good.begin(); it != good.end(); ++it) {
        // The note is the one optional key among those written here; decoding succeeds without it.
        if (it.key() == "resolutionNote") continue;
        Json missing = good;
        missing.erase(it.key());
        EXPECT_FALSE(AccessEvent::fromJson(missing, GetParam())) << "without " << it.key();
    }

    // Raw values must match exactly: "Held" fails on case and "held " on its trailing space. Types
    // are not converted either, so neither "true" nor 1 passes for a boolean. The optional note
    // may be absent or null, but a number is refused. The timestamp row gives each coding the
    // other's form: 1714558830 is 2024-05-01T10:20:30Z in Unix seconds, refused where text is
    // expected, and the text is refused where a number is.
    const std::pair<const char*, Json> bad[] = {
        {"verdict", "blocked"},
        {"verdict", "Held"},
        {"verdict", "held "},
        {"verdict", 1},
        {"threatKind", "authorized owner"},
        {"threatKind", "Storage Access"},
        {"vaultCategory", "browsers"},
        {"isProcessCurrentlyHeld", "true"},
        {"isProcessCurrentlyHeld", 1},
        {"id", "not-a-uuid"},
        {"resolutionNote", 5},
        {"reason", Json::array()},
        {"actor", "security"},
        {"timestamp", GetParam() == DateCoding::iso8601 ? Json(1714558830.0) : Json("2024-05-01T10:20:30Z")},
    };
    for (const auto& [key, value] : bad) {
        // A fresh copy for each row keeps one bad value from hiding the effect of the next.
        Json json = good;
        json[key] = value;
        EXPECT_FALSE(AccessEvent::fromJson(json, GetParam())) << key << " = " << value.dump();
    }

    Json brokenActor = good;
    // The actor is decoded as a nested record, and a failure inside it fails the whole event
    // instead of yielding a partly filled actor.
    brokenActor["actor"].erase("pid");
    EXPECT_FALSE(AccessEvent::fromJson(brokenActor, GetParam()));
    // Valid JSON that is not an object must be refused too, without an attempt to look up keys in
    // it.
    EXPECT_FALSE(AccessEvent::fromJson(Json::array(), GetParam()));
}

INSTANTIATE_TEST_SUITE_P(BothDateCodings, AccessEventJsonTest,
                         ::testing::Values(DateCoding::referenceSeconds, DateCoding::iso8601),
                         [](const auto& info) {
                             return info.param == DateCoding::iso8601 ? "iso8601" : "referenceSeconds";
                         });

TEST(AccessEventJsonTest, ConfigurationFormKeepsFractionalSeconds) {
    AccessEvent e = fixtures::heldScriptEvent();
    // An eighth of a second has an exact binary form, so the equality below is not blurred by
    // rounding.
    e.timestamp = e.timestamp.adding(0.125);
    const Json json = e.toJson(DateCoding::referenceSeconds);
    EXPECT_TRUE(json["timestamp"].is_number());
    EXPECT_EQ(AccessEvent::fromJson(json, DateCoding::referenceSeconds), e);
    // The text form has whole seconds only, so 30.125 is written as 30. An event with a fractional
    // time therefore comes back unchanged from the numeric form but not from this one.
    EXPECT_EQ(e.toJson(DateCoding::iso8601)["timestamp"], "2024-05-01T10:20:30Z");
}

}  // namespace
}  // namespace qb
