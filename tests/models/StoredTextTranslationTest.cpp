#include <gtest/gtest.h>

#include "models/StoredTextTranslation.h"

namespace qb {
namespace {

using namespace L10n;
constexpr auto en = ResolvedLanguage::english;
constexpr auto pl = ResolvedLanguage::polish;

struct Case {
    std::string input;
    std::string polish;
};

// English passes every text through, even one with a Polish form.
TEST(StoredTextTranslationTest, EnglishReturnsTheStoredText) {
    EXPECT_EQ(localizedVaultName("shell.ssh", "stored", en), "stored");
    EXPECT_EQ(localizedResolutionNote("Denied & terminated (SIGKILL)", en), "Denied & terminated (SIGKILL)");
    EXPECT_EQ(localizedOperationVerb("READS", en), "READS");
    EXPECT_EQ(localizedVaultVendor("Apple System Vault", en), "Apple System Vault");
    EXPECT_EQ(localizedPersistenceLocationType("Shell Profile", en), "Shell Profile");
    EXPECT_EQ(localizedCredentialAuditLabel("ssh.dir", "stored label", en), "stored label");
    EXPECT_EQ(localizedCredentialRecommendation("Not present on disk", en), "Not present on disk");
    EXPECT_EQ(localizedIdentityIssue("Expected an Apple-signed platform application.", en),
              "Expected an Apple-signed platform application.");
}

TEST(StoredTextTranslationTest, VaultNamesById) {
    const std::pair<const char*, const char*> rows[] = {
        {"pm.keychain", "Pęk kluczy macOS"},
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
        {"Open denied at EndpointSecurity kernel gate", "Open denied at EndpointSecurity kernel gate"},
        {"Allowed (Always)", "Allowed (Always)"},
        {"denied & terminated (SIGKILL)", "denied & terminated (SIGKILL)"},
        {"", ""},
    };
    for (const Case& row : rows) EXPECT_EQ(localizedResolutionNote(row.input, pl), row.polish) << row.input;
}

TEST(StoredTextTranslationTest, OperationVerbsCompareLowerCased) {
    const Case rows[] = {
        {"reads", "odczytuje"},   {"READS", "odczytuje"},    {"Opens", "otwiera"},     {"writes", "modyfikuje"},
        {"modifies", "modyfikuje"}, {"scripts", "wykonuje"}, {"executes", "wykonuje"}, {"queries", "odpytuje"},
        {"connects", "łączy z"},  {"exports", "eksportuje"}, {"scrapes", "przechwytuje"},
        {"ReNames", "ReNames"},   {"reads ", "reads "},      {"", ""},
    };
    for (const Case& row : rows) EXPECT_EQ(localizedOperationVerb(row.input, pl), row.polish) << row.input;
}

TEST(StoredTextTranslationTest, VendorsAndLocationTypes) {
    const Case vendors[] = {
        {"Apple System Vault", "Sejf systemowy Apple"},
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

    const Case locations[] = {
        {"User LaunchAgent", "LaunchAgent użytkownika"},
        {"System LaunchAgent", "LaunchAgent systemowy"},
        {"Shell Profile", "Profil powłoki"},
        {"Git Config Hook", "Git Config Hook"},
        {"SSH Authorized Keys", "SSH Authorized Keys"},
        {"shell profile", "shell profile"},
    };
    for (const Case& row : locations)
        EXPECT_EQ(localizedPersistenceLocationType(row.input, pl), row.polish) << row.input;
}

TEST(StoredTextTranslationTest, CredentialAuditLabelsById) {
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
    for (const Case& row : rows) EXPECT_EQ(localizedCredentialRecommendation(row.input, pl), row.polish) << row.input;
}

TEST(StoredTextTranslationTest, IdentityIssues) {
    const Case rows[] = {
        {"Application bundle has no code signature.", "Pakiet aplikacji nie posiada podpisu kryptograficznego."},
        {"Cryptographic code signature check failed (binary or framework modified).",
         "Weryfikacja podpisu kodu nie powiodła się (plik binarny lub biblioteka zmodyfikowana)."},
        {"Signed with ad-hoc local identity instead of vendor certificate.",
         "Podpisano lokalnym podpisem ad-hoc zamiast certyfikatem producenta."},
        {"Expected an Apple-signed platform application.", "Oczekiwano aplikacji systemowej podpisanej przez Apple."},
        {"Missing Apple Developer Team ID on third-party vault application.",
         "Brak identyfikatora Apple Developer Team ID w aplikacji sejfu."},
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
