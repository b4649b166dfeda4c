/*
 * Turns one logged access into what people and files get to see: badges, titles, target summaries,
 * headlines, a plain-text report and JSON. Two constant tables, indexed by enum value, supply the
 * fixed wording, and small file-name tests choose the phrase for the file that was touched. The
 * English summary is fixed when the event is built, while the Polish one is worked out again at
 * display time from the stored vault and path. Headlines contain the localized summary and the
 * report contains the headline, so a change in summary wording reaches both.
 */
#include "models/AccessEvent.h"

#include <cmath>
#include <vector>

#include "models/StoredTextTranslation.h"
#include "models/VaultCatalog.h"
#include "models/Unicode.h"

namespace qb {

namespace {

// One row of wording per verdict. The headline word is kept apart from the raw one because they
// can differ: a watched access has the badge "watched" but reads "spotted" in a headline.
// Upper-case forms are written out, so no code has to upper-case a non-ASCII letter such as the
// one in "nadzór".
struct VerdictTexts {
    std::string_view raw, polishBadge, upperBadge, polishUpperBadge, headlineWord, polishHeadlineWord;
};

const VerdictTexts& texts(AccessVerdict verdict) {
    // Rows stand in the order of the AccessVerdict enumerators, since the enum value is the index:
    // stopped is 2 and picks the third row. The array takes its size from its rows, so nothing
    // here reports a missing or misplaced one; add or move a verdict in both places together.
    static constexpr VerdictTexts kTexts[] = {
        {"allowed", "dozwolono", "ALLOWED", "DOZWOLONO", "allowed", "dozwolono"},
        {"held", "wstrzymano", "HELD", "WSTRZYMANO", "held", "wstrzymano"},
        {"stopped", "zablokowano", "STOPPED", "ZABLOKOWANO", "stopped", "zablokowano"},
        {"watched", "nadzór", "WATCHED", "NADZÓR", "spotted", "wykryto"},
    };
    return kTexts[static_cast<int>(verdict)];
}

// The raw value is stored and is also the English title, save where `title` names the Linux word.
struct ThreatTexts {
    // `title` stays empty unless the displayed English title has to differ from the stored one.
    // For keychainCLIDump rawValue gives "Keychain CLI extraction", while the English title shown
    // is "Keyring CLI extraction"; the stored value can thus stay fixed when the wording on screen
    // changes.
    std::string_view raw, polishTitle, symbol, title = {};
    std::string_view englishTitle() const { return title.empty() ? raw : title; }
};

const ThreatTexts& texts(ThreatKind kind) {
    // Indexed by the enum value, so the fifteen rows must keep the order of ThreatKind. A row put
    // in the middle without its enumerator would shift the title and symbol of each kind after it.
    static constexpr ThreatTexts kTexts[] = {
        {"Authorized owner", "Autoryzowany właściciel", "checkmark.shield.fill"},
        {"Allowed by user rule", "Dozwolono regułą użytkownika", "checkmark.shield.fill"},
        {"Storage access", "Dostęp do magazynu sekretów", "key.fill"},
        {"Shell / script secret access", "Dostęp z powłoki / skryptu", "terminal.fill"},
        {"Symlink / link bypass attempt", "Próba obejścia dowiązaniem", "link.badge.plus"},
        {"Hijacked app", "Podmieniona aplikacja", "exclamationmark.triangle.fill"},
        {"Injection / debug flag abuse", "Wstrzyknięcie kodu / flagi debug", "ladybug.fill"},
        {"Keychain CLI extraction", "Odczyt bazy kluczy przez CLI", "lock.open.trianglebadge.exclamationmark.fill",
         "Keyring CLI extraction"},
        {"SSH agent socket query", "Odpytanie gniazda agenta SSH", "key.radiowaves.forward.fill"},
        {"Clipboard / history scrape", "Odczyt schowka / historii", "doc.on.clipboard.fill"},
        {"Fake password prompt", "Fałszywe okno hasła", "rectangle.and.hand.point.up.left.filled"},
        {"Supply-chain package script", "Skrypt pakietu (supply-chain)", "shippingbox.and.arrow.backward.fill"},
        {"Canary tripwire triggered", "Uruchomiono pułapkę Canary", "sensor.tag.radiowaves.forward.fill"},
        {"Autostart persistence change", "Zmiana autostartu / trwałości", "clock.badge.exclamationmark.fill"},
        {"Heuristic exfiltration / evasion", "Heurystyczny wyciek / obejście", "antenna.radiowaves.left.and.right.slash"},
    };
    return kTexts[static_cast<int>(kind)];
}

// The whole name has to match, up to canonical equivalence; a name that merely contains "Cookies"
// does not count.
bool isCookieFile(std::string_view f) {
    return unicode::canonicallyEqual(f, "Cookies") || unicode::canonicallyEqual(f, "cookies.sqlite") ||
           unicode::canonicallyEqual(f, "Cookies.binarycookies");
}

bool isLoginsFile(std::string_view f) {
    return unicode::canonicallyEqual(f, "logins.json") || unicode::canonicallyEqual(f, "key4.db");
}

// Tests the ending rather than the whole name, so "login.keychain-db" matches. The name is
// composed first because ends_with compares bytes, and the composed string needs a variable of its
// own: a view of a temporary would dangle.
bool isKeychainFile(std::string_view f) {
    const std::string composed = unicode::nfc(f);
    return std::string_view(composed).ends_with(".keychain-db") || std::string_view(composed).ends_with(".keychain");
}

// Puts the separator between parts only, so an empty list gives an empty string and a single part
// comes back unchanged.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string_view rawValue(AccessVerdict verdict) { return texts(verdict).raw; }
std::string_view id(AccessVerdict verdict) { return texts(verdict).raw; }
std::string_view badgeText(AccessVerdict verdict) { return texts(verdict).raw; }

std::string localizedBadgeText(AccessVerdict verdict, ResolvedLanguage lang) {
    return L10n::tr(texts(verdict).raw, texts(verdict).polishBadge, lang);
}

bool isThreat(AccessVerdict verdict) { return verdict == AccessVerdict::held || verdict == AccessVerdict::stopped; }

std::string_view rawValue(ThreatKind kind) { return texts(kind).raw; }

std::string localizedTitle(ThreatKind kind, ResolvedLanguage lang) {
    return L10n::tr(texts(kind).englishTitle(), texts(kind).polishTitle, lang);
}

std::string_view symbolName(ThreatKind kind) { return texts(kind).symbol; }

// Builds the event field by field. openedByPath is not among the parameters and stays absent, so a
// caller that knows of another path sets it on the returned event.
AccessEvent AccessEvent::make(Uuid id, Date timestamp, ProcessInfoRecord actor, std::string vaultID,
                              std::string vaultName, VaultCategory vaultCategory, std::string touchedPath,
                              std::optional<std::string> targetSummary, std::string operation, AccessVerdict verdict,
                              ThreatKind threatKind, std::string reason, std::string detectionLayer,
                              bool isProcessCurrentlyHeld, std::optional<std::string> resolutionNote) {
    AccessEvent e;
    e.id = id;
    e.timestamp = timestamp;
    e.actor = std::move(actor);
    e.vaultID = std::move(vaultID);
    // Has to come before vaultName and touchedPath are moved from below, as the summary is built
    // from both. A summary that was passed in is taken as it is, even when it is an empty string.
    e.targetSummary = targetSummary ? std::move(*targetSummary) : summarizeTarget(vaultName, touchedPath);
    e.vaultName = std::move(vaultName);
    e.vaultCategory = vaultCategory;
    e.touchedPath = std::move(touchedPath);
    e.operation = std::move(operation);
    e.verdict = verdict;
    e.threatKind = threatKind;
    e.reason = std::move(reason);
    e.detectionLayer = std::move(detectionLayer);
    e.isProcessCurrentlyHeld = isProcessCurrentlyHeld;
    e.resolutionNote = std::move(resolutionNote);
    return e;
}

// Picks the phrase from the last path component alone; the first matching test wins. For the vault
// "Google Chrome", a path ending in "Cookies" gives "Google Chrome cookies", and one ending in
// "Other" falls through to "Google Chrome (Other)".
std::string AccessEvent::summarizeTarget(std::string_view vaultName, std::string_view path) {
    const std::string file = lastPathComponent(path);
    const std::string vault(vaultName);
    // Without this test a path whose last component is the vault's own name would read "X (X)",
    // and a path without a last component would end in empty brackets.
    if (file.empty() || unicode::canonicallyEqual(file, vault)) return vault;
    if (unicode::canonicallyEqual(file, "Login Data")) return vault + " saved passwords";
    if (isCookieFile(file)) return vault + " cookies";
    if (isLoginsFile(file)) return vault + " logins (" + file + ")";
    // A keychain file is named after the keyring and not after the vault it was logged under; the
    // passed vault name is dropped here.
    if (isKeychainFile(file)) return std::string(VaultCatalog::keyringVaultName) + " (" + file + ")";
    return vault + " (" + file + ")";
}

// Each language other than Polish gets the stored text, with one old prefix replaced. Polish does
// not read targetSummary at all, so its tests must follow those in summarizeTarget for both
// languages to describe the same file alike.
std::string AccessEvent::localizedTargetSummary(ResolvedLanguage lang) const {
    if (lang != ResolvedLanguage::polish) {
        // Earlier versions stored the keyring's macOS name in the summary.
        static constexpr std::string_view kOldKeyringSummary = "macOS Keychain (";
        if (!targetSummary.starts_with(kOldKeyringSummary)) return targetSummary;
        // The matched prefix ends with " (", so that is written again here, while the closing
        // bracket comes from the stored text: "macOS Keychain (login.keychain-db)" keeps
        // "login.keychain-db)" and gets the new name in front.
        return std::string(VaultCatalog::keyringVaultName) + " (" + targetSummary.substr(kOldKeyringSummary.size());
    }
    const std::string file = lastPathComponent(touchedPath);
    const std::string vault = localizedVaultDisplayName(ResolvedLanguage::polish);
    // The last component may equal the vault's stored name or its Polish one; either way the name
    // is shown once.
    if (file.empty() || unicode::canonicallyEqual(file, vaultName) || unicode::canonicallyEqual(file, vault))
        return vault;
    if (unicode::canonicallyEqual(file, "Login Data")) return vault + " — zapisane hasła";
    if (isCookieFile(file)) return vault + " — ciasteczka";
    if (isLoginsFile(file)) return vault + " — logowania (" + file + ")";
    if (isKeychainFile(file)) return L10n::localizedVaultName("pm.keychain", "", ResolvedLanguage::polish) + " (" + file + ")";
    return vault + " (" + file + ")";
}

std::string AccessEvent::alertHeadline() const { return localizedAlertHeadline(ResolvedLanguage::english); }

// Joins the actor, the localized target and the verdict's headline word. With watched in place of
// held, the English line ends in "— spotted".
std::string AccessEvent::localizedAlertHeadline(ResolvedLanguage lang) const {
    const VerdictTexts& words = texts(verdict);
    if (lang == ResolvedLanguage::polish)
        return actor.effectiveDisplayName() + " próbował uzyskać dostęp do: " + localizedTargetSummary(lang) + " — " +
               std::string(words.polishHeadlineWord);
    return actor.effectiveDisplayName() + " tried to access " + localizedTargetSummary(lang) + " — " +
           std::string(words.headlineWord);
}

std::string AccessEvent::localizedVaultDisplayName(ResolvedLanguage lang) const {
    return L10n::localizedVaultName(vaultID, vaultName, lang);
}

// Collects the lines in a vector and joins them at the end, so the report has no trailing line
// feed. A fact that is absent leaves out its whole line instead of showing an empty value. Each
// label, in both languages, is padded to 18 characters including the colon and space; a new label
// must keep that width or the values no longer line up.
std::string AccessEvent::formattedForensicReport(ResolvedLanguage lang) const {
    const bool polish = lang == ResolvedLanguage::polish;
    std::vector<std::string> lines;
    lines.emplace_back(polish ? "Quellbarrow — Analiza zdarzenia" : "Quellbarrow Event Forensics");
    std::string rule;
    // The rule is appended 40 times as a string because this character takes several bytes in
    // UTF-8, which rules out the fill constructor that repeats a single char.
    for (int i = 0; i < 40; ++i) rule += "─";
    lines.push_back(std::move(rule));

    // Names, paths, arguments and the texts built from them come from other processes: a line feed
    // in one must not start a line of its own.
    auto fact = [&](std::string_view english, std::string_view polishLabel, std::string_view value) {
        lines.push_back(std::string(polish ? polishLabel : english) + unicode::visibleControlCharacters(value));
    };
    const VerdictTexts& words = texts(verdict);
    const CodeSignatureSummary& signature = actor.codeSignature;

    fact("Timestamp       : ", "Czas            : ", iso8601(timestamp));
    std::string verdictLine(polish ? words.polishUpperBadge : words.upperBadge);
    if (isProcessCurrentlyHeld) verdictLine += polish ? " (Wstrzymany przez SIGSTOP)" : " (Frozen via SIGSTOP)";
    fact("Verdict         : ", "Werdykt         : ", verdictLine);
    fact("Headline        : ", "Podsumowanie    : ", localizedAlertHeadline(lang));
    fact("Reason          : ", "Powód           : ", reason);
    // An empty note is treated like an absent one, so the report never shows the label without a
    // text.
    if (resolutionNote && !resolutionNote->empty())
        fact("Resolution      : ", "Rozstrzygnięcie : ", L10n::localizedResolutionNote(*resolutionNote, lang));
    fact("Vault           : ", "Sejf            : ",
         localizedVaultDisplayName(lang) + " [" + vaultID + " · " + localizedTitle(vaultCategory, lang) + "]");
    fact("Touched Path    : ", "Ścieżka zasobu  : ", touchedPath);
    if (openedByPath) fact("Opened By Path  : ", "Ścieżka otwarcia: ", *openedByPath);
    fact("Operation       : ", "Operacja        : ", L10n::localizedOperationVerb(operation, lang));
    fact("Detection Layer : ", "Warstwa detekcji: ", L10n::localizedDetectionLayer(detectionLayer, lang));
    fact("Threat Class    : ", "Klasa zagrożenia: ", localizedTitle(threatKind, lang));
    fact("Process         : ", "Proces          : ",
         actor.processName + " (PID " + std::to_string(actor.pid) + ", PPID " + std::to_string(actor.ppid) +
             ", UID " + std::to_string(actor.uid) + ")");
    fact("Executable      : ", "Plik wyk.       : ", actor.executablePath);
    fact("Process Tree    : ", "Drzewo procesów : ", actor.displayChain());
    if (!actor.arguments.empty()) fact("Command Line    : ", "Wiersz poleceń  : ", joined(actor.arguments, " "));
    fact("Code Signature  : ", "Podpis kodu     : ", signature.localizedStatusBadge(lang));
    if (signature.signingAuthority) fact("Authority       : ", "Wystawca        : ", *signature.signingAuthority);
    if (signature.bundleID) fact("Bundle ID       : ", "Bundle ID       : ", *signature.bundleID);
    if (signature.teamID) fact("Team ID         : ", "Team ID         : ", *signature.teamID);
    if (!actor.suspiciousFlags.empty())
        fact("Injection Flags : ", "Flagi wstrzyk.  : ", joined(actor.suspiciousFlags, ", "));
    return joined(lines, "\n");
}

// Gives the text only if the whole of it can be written faithfully; callers must handle the empty
// result.
std::optional<std::string> AccessEvent::singleEventJSONString() const {
    // An infinite or NaN time has no calendar date, so it is turned away before the ISO-8601
    // conversion.
    if (!std::isfinite(timestamp.sinceReference)) return std::nullopt;
    std::string text = prettyJson(toJson(DateCoding::iso8601));
    // Linux paths and arguments are plain bytes and need not be UTF-8. Checking the finished text
    // once covers each field, those of the nested actor included.
    if (!unicode::isValidUtf8(text)) return std::nullopt;
    return text;
}

// The keys must match those in fromJson letter for letter, and a reader has to be given the same
// date coding that was used here. A renamed key would make events already stored under the old one
// unreadable.
Json AccessEvent::toJson(DateCoding coding) const {
    return JsonObjectWriter(coding)
        .add("id", id)
        .add("timestamp", timestamp)
        .add("actor", actor)
        .add("vaultID", vaultID)
        .add("vaultName", vaultName)
        .add("vaultCategory", vaultCategory)
        .add("touchedPath", touchedPath)
        .add("targetSummary", targetSummary)
        .add("operation", operation)
        .add("verdict", verdict)
        .add("threatKind", threatKind)
        .add("reason", reason)
        .add("detectionLayer", detectionLayer)
        .add("isProcessCurrentlyHeld", isProcessCurrentlyHeld)
        .add("resolutionNote", resolutionNote)
        .add("openedByPath", openedByPath)
        .take();
}

// Reads each field first and asks the reader once at the end whether all went well. A failed read
// therefore yields no event at all, never one that is partly filled with defaults.
std::optional<AccessEvent> AccessEvent::fromJson(const Json& json, DateCoding coding) {
    JsonObjectReader r(json, coding);
    AccessEvent e;
    e.id = r.required<Uuid>("id");
    e.timestamp = r.required<Date>("timestamp");
    e.actor = r.required<ProcessInfoRecord>("actor");
    e.vaultID = r.required<std::string>("vaultID");
    e.vaultName = r.required<std::string>("vaultName");
    e.vaultCategory = r.required<VaultCategory>("vaultCategory");
    e.touchedPath = r.required<std::string>("touchedPath");
    e.targetSummary = r.required<std::string>("targetSummary");
    e.operation = r.required<std::string>("operation");
    e.verdict = r.required<AccessVerdict>("verdict");
    e.threatKind = r.required<ThreatKind>("threatKind");
    e.reason = r.required<std::string>("reason");
    e.detectionLayer = r.required<std::string>("detectionLayer");
    e.isProcessCurrentlyHeld = r.required<bool>("isProcessCurrentlyHeld");
    // These two are read as optional because an event may rightly lack them: one that is still
    // unsettled has no note, and one built by make() has no second path.
    e.resolutionNote = r.optional<std::string>("resolutionNote");
    e.openedByPath = r.optional<std::string>("openedByPath");
    if (!r.ok()) return std::nullopt;
    return e;
}

}  // namespace qb
