/*
 * Checks the functions that turn texts kept in storage into the words shown to the user, leaving
 * the stored text as it was. Some translate by the stored text, others by an id with the stored
 * text as fallback. Matching differs between them: whole text, fixed prefix, replaced fragments or
 * lower-cased comparison. In each table, rows that come back unchanged matter as much as the
 * translated ones, because an unknown text has to reach the user as stored.
 */
#include <gtest/gtest.h>

#include "models/StoredTextTranslation.h"

namespace qb {
namespace {

using namespace L10n;
constexpr auto en = ResolvedLanguage::english;
constexpr auto pl = ResolvedLanguage::polish;

// One row of the Polish tables that are keyed by text. Where both members are equal, the row
// states that the text is not recognised and passes through.
struct Case {
    std::string input;
    std::string polish;
};

// English passes every text through, even one with a Polish form.
TEST(StoredTextTranslationTest, EnglishReturnsTheStoredText) {
    // This id has a Polish name, yet English returns the second argument: in English the id does
    // not replace a name such as "stored".
    EXPECT_EQ(localizedVaultName("shell.ssh", "stored", en), "stored");
    EXPECT_EQ(localizedResolutionNote("Denied & terminated (SIGKILL)", en), "Denied & terminated (SIGKILL)");
    EXPECT_EQ(localizedOperationVerb("READS", en), "READS");
    EXPECT_EQ(localizedVaultVendor("Interactive Shells", en), "Interactive Shells");
    EXPECT_EQ(localizedPersistenceLocationType("Shell Profile", en), "Shell Profile");
    EXPECT_EQ(localizedCredentialAuditLabel("ssh.dir", "stored label", en), "stored label");
    EXPECT_EQ(localizedCredentialRecommendation("Not present on disk", en), "Not present on disk");
    EXPECT_EQ(localizedIdentityIssue("Expected an application from a Debian package.", en),
              "Expected an application from a Debian package.");
}

// Texts that earlier versions stored in macOS words keep their bytes and are shown in Linux words.
TEST(StoredTextTranslationTest, TextsStoredInMacOSWordsAreShownInLinuxWords) {
    // A pointer to the function under test lets one table cover several translators. They must
    // share this exact signature; localizedVaultName also takes an id, so it is checked on its own
    // below.
    struct Row {
        std::string (*translate)(std::string_view, ResolvedLanguage);
        const char *stored, *english, *polish;
    };
    // English is not a plain pass-through for these rows, since the stored wording has to be
    // replaced there as well. The last two notes have no Polish form, so Polish shows the new
    // English wording and not the stored one.
    const Row rows[] = {
        {localizedVaultVendor, "Apple System Vault", "GNOME & KDE", "GNOME i KDE"},
        {localizedPersistenceLocationType, "User LaunchAgent", "User Autostart", "Autostart użytkownika"},
        {localizedPersistenceLocationType, "System LaunchAgent", "System Autostart", "Autostart systemowy"},
        {localizedIdentityIssue, "Expected an Apple-signed platform application.",
         "Expected an application from a Debian package.", "Oczekiwano aplikacji z pakietu Debiana."},
        {localizedIdentityIssue, "Missing Apple Developer Team ID on third-party vault application.",
         "Missing publisher team ID on third-party vault application.",
         "Brak identyfikatora zespołu wydawcy w aplikacji sejfu."},
        {localizedResolutionNote, "Open denied at EndpointSecurity kernel gate", "Open denied at fanotify kernel gate",
         "Open denied at fanotify kernel gate"},
        {localizedResolutionNote, "Detected via APFS atime sentinel (alert-only; no process signal sent)",
         "Detected via access-time sentinel (alert-only; no process signal sent)",
         "Detected via access-time sentinel (alert-only; no process signal sent)"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.translate(row.stored, en), row.english) << row.stored;
        EXPECT_EQ(row.translate(row.stored, pl), row.polish) << row.stored;
        // The new wording must be stable: given as input, it comes back unchanged in English and
        // gives the same Polish text as the old wording. Records holding either form therefore
        // look alike on screen.
        EXPECT_EQ(row.translate(row.english, en), row.english) << row.english;
        EXPECT_EQ(row.translate(row.english, pl), row.polish) << row.english;
    }
    // The keyring vault's old stored name; the same name on another vault is the user's own.
    EXPECT_EQ(localizedVaultName("pm.keychain", "macOS Keychain", en), "GNOME Keyring & KWallet");
    EXPECT_EQ(localizedVaultName("pm.keychain", "GNOME Keyring & KWallet", en), "GNOME Keyring & KWallet");
    // Polish goes by the id here, so the result does not depend on which of the two names was
    // stored.
    EXPECT_EQ(localizedVaultName("pm.keychain", "macOS Keychain", pl), "Baza kluczy GNOME i KWallet");
    // The same stored name under a custom id stays untouched, which shows that the name alone does
    // not trigger the replacement.
    EXPECT_EQ(localizedVaultName("custom.1A2B3C4D", "macOS Keychain", en), "macOS Keychain");
}

// Layers stay stored by raw value; these are the words shown, the same in the forensic report.
TEST(StoredTextTranslationTest, DetectionLayersAreShownInLinuxWords) {
    struct Row {
        const char *raw, *english, *polish;
    };
    // The whole raw value is compared, with case: "VNode/libproc" is replaced, but "vnode/libproc"
    // comes back as it is. The three Budget values are separate entries with their own endings, so
    // a match on the shared beginning would lose "owner" or "refused". A layer without an entry,
    // such as "CLI Guard", is shown by its raw value in both languages.
    const Row rows[] = {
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
        {"CLI Guard", "CLI Guard", "CLI Guard"},
        {"vnode/libproc", "vnode/libproc", "vnode/libproc"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(localizedDetectionLayer(row.raw, en), row.english) << row.raw;
        EXPECT_EQ(localizedDetectionLayer(row.raw, pl), row.polish) << row.raw;
    }
}

TEST(StoredTextTranslationTest, VaultNamesById) {
    // The name passed in is "fallback" throughout, so a Polish result can come from the id alone,
    // and "fallback" in the second column means that the id has no entry. Ids are compared with
    // case, as "SHELL.SSH" shows.
    const std::pair<const char*, const char*> rows[] = {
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
        // Brands and custom vaults keep their stored name; the id decides, not the name.
        {"browser.safari", "fallback"},
        {"browser.firefox", "fallback"},
        {"browser.chrome", "fallback"},
        {"pm.1password", "fallback"},
        {"pm.protonpass", "fallback"},
        {"custom.1A2B3C4D", "fallback"},
        {"SHELL.SSH", "fallback"},
    };
    for (const auto& [id, polish] : rows) EXPECT_EQ(localizedVaultName(id, "fallback", pl), polish) << id;
}

TEST(StoredTextTranslationTest, ResolutionNotes) {
    // An allowed note is taken apart into the label in brackets and the ending after the dash. For
    // "Allowed (5 Minutes) — rule added", the label becomes "5 minut" and the ending "dodano
    // regułę". An unknown label, even an empty one, is kept while the words around it are
    // translated, so "5 minutes" with a small m stays English inside a Polish sentence. Without a
    // known ending nothing is translated, as in "Allowed (Always)".
    const Case rows[] = {
        {"Allowed (Always) — process resumed (SIGCONT)", "Dozwolono (Zawsze) — proces wznowiony (SIGCONT)"},
        {"Allowed (Allow Once) — process resumed (SIGCONT)", "Dozwolono (Zezwól raz) — proces wznowiony (SIGCONT)"},
        {"Allowed (1 Hour) — process resumed (SIGCONT)", "Dozwolono (1 godzina) — proces wznowiony (SIGCONT)"},
        {"Allowed (5 Minutes) — rule added", "Dozwolono (5 minut) — dodano regułę"},
        {"Allowed (from the log) — rule added", "Dozwolono (from the log) — dodano regułę"},
        {"Allowed (5 minutes) — rule added", "Dozwolono (5 minutes) — dodano regułę"},
        {"Allowed () — process resumed (SIGCONT)", "Dozwolono () — proces wznowiony (SIGCONT)"},
        {"Denied & terminated (SIGKILL)", "Odrzucono i zakończono (SIGKILL)"},
        {"Denied & permanently blocked (SIGKILL)", "Odrzucono i trwale zablokowano (SIGKILL)"},
        {"Process exited before SIGSTOP hold", "Proces zakończył się przed zatrzymaniem SIGSTOP"},
        {"Process exited before SIGSTOP landed", "Proces zakończył się przed zatrzymaniem SIGSTOP"},
        {"Process exited before SIGKILL delivery", "Process exited before SIGKILL delivery"},
        {"Open denied at fanotify kernel gate", "Open denied at fanotify kernel gate"},
        {"Allowed (Always)", "Allowed (Always)"},
        {"denied & terminated (SIGKILL)", "denied & terminated (SIGKILL)"},
        {"", ""},
    };
    // The other notes match as a whole and with case. Two different English texts about a process
    // that exited before SIGSTOP share one Polish text, so the Polish form cannot be mapped back
    // to the stored note.
    for (const Case& row : rows) EXPECT_EQ(localizedResolutionNote(row.input, pl), row.polish) << row.input;
}

TEST(StoredTextTranslationTest, OperationVerbsCompareLowerCased) {
    // Lower case is used for the comparison alone: an unknown verb is returned in its own
    // spelling, as "ReNames" shows. White space is not trimmed, so "reads " with a trailing space
    // is unknown. Several verbs share one Polish form, for instance "writes" and "modifies".
    const Case rows[] = {
        {"reads", "odczytuje"},   {"READS", "odczytuje"},    {"Opens", "otwiera"},     {"writes", "modyfikuje"},
        {"modifies", "modyfikuje"}, {"scripts", "wykonuje"}, {"executes", "wykonuje"}, {"queries", "odpytuje"},
        {"connects", "łączy z"},  {"exports", "eksportuje"}, {"scrapes", "przechwytuje"},
        {"ReNames", "ReNames"},   {"reads ", "reads "},      {"", ""},
    };
    for (const Case& row : rows) EXPECT_EQ(localizedOperationVerb(row.input, pl), row.polish) << row.input;
}

TEST(StoredTextTranslationTest, VendorsAndLocationTypes) {
    // Vendors match whole and with case, unlike the verbs above. Names of organisations and
    // projects have no entry and pass through, so a new vendor needs one only if its text is made
    // of ordinary words.
    const Case vendors[] = {
        {"GNOME & KDE", "GNOME i KDE"},
        {"Cloud Infrastructure", "Infrastruktura chmurowa"},
        {"Developer Registries", "Rejestry deweloperskie"},
        {"Interactive Shells", "Powłoki interaktywne"},
        {"Quellbarrow Decoy Sensor", "Sensor-pułapka Quellbarrow"},
        {"Custom Secret Path", "Własna ścieżka sekretu"},
        {"Mozilla Corporation", "Mozilla Corporation"},
        {"GnuPG", "GnuPG"},
        {"cloud infrastructure", "cloud infrastructure"},
    };
    for (const Case& row : vendors) EXPECT_EQ(localizedVaultVendor(row.input, pl), row.polish) << row.input;

    // Location types follow the same rule. "Git Config Hook" and "SSH Authorized Keys" have no
    // Polish form and appear in English, and "shell profile" fails on case although "Shell
    // Profile" is known.
    const Case locations[] = {
        {"User Autostart", "Autostart użytkownika"},
        {"System Autostart", "Autostart systemowy"},
        {"User systemd Unit", "Jednostka systemd użytkownika"},
        {"System systemd Unit", "Systemowa jednostka systemd"},
        {"Shell Profile", "Profil powłoki"},
        {"Git Config Hook", "Git Config Hook"},
        {"SSH Authorized Keys", "SSH Authorized Keys"},
        {"shell profile", "shell profile"},
    };
    for (const Case& row : locations)
        EXPECT_EQ(localizedPersistenceLocationType(row.input, pl), row.polish) << row.input;
}

TEST(StoredTextTranslationTest, CredentialAuditLabelsById) {
    // The id selects the label, and the stored label is returned for an id without an entry.
    // "ssh.id_ecdsa" shows that a known beginning such as "ssh." is not enough, and the empty id
    // is treated like any other unknown one.
    const std::pair<const char*, const char*> rows[] = {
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
        {"ssh.id_ecdsa", "stored label"},
        {"", "stored label"},
    };
    for (const auto& [id, polish] : rows)
        EXPECT_EQ(localizedCredentialAuditLabel(id, "stored label", pl), polish) << id;
}

TEST(StoredTextTranslationTest, CredentialRecommendations) {
    // Known fragments are replaced wherever they occur, and the text between them is kept. In
    // "Group/world readable (0644) — harden to 0600" the words before and after the mode are
    // replaced while "(0644)" stays, and with two findings joined by " · " both are translated.
    // "Not present on disk" is different: it must be the entire text, so with a finding after it,
    // that part stays English while the finding is still translated.
    const Case rows[] = {
        {"Locked to owner only (0600)", "Dostęp wyłącznie dla właściciela (0600)"},
        // Once the locked prefix matched, nothing else is replaced.
        {"Locked to owner only (0700) · Group/world readable",
         "Dostęp wyłącznie dla właściciela (0700) · Group/world readable"},
        {"Not present on disk", "Brak pliku na dysku"},
        {"Not present on disk · Group/world readable", "Not present on disk · Odczyt dla grupy/innych"},
        {"Group/world readable (0644) — harden to 0600", "Odczyt dla grupy/innych (0644) — ustaw 0600"},
        {"Suspicious hardlink count (3) — possible hardlink alias bypass",
         "Podejrzana liczba dowiązań twardych (3) — możliwe obejście dowiązaniem"},
        {"SSH config defines ProxyCommand/LocalCommand execution hook · "
         "SSH config enables ForwardAgent yes (risk of remote agent socket hijacking)",
         "Konfiguracja SSH definiuje hook ProxyCommand/LocalCommand · "
         "Konfiguracja SSH włącza ForwardAgent yes (ryzyko przejęcia agenta)"},
        {"authorized_keys contains forced command=/environment= execution option",
         "authorized_keys zawiera wymuszoną opcję command=/environment="},
        {"Git config defines suspicious credential.helper / hooksPath / fsmonitor execution hook",
         "Konfiguracja Git definiuje podejrzany hook credential.helper / hooksPath / fsmonitor"},
        {"Group/world readable (0640) — harden to 0600 · Group/world readable (0604) — harden to 0600",
         "Odczyt dla grupy/innych (0640) — ustaw 0600 · Odczyt dla grupy/innych (0604) — ustaw 0600"},
        {"group/world readable (0644)", "group/world readable (0644)"},
        {"Immutable lock on", "Immutable lock on"},
    };
    // Fragments are compared with case, and a text without any known fragment comes back whole, as
    // the last two rows show.
    for (const Case& row : rows) EXPECT_EQ(localizedCredentialRecommendation(row.input, pl), row.polish) << row.input;
}

TEST(StoredTextTranslationTest, IdentityIssues) {
    // Fixed sentences must match to the final full stop, so the last row, which lacks it, is not
    // translated. A team ID mismatch is known by its beginning: the words around the two values
    // are replaced and the values are kept, even when the found one is empty. With "Note: " in
    // front, the beginning no longer matches and the whole text stays English.
    const Case rows[] = {
        {"Application bundle has no code signature.", "Pakiet aplikacji nie posiada podpisu kryptograficznego."},
        {"Cryptographic code signature check failed (binary or framework modified).",
         "Weryfikacja podpisu kodu nie powiodła się (plik binarny lub biblioteka zmodyfikowana)."},
        {"Signed with ad-hoc local identity instead of vendor certificate.",
         "Podpisano lokalnym podpisem ad-hoc zamiast certyfikatem producenta."},
        {"Expected an application from a Debian package.", "Oczekiwano aplikacji z pakietu Debiana."},
        {"Missing publisher team ID on third-party vault application.",
         "Brak identyfikatora zespołu wydawcy w aplikacji sejfu."},
        {"Team ID mismatch: found ZZZ9999999, expected 2BUA8C4S2C/EQHXZ8M8AV",
         "Niezgodny Team ID: wykryto ZZZ9999999, oczekiwano 2BUA8C4S2C/EQHXZ8M8AV"},
        {"Team ID mismatch: found , expected A", "Niezgodny Team ID: wykryto , oczekiwano A"},
        {"Note: Team ID mismatch: found X, expected Y", "Note: Team ID mismatch: found X, expected Y"},
        {"Application bundle has no code signature", "Application bundle has no code signature"},
    };
    for (const Case& row : rows) EXPECT_EQ(localizedIdentityIssue(row.input, pl), row.polish) << row.input;
}

}  // namespace
}  // namespace qb
