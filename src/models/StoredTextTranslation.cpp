/*
 * Turns English texts held in stored data into the words shown to the user, in Polish or in
 * current English. Where the stored wording has changed over time, the text first passes through
 * currentWords or a similar check, and the Polish tables are keyed by the new words. Fixed texts
 * are found by exact match in constant tables; texts that carry a value, such as a duration or a
 * file name, are taken apart by prefix, tail or phrase. There is no mutable state, and a text that
 * no table or pattern knows comes back as it is.
 */
#include "models/StoredTextTranslation.h"

#include <utility>

#include "models/TrustRule.h"
#include "models/VaultCatalog.h"
#include "models/Unicode.h"

namespace qb::L10n {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Linear search by exact bytes; the first entry with the key wins, and null means there is none.
// The tables are constants at namespace scope, so the returned pointer stays valid after the call.
template <size_t N>
const std::string_view* lookup(const Pair (&table)[N], std::string_view key) {
    // The entry must be bound by reference: with a copy, &polish would point into a loop variable
    // that is gone after the return.
    for (const auto& [english, polish] : table)
        if (english == key) return &polish;
    return nullptr;
}

// Every occurrence of `from`, left to right, without rescanning replaced text.
std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
    // find matches an empty pattern at every position, so the loop below would not end.
    if (from.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Replacing "a" by "aa" in "ba" finds position 1, makes "baa" and moves pos to 3, the end.
        // Without this step the new "a" would be found again and again.
        pos += to.size();
    }
    return text;
}

bool isPolish(ResolvedLanguage lang) { return lang == ResolvedLanguage::polish; }

// Keyed by vault id, not by name, so a change of the stored English name does not affect the
// Polish one.
constexpr Pair kVaultNames[] = {
    {"pm.keychain", "Baza kluczy GNOME i KWallet"},
    {"pm.applenotes", "Notatki Apple"},
    {"system.messages", "Wiadomości macOS i kody 2FA"},
    {"shell.ssh", "Klucze SSH (.ssh)"},
    {"shell.aws", "Poświadczenia AWS i S3 (.aws / .s3cfg)"},
    {"shell.azure", "Azure CLI (.azure)"},
    {"shell.cloudkube", "Kubernetes i GCloud (.kube / gcloud)"},
    {"shell.gnupg", "Klucze GnuPG (.gnupg)"},
    {"shell.tokens", "Tokeny rejestrów i Git (.npmrc / .netrc / gh)"},
    {"shell.history", "Historia poleceń powłoki (.zsh_history / .bash_history)"},
    {"canary.honeypot", "Pułapka Canary (Honeypot)"},
};

// Whole notes, matched byte for byte after currentWords. Notes that begin with "Allowed (" carry a
// duration and are handled by translatedAllowedNote instead.
constexpr Pair kResolutionNotes[] = {
    {"Denied & terminated (SIGKILL)", "Odrzucono i zakończono (SIGKILL)"},
    {"Denied & permanently blocked (SIGKILL)", "Odrzucono i trwale zablokowano (SIGKILL)"},
    {"Process exited before SIGSTOP hold", "Proces zakończył się przed zatrzymaniem SIGSTOP"},
    {"Process exited before SIGSTOP landed", "Proces zakończył się przed zatrzymaniem SIGSTOP"},
    {"Terminated (SIGKILL): another process kept resuming it while held",
     "Zakończono (SIGKILL): inny proces wciąż wznawiał go podczas wstrzymania"},
    {"Process ended while held", "Proces zakończył się podczas wstrzymania"},
    {"Not held: no keeper process runs to resume it should Quellbarrow end",
     "Nie wstrzymano: nie działa proces opiekuna, który wznowiłby go po zakończeniu Quellbarrow"},
};

// Keys must be lower case, because localizedOperationVerb lowers the word before it looks here; a
// key with a capital would not be found.
constexpr Pair kOperationVerbs[] = {
    {"reads", "odczytuje"},     {"opens", "otwiera"},       {"writes", "modyfikuje"},  {"modifies", "modyfikuje"},
    {"scripts", "wykonuje"},    {"executes", "wykonuje"},   {"queries", "odpytuje"},   {"connects", "łączy z"},
    {"exports", "eksportuje"},  {"scrapes", "przechwytuje"},
};

// Keyed by today's words: a stored "Apple System Vault" first becomes "GNOME & KDE" and is then
// found here as "GNOME i KDE".
constexpr Pair kVendors[] = {
    {"GNOME & KDE", "GNOME i KDE"},
    {"Cloud Infrastructure", "Infrastruktura chmurowa"},
    {"Developer Registries", "Rejestry deweloperskie"},
    {"Interactive Shells", "Powłoki interaktywne"},
    {"Quellbarrow Decoy Sensor", "Sensor-pułapka Quellbarrow"},
    {"Custom Secret Path", "Własna ścieżka sekretu"},
};

// Keyed by today's words, so a stored "User LaunchAgent" gets here as "User Autostart".
constexpr Pair kLocationTypes[] = {
    {"User Autostart", "Autostart użytkownika"},
    {"System Autostart", "Autostart systemowy"},
    {"User systemd Unit", "Jednostka systemd użytkownika"},
    {"System systemd Unit", "Systemowa jednostka systemd"},
    {"Shell Profile", "Profil powłoki"},
    {"User systemd Unit", "Jednostka systemd użytkownika"},
    {"System systemd Unit", "Systemowa jednostka systemd"},
};

// Keyed by audit id. The English label is not kept here; it comes from the caller as the fallback.
constexpr Pair kAuditLabels[] = {
    {"ssh.dir", "Katalog SSH (~/.ssh)"},
    {"ssh.id_ed25519", "Klucz prywatny SSH Ed25519"},
    {"ssh.id_rsa", "Klucz prywatny SSH RSA"},
    {"ssh.authorized_keys", "Zaufane klucze SSH (~/.ssh/authorized_keys)"},
    {"ssh.config", "Konfiguracja klienta SSH"},
    {"aws.dir", "Katalog AWS (~/.aws)"},
    {"aws.credentials", "Plik poświadczeń AWS"},
    {"s3cfg", "Poświadczenia S3cmd (~/.s3cfg)"},
    {"azure.dir", "Katalog Azure CLI (~/.azure)"},
    {"gnupg.dir", "Pęk kluczy GnuPG (~/.gnupg)"},
    {"kube.config", "Konfiguracja Kubernetes (~/.kube/config)"},
    {"npmrc", "Tokeny rejestru npm (~/.npmrc)"},
    {"netrc", "Poświadczenia Netrc (~/.netrc)"},
    {"gitcred", "Tekstowe poświadczenia Git (~/.git-credentials)"},
    {"gitconfig", "Globalna konfiguracja Git (~/.gitconfig)"},
    {"pgpass", "Hasła PostgreSQL (~/.pgpass)"},
    {"mycnf", "Konfiguracja klienta MySQL (~/.my.cnf)"},
    {"kernel.yama.ptrace_scope", "Zakres ptrace Yama (kernel.yama.ptrace_scope)"},
};

// Applied in this order; values between the fixed parts pass through.
constexpr Pair kRecommendationParts[] = {
    {"Group/world readable", "Odczyt dla grupy/innych"},
    {"— harden to", "— ustaw"},
    {"Suspicious hardlink count", "Podejrzana liczba dowiązań twardych"},
    {"— possible hardlink alias bypass", "— możliwe obejście dowiązaniem"},
    {"SSH config defines ProxyCommand/LocalCommand execution hook",
     "Konfiguracja SSH definiuje hook ProxyCommand/LocalCommand"},
    {"SSH config enables ForwardAgent yes (risk of remote agent socket hijacking)",
     "Konfiguracja SSH włącza ForwardAgent yes (ryzyko przejęcia agenta)"},
    {"authorized_keys contains forced command=/environment= execution option",
     "authorized_keys zawiera wymuszoną opcję command=/environment="},
    {"Git config defines suspicious credential.helper / hooksPath / fsmonitor execution hook",
     "Konfiguracja Git definiuje podejrzany hook credential.helper / hooksPath / fsmonitor"},
    {"Any process of yours may read another's memory", "Każdy Twój proces może czytać pamięć innych"},
    {"any process of yours may read another's memory", "każdy Twój proces może czytać pamięć innych"},
    {"Memory reads of other processes restricted", "Odczyt pamięci innych procesów ograniczony"},
    {"(ptrace scope", "(zakres ptrace"},
    {"Kernel without Yama", "Jądro bez Yama"},
    {"— use a kernel with Yama", "— użyj jądra z Yama"},
};

// Only issues with fixed wording stand here, again in today's words. Issues that name a file or a
// team ID are matched by prefix in localizedIdentityIssue.
constexpr Pair kIdentityIssues[] = {
    {"Application bundle has no code signature.", "Pakiet aplikacji nie posiada podpisu kryptograficznego."},
    {"Cryptographic code signature check failed (binary or framework modified).",
     "Weryfikacja podpisu kodu nie powiodła się (plik binarny lub biblioteka zmodyfikowana)."},
    {"Signed with ad-hoc local identity instead of vendor certificate.",
     "Podpisano lokalnym podpisem ad-hoc zamiast certyfikatem producenta."},
    {"Expected an application from a Debian package.", "Oczekiwano aplikacji z pakietu Debiana."},
    {"Missing publisher team ID on third-party vault application.",
     "Brak identyfikatora zespołu wydawcy w aplikacji sejfu."},
};

// Texts that earlier versions stored in macOS words, and the words shown for them now. A stored
// text keeps its bytes; only what is shown changes.
constexpr Pair kRenamedTexts[] = {
    {"Apple System Vault", "GNOME & KDE"},
    {"User LaunchAgent", "User Autostart"},
    {"System LaunchAgent", "System Autostart"},
    {"Expected an Apple-signed platform application.", "Expected an application from a Debian package."},
    {"Missing Apple Developer Team ID on third-party vault application.",
     "Missing publisher team ID on third-party vault application."},
    {"Open denied at EndpointSecurity kernel gate", "Open denied at fanotify kernel gate"},
    {"Detected via APFS atime sentinel (alert-only; no process signal sent)",
     "Detected via access-time sentinel (alert-only; no process signal sent)"},
};

// The keyring vault's stored name before it was named for the Linux stores.
constexpr std::string_view kKeyringVaultID = "pm.keychain";
// Compared together with the id, so a keyring vault stored under some other name keeps that name.
constexpr std::string_view kOldKeyringVaultName = "macOS Keychain";

// One step only: the result is not looked up again, so each entry must lead straight to the
// present wording. The returned view points into the table or into the caller's own text, and in
// the second case lives no longer than that text.
std::string_view currentWords(std::string_view stored) {
    const auto* renamed = lookup(kRenamedTexts, stored);
    return renamed ? *renamed : stored;
}

// Holds an English column too, since the raw value is not what an English reader sees either.
struct LayerNames {
    std::string_view raw, english, polish;
};

// Detection layers are stored by raw value; these are the words shown for them.
constexpr LayerNames kDetectionLayers[] = {
    {"EndpointSecurity", "fanotify kernel gate", "bramka jądra fanotify"},
    {"EndpointSecurity Budget", "fanotify kernel gate (time limit)", "bramka jądra fanotify (limit czasu)"},
    {"EndpointSecurity Budget (owner)", "fanotify kernel gate (time limit, owner)",
     "bramka jądra fanotify (limit czasu, właściciel)"},
    {"EndpointSecurity Budget (refused)", "fanotify kernel gate (time limit, refused)",
     "bramka jądra fanotify (limit czasu, odmowa)"},
    {"VNode/libproc", "/proc/PID/fd", "/proc/PID/fd"},
    {"UNIX Socket/libproc", "Unix socket (/proc/PID/fd)", "Gniazdo Unix (/proc/PID/fd)"},
    {"EVFILT_PROC/Exec", "/proc Exec Watcher", "Obserwator uruchomień /proc"},
    {"APFS Atime Sentinel", "Access-Time Sentinel", "Strażnik czasu dostępu"},
};

// "Allowed (<duration>) — <tail>": the inner text becomes the duration's Polish title when it is one.
std::string translatedAllowedNote(std::string_view note, std::string_view englishTail, std::string_view polishTail) {
    // Strips both fixed ends to leave the duration: "Allowed (5 Minutes) — rule added" becomes "5
    // Minutes", and the result is "Dozwolono (5 minut) — dodano regułę". The caller has already
    // checked that the note has this prefix and this tail.
    std::string inner = replacingAll(replacingAll(std::string(note), "Allowed (", ""), englishTail, "");
    // An inner text that is no duration's raw value leaves the loop unchanged and is shown as
    // stored.
    for (RuleDuration duration : allCases<RuleDuration>()) {
        if (inner == rawValue(duration)) {
            inner = localizedTitle(duration, ResolvedLanguage::polish);
            break;
        }
    }
    // No closing parenthesis is added here, because both tails begin with it.
    return "Dozwolono (" + inner + std::string(polishTail);
}

}  // namespace

// The Polish name depends on the id alone; the fallback name counts only when there is no entry
// for the id or the language is English.
std::string localizedVaultName(std::string_view id, std::string_view fallbackName, ResolvedLanguage lang) {
    if (isPolish(lang))
        if (const auto* polish = lookup(kVaultNames, id)) return std::string(*polish);
    // In Polish the table has already answered for this id, so this serves English. Both tests
    // must hold, and the stored name itself is left as it was.
    if (id == kKeyringVaultID && fallbackName == kOldKeyringVaultName) return std::string(VaultCatalog::keyringVaultName);
    return std::string(fallbackName);
}

// Old wording is replaced before the language is looked at, so English readers also get today's
// words and the tables below need no old keys.
std::string localizedResolutionNote(std::string_view storedNote, ResolvedLanguage lang) {
    const std::string_view note = currentWords(storedNote);
    if (!isPolish(lang)) return std::string(note);
    static constexpr std::string_view kResumed = ") — process resumed (SIGCONT)";
    static constexpr std::string_view kRuleAdded = ") — rule added";
    // Both the prefix and one of the two known tails are needed. A note such as "Allowed (1 Hour)"
    // without a tail goes on to the table, has no entry there and is returned in English.
    if (note.starts_with("Allowed (")) {
        if (note.ends_with(kResumed)) return translatedAllowedNote(note, kResumed, ") — proces wznowiony (SIGCONT)");
        if (note.ends_with(kRuleAdded)) return translatedAllowedNote(note, kRuleAdded, ") — dodano regułę");
    }
    if (const auto* polish = lookup(kResolutionNotes, note)) return std::string(*polish);
    return std::string(note);
}

// Lowering affects the lookup only: "READS" is found as "reads" and gives "odczytuje", while
// English returns the word exactly as stored.
std::string localizedOperationVerb(std::string_view operation, ResolvedLanguage lang) {
    if (isPolish(lang))
        if (const auto* polish = lookup(kOperationVerbs, unicode::lowercased(operation))) return std::string(*polish);
    return std::string(operation);
}

// Renames first, then translates; a vendor without an entry is shown under its current English
// words.
std::string localizedVaultVendor(std::string_view storedVendor, ResolvedLanguage lang) {
    const std::string_view vendor = currentWords(storedVendor);
    if (isPolish(lang))
        if (const auto* polish = lookup(kVendors, vendor)) return std::string(*polish);
    return std::string(vendor);
}

// Same two steps as localizedVaultVendor, with the table of start-up locations.
std::string localizedPersistenceLocationType(std::string_view storedType, ResolvedLanguage lang) {
    const std::string_view locationType = currentWords(storedType);
    if (isPolish(lang))
        if (const auto* polish = lookup(kLocationTypes, locationType)) return std::string(*polish);
    return std::string(locationType);
}

// The id chooses the Polish label; the fallback is not compared with anything, so a changed
// English label needs no change here.
std::string localizedCredentialAuditLabel(std::string_view id, std::string_view fallback, ResolvedLanguage lang) {
    if (isPolish(lang))
        if (const auto* polish = lookup(kAuditLabels, id)) return std::string(*polish);
    return std::string(fallback);
}

// Recommendations mix fixed phrases with values, so they are translated by phrase and not as whole
// texts. Unlike the notes and issues, they do not go through currentWords, and English returns
// them as given.
std::string localizedCredentialRecommendation(std::string_view recommendation, ResolvedLanguage lang) {
    if (!isPolish(lang)) return std::string(recommendation);
    static constexpr std::string_view kLocked = "Locked to owner only (";
    // Only the opening words change; what follows the parenthesis is kept, so "Locked to owner
    // only (0600)" gives "Dostęp wyłącznie dla właściciela (0600)".
    if (recommendation.starts_with(kLocked))
        return replacingAll(std::string(recommendation), kLocked, "Dostęp wyłącznie dla właściciela (");
    if (recommendation == "Not present on disk") return "Brak pliku na dysku";
    std::string text(recommendation);
    // Each phrase is replaced wherever it occurs, case-sensitively, and the rest stays:
    // "Group/world readable (0644) — harden to 0600" becomes "Odczyt dla grupy/innych (0644) —
    // ustaw 0600". A phrase missing from the table stays English inside the Polish text.
    for (const auto& [english, polish] : kRecommendationParts) text = replacingAll(std::move(text), english, polish);
    return text;
}

// Tries the fixed texts first, then the two patterns that carry values; an issue that fits neither
// is shown in English.
std::string localizedIdentityIssue(std::string_view storedIssue, ResolvedLanguage lang) {
    const std::string_view issue = currentWords(storedIssue);
    if (!isPolish(lang)) return std::string(issue);
    if (const auto* polish = lookup(kIdentityIssues, issue)) return std::string(*polish);
    static constexpr std::string_view kChangedFile = "Packaged file changed since installation: ";
    // The prefix is cut off by length instead of being replaced throughout, so the rest is copied
    // untouched even if it contains the same words.
    if (issue.starts_with(kChangedFile))
        return "Plik pakietu zmieniony od instalacji: " + std::string(issue.substr(kChangedFile.size()));
    static constexpr std::string_view kMismatch = "Team ID mismatch: found ";
    // Two replacements keep both IDs in place: "Team ID mismatch: found A1, expected B2" becomes
    // "Niezgodny Team ID: wykryto A1, oczekiwano B2".
    if (issue.starts_with(kMismatch))
        return replacingAll(replacingAll(std::string(issue), kMismatch, "Niezgodny Team ID: wykryto "), ", expected ",
                            ", oczekiwano ");
    return std::string(issue);
}

// Unlike the other functions here, it consults its table in English as well, since stored raw
// values differ from the words shown.
std::string localizedDetectionLayer(std::string_view layer, ResolvedLanguage lang) {
    // The whole raw value must agree, so "EndpointSecurity Budget" is not taken for the shorter
    // "EndpointSecurity", whatever the order of the rows.
    for (const auto& names : kDetectionLayers)
        if (names.raw == layer) return std::string(isPolish(lang) ? names.polish : names.english);
    return std::string(layer);
}

}  // namespace qb::L10n
