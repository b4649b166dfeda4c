#include "models/VaultCatalog.h"

namespace qb::VaultCatalog {

namespace {

ProtectedVault vault(std::string id, std::string name, std::string vendor, VaultCategory category,
                     std::string iconSymbol, std::string accentHex, std::vector<std::string> monitoredPaths,
                     std::vector<std::string> appBundlePaths, OwnerMatcher ownerMatcher,
                     std::vector<std::string> keychainServiceLabels) {
    return ProtectedVault{std::move(id),           std::move(name),           std::move(vendor),
                          category,                std::move(iconSymbol),     std::move(accentHex),
                          std::move(monitoredPaths), std::move(appBundlePaths), std::move(ownerMatcher),
                          VaultProtectionMode::armedHold, std::move(keychainServiceLabels)};
}

}  // namespace

std::vector<ProtectedVault> defaultVaults() {
    std::vector<ProtectedVault> v;
    v.reserve(15);

    v.push_back(vault(
        "browser.safari", "Safari", "Apple Inc.", VaultCategory::browser, "safari.fill", "#0A84FF",
        {"~/Library/Safari", "~/Library/Cookies", "~/Library/Containers/com.apple.Safari/Data/Library/Safari",
         "~/Library/Containers/com.apple.Safari/Data/Library/Cookies"},
        {"/Applications/Safari.app", "/System/Volumes/Preboot/Cryptexes/App/System/Applications/Safari.app"},
        OwnerMatcher{{"com.apple.Safari", "com.apple.WebKit", "com.apple.Passwords", "com.apple.PasswordManager",
                      "com.apple.AuthenticationServices", "com.apple.PasswordBreachAgent", "com.apple.webpushd",
                      "com.apple.guidedbrowsingd", "com.apple.cookied", "com.apple.nsurlsessiond"},
                     {},
                     {"Safari", "SafariLaunchAgent", "SafariBookmarksSyncAgent", "SafariHistoryServiceAgent",
                      "SafariNotificationAgent", "AuthenticationServicesAgent", "PasswordBreachAgent",
                      "AutoFillPanelService", "webpushd", "webinspectord", "guidedbrowsingd", "nsurlsessiond",
                      "cookied", "Passwords", "cloudd", "syncdefaultsd", "com.apple.Safari.SafeBrowsing.Service"},
                     {},
                     true},
        {"Safari", "Safari Forms Autofill"}));

    v.push_back(vault(
        "browser.firefox", "Firefox", "Mozilla Corporation", VaultCategory::browser, "flame.fill", "#FF7139",
        {"~/Library/Application Support/Firefox/Profiles", "~/Library/Application Support/Firefox/profiles.ini"},
        {"/Applications/Firefox.app", "~/Applications/Firefox.app"},
        OwnerMatcher{{"org.mozilla.firefox", "org.mozilla.plugincontainer", "org.mozilla.crashreporter",
                      "org.mozilla.updater"},
                     {"43AQ936H96"},
                     {},
                     {},
                     true},
        {"Firefox"}));

    v.push_back(vault("browser.chrome", "Google Chrome", "Google LLC", VaultCategory::browser, "globe.americas.fill",
                      "#34A853", {"~/Library/Application Support/Google/Chrome"},
                      {"/Applications/Google Chrome.app", "~/Applications/Google Chrome.app"},
                      OwnerMatcher{{"com.google.Chrome", "com.google.GoogleUpdater", "com.google.Keystone"},
                                   {"EQHXZ8M8AV"},
                                   {},
                                   {},
                                   true},
                      {"Chrome Safe Storage", "Chrome"}));

    v.push_back(vault("pm.1password", "1Password", "AgileBits Inc.", VaultCategory::passwordManager,
                      "key.radiowaves.forward.fill", "#1A8CFF",
                      {"~/Library/Group Containers/2BUA8C4S2C.com.1password", "~/Library/Application Support/1Password",
                       "~/Library/Containers/com.1password.1password"},
                      {"/Applications/1Password.app", "~/Applications/1Password.app"},
                      OwnerMatcher{{"com.1password.", "com.agilebits.onepassword"}, {"2BUA8C4S2C"}, {}, {}, true},
                      {"1Password"}));

    v.push_back(vault("pm.protonpass", "Proton Pass", "Proton AG", VaultCategory::passwordManager, "lock.shield.fill",
                      "#6D4AFF",
                      {"~/Library/Application Support/Proton Pass", "~/Library/Containers/me.proton.pass.catalyst",
                       "~/Library/Group Containers/2SB5Z68H26.me.proton.pass"},
                      {"/Applications/Proton Pass.app", "~/Applications/Proton Pass.app"},
                      OwnerMatcher{{"me.proton.pass", "ch.protonmail.pass"}, {"2SB5Z68H26", "6UN54H93QT"}, {}, {}, true},
                      {"Proton Pass", "me.proton.pass"}));

    v.push_back(vault(
        "pm.keychain", "macOS Keychain", "Apple System Vault", VaultCategory::passwordManager, "person.badge.key.fill",
        "#FFD60A", {"~/Library/Keychains", "/Library/Keychains"},
        {"/System/Applications/Passwords.app", "/System/Library/CoreServices/Applications/Keychain Access.app"},
        OwnerMatcher{{"com.apple.keychainaccess", "com.apple.Passwords", "com.apple.PasswordManager",
                      "com.apple.security", "com.apple.secd", "com.apple.authd", "com.apple.AuthenticationServices",
                      "com.apple.LocalAuthentication", "com.apple.ProtectedCloudStorage", "com.apple.akd",
                      "com.apple.accountsd"},
                     {},
                     {"secd",
                      "securityd",
                      "authd",
                      "Keychain Access",
                      "Passwords",
                      "SecurityAgent",
                      "LocalAuthenticationRemoteService",
                      "CoreServicesUIAgent",
                      "cloudd",
                      "nsurlsessiond",
                      "trustd",
                      "akd",
                      "accountsd",
                      "KbSync",
                      "AuthenticationServicesAgent",
                      "PasswordBreachAgent",
                      "TrustedPeersHelper",
                      "ProtectedCloudKeySyncing",
                      "Keychain Circle Notification",
                      "pcsstatus",
                      "Safari",
                      "SafariBookmarksSyncAgent"},
                     {},
                     true},
        {"login.keychain-db", "Chrome Safe Storage"}));

    v.push_back(vault(
        "pm.applenotes", "Apple Notes", "Apple Inc.", VaultCategory::passwordManager, "note.text", "#FFCC00",
        {"~/Library/Group Containers/group.com.apple.notes", "~/Library/Containers/com.apple.Notes/Data/Library/Notes"},
        {"/System/Applications/Notes.app"},
        OwnerMatcher{{"com.apple.Notes", "com.apple.notes", "com.apple.accountsd", "com.apple.cloudd"},
                     {},
                     {"Notes", "NotesWidgetExtension", "com.apple.Notes.datastore", "accountsd", "cloudd", "bird",
                      "suggestd"},
                     {},
                     true},
        {}));

    v.push_back(vault("system.messages", "macOS Messages & 2FA Codes", "Apple Inc.", VaultCategory::passwordManager,
                      "message.badge.filled.fill", "#32D74B", {"~/Library/Messages"},
                      {"/System/Applications/Messages.app"},
                      OwnerMatcher{{"com.apple.MobileSMS", "com.apple.iChat", "com.apple.imagent",
                                    "com.apple.IMDPersistenceAgent", "com.apple.IMTransferAgent", "com.apple.suggestd",
                                    "com.apple.sociallayerd"},
                                   {},
                                   {"Messages", "imagent", "IMDPersistenceAgent", "IMTransferAgent",
                                    "IMAutomaticHistoryDeletionAgent", "suggestd", "sociallayerd", "cloudd",
                                    "identityservicesd"},
                                   {},
                                   true},
                      {}));

    v.push_back(vault("shell.ssh", "SSH Keys (.ssh)", "OpenSSH", VaultCategory::shellCredential, "key.horizontal.fill",
                      "#30D158", {"~/.ssh"}, {},
                      OwnerMatcher{{},
                                   {},
                                   {"ssh", "ssh-agent", "ssh-add", "ssh-keygen", "ssh-keyscan", "scp", "sftp"},
                                   {"ssh", "ssh-agent", "gpg-agent", "ssh-add", "ssh-keygen", "ssh-keyscan", "scp",
                                    "sftp", "git", "git-remote-ssh"},
                                   false},
                      {}));

    v.push_back(vault("shell.aws", "AWS & S3 Credentials (.aws / .s3cfg)", "Amazon Web Services & S3",
                      VaultCategory::shellCredential, "cloud.fill", "#FF9F0A",
                      {"~/.aws", "~/.s3cfg", "~/.terraform.d/credentials.tfrc.json"}, {},
                      OwnerMatcher{{}, {}, {}, {"aws", "terraform", "tofu", "sam"}, false}, {}));

    v.push_back(vault("shell.azure", "Azure CLI (.azure)", "Microsoft Azure", VaultCategory::shellCredential,
                      "icloud.and.arrow.up.fill", "#0078D4", {"~/.azure"}, {},
                      OwnerMatcher{{}, {}, {}, {"az"}, false}, {}));

    v.push_back(vault("shell.cloudkube", "Kubernetes & GCloud (.kube / gcloud)", "Cloud Infrastructure",
                      VaultCategory::shellCredential, "server.rack", "#5E5CE6", {"~/.kube", "~/.config/gcloud"}, {},
                      OwnerMatcher{{}, {}, {}, {"kubectl", "helm", "k9s", "gcloud", "gsutil", "bq"}, false}, {}));

    v.push_back(vault("shell.gnupg", "GnuPG Keys (.gnupg)", "GnuPG", VaultCategory::shellCredential, "signature",
                      "#64D2FF", {"~/.gnupg"}, {},
                      OwnerMatcher{{}, {}, {}, {"gpg", "gpg2", "gpg-agent", "gpgconf", "keyboxd", "pinentry-mac"}, false},
                      {}));

    v.push_back(vault("shell.tokens", "Registry & Git Tokens (.npmrc / .netrc / gh)", "Developer Registries",
                      VaultCategory::shellCredential, "shippingbox.fill", "#FF375F",
                      {"~/.npmrc", "~/.pypirc", "~/.netrc", "~/.git-credentials", "~/.docker/config.json",
                       "~/.config/gh/hosts.yml", "~/.cargo/credentials.toml", "~/.gem/credentials",
                       "~/.composer/auth.json", "~/.pgpass", "~/.my.cnf"},
                      {},
                      OwnerMatcher{{},
                                   {},
                                   {},
                                   {"npm", "pnpm", "yarn", "twine", "git", "git-credential-osxkeychain", "docker", "gh",
                                    "cargo", "gem", "bundle", "composer", "psql", "pg_dump", "pg_restore", "mysql",
                                    "mysqldump"},
                                   false},
                      {}));

    v.push_back(vault("shell.history", "Shell Command Histories (.zsh_history / .bash_history)", "Interactive Shells",
                      VaultCategory::shellCredential, "clock.arrow.circlepath", "#AC8E68",
                      {"~/.zsh_history", "~/.zsh_sessions", "~/.bash_history", "~/.bash_sessions", "~/.psql_history",
                       "~/.mysql_history", "~/.node_repl_history"},
                      {}, OwnerMatcher{{}, {}, {"zsh", "bash", "sh"}, {"zsh", "bash", "psql", "mysql"}, false}, {}));

    return v;
}

}  // namespace qb::VaultCatalog
