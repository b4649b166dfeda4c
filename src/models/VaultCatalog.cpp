/*
 * Builds the built-in list of protected vaults as plain data, one push_back per vault: browsers
 * first, then password-manager entries, then shell credentials. An entry pairs the places where
 * secrets lie with a matcher naming the programs that own them. Nothing here reads a file, expands
 * a "~" or checks that a path exists, so the list is the same on macOS and Linux, and resolving
 * the paths is left to whoever uses it. Designated initializers must keep the order in which
 * ProtectedVault and its matcher declare their members, so a field added to an entry has to go in
 * at its declared place.
 */
#include "models/VaultCatalog.h"

// Lists a vault does not name are left out of its initializer and stay empty; GCC 12 warns
// about every omitted member of a designated initializer.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qb::VaultCatalog {

// Each list holds the entries of the original catalogue first, in their order, then the Linux
// entries. On Debian a packaged program's code identity is its package name, so the Linux
// owners are package names among the bundle-identifier prefixes. A prefix also covers other
// packages whose name begins with it (the game "chromium-bsu" counts as a Chrome owner);
// installing a package needs root, so this opens nothing to an unprivileged stealer. The Linux
// application paths name the main executable, the file whose identity the package database
// records. Safari, Apple Notes and Messages have no Linux counterpart.
std::vector<ProtectedVault> defaultVaults() {
    // Saved modes are laid over these entries by id, so an id must be unique and stay as it is: a
    // mode saved under an id that was since renamed would find no vault. An edit to another field
    // needs no migration, because those fields are not taken from saved data.
    std::vector<ProtectedVault> v;
    // Room for three browsers, five password-manager entries and seven shell entries (3 + 5 + 7 =
    // 15). The number only spares reallocations; a sixteenth push_back would still work, but the
    // header's count of vaults would then need the same change.
    v.reserve(15);

    // Profile data and cookies are each listed twice, once in the plain Library folder and once
    // inside Safari's sandbox container, since either place can hold them. The prefixes end
    // without a dot, so "com.apple.Safari" covers "com.apple.Safari.History" and
    // "com.apple.SafariServices" alike. Apple's own programs are told by process name here, and
    // the team list stays empty.
    v.push_back({
        .id = "browser.safari",
        .name = "Safari",
        .vendor = "Apple Inc.",
        .category = VaultCategory::browser,
        .iconSymbol = "safari.fill",
        .accentHex = "#0A84FF",
        .monitoredPaths = {"~/Library/Safari", "~/Library/Cookies",
                           "~/Library/Containers/com.apple.Safari/Data/Library/Safari",
                           "~/Library/Containers/com.apple.Safari/Data/Library/Cookies"},
        .appBundlePaths = {"/Applications/Safari.app",
                           "/System/Volumes/Preboot/Cryptexes/App/System/Applications/Safari.app"},
        .ownerMatcher =
            {
                .allowedBundleIDPrefixes = {"com.apple.Safari", "com.apple.WebKit", "com.apple.Passwords",
                                            "com.apple.PasswordManager", "com.apple.AuthenticationServices",
                                            "com.apple.PasswordBreachAgent", "com.apple.webpushd",
                                            "com.apple.guidedbrowsingd", "com.apple.cookied",
                                            "com.apple.nsurlsessiond"},
                .allowedAppleProcessNames = {"Safari", "SafariLaunchAgent", "SafariBookmarksSyncAgent",
                                             "SafariHistoryServiceAgent", "SafariNotificationAgent",
                                             "AuthenticationServicesAgent", "PasswordBreachAgent",
                                             "AutoFillPanelService", "webpushd", "webinspectord", "guidedbrowsingd",
                                             "nsurlsessiond", "cookied", "Passwords", "cloudd", "syncdefaultsd",
                                             "com.apple.Safari.SafeBrowsing.Service"},
                .requireValidCodeSignatureForApps = true,
            },
        .keychainServiceLabels = {"Safari", "Safari Forms Autofill"},
    });

    // Each way of installing Firefox on Linux has its own profile root, so the snap and Flatpak
    // folders stand beside the native ones. The macOS entries name the Profiles folder and the
    // single file profiles.ini, so code that walks these paths must cope with files as well as
    // folders.
    v.push_back({
        .id = "browser.firefox",
        .name = "Firefox",
        .vendor = "Mozilla Corporation",
        .category = VaultCategory::browser,
        .iconSymbol = "flame.fill",
        .accentHex = "#FF7139",
        // Firefox ESR puts new profiles in ~/.config/mozilla/firefox unless ~/.mozilla/firefox exists.
        .monitoredPaths = {"~/Library/Application Support/Firefox/Profiles",
                           "~/Library/Application Support/Firefox/profiles.ini", "~/.mozilla/firefox",
                           "~/.config/mozilla/firefox", "~/snap/firefox/common/.mozilla/firefox",
                           "~/.var/app/org.mozilla.firefox/.mozilla/firefox"},
        .appBundlePaths = {"/Applications/Firefox.app", "~/Applications/Firefox.app", "/usr/lib/firefox-esr/firefox-esr",
                           "/usr/lib/firefox/firefox", "/opt/firefox/firefox"},
        .ownerMatcher =
            {
                // "firefox" also covers "firefox-esr".
                .allowedBundleIDPrefixes = {"org.mozilla.firefox", "org.mozilla.plugincontainer",
                                            "org.mozilla.crashreporter", "org.mozilla.updater", "firefox"},
                .allowedTeamIDs = {"43AQ936H96"},
                .requireValidCodeSignatureForApps = true,
            },
        .keychainServiceLabels = {"Firefox"},
    });

    // The release, beta and unstable channels keep separate profile folders, and each is listed by
    // its full name. The owners need no such list: the prefix "google-chrome" already covers
    // "google-chrome-stable", "google-chrome-beta" and "google-chrome-unstable". The label "Chrome
    // Safe Storage" appears again in the "pm.keychain" vault, so a label alone does not identify
    // one vault.
    v.push_back({
        .id = "browser.chrome",
        .name = "Google Chrome",
        .vendor = "Google LLC",
        .category = VaultCategory::browser,
        .iconSymbol = "globe.americas.fill",
        .accentHex = "#34A853",
        .monitoredPaths = {"~/Library/Application Support/Google/Chrome", "~/.config/google-chrome",
                           "~/.config/google-chrome-beta", "~/.config/google-chrome-unstable", "~/.config/chromium",
                           "~/snap/chromium/common/chromium", "~/.var/app/com.google.Chrome/config/google-chrome",
                           "~/.var/app/org.chromium.Chromium/config/chromium"},
        .appBundlePaths = {"/Applications/Google Chrome.app", "~/Applications/Google Chrome.app",
                           "/opt/google/chrome/chrome", "/usr/lib/chromium/chromium"},
        .ownerMatcher =
            {
                // "chromium" also covers "chromium-common", whose crash handler runs beside the browser.
                .allowedBundleIDPrefixes = {"com.google.Chrome", "com.google.GoogleUpdater", "com.google.Keystone",
                                            "google-chrome", "chromium"},
                .allowedTeamIDs = {"EQHXZ8M8AV"},
                .requireValidCodeSignatureForApps = true,
            },
        .keychainServiceLabels = {"Chrome Safe Storage", "Chrome", "Chromium Safe Storage"},
    });

    // The dot that ends "com.1password." keeps the prefix to that namespace: it covers
    // "com.1password.1password" but not "com.1passwordx". The bare "1password" is for Linux
    // package names and covers "1password-cli" too. The group container's name begins with the
    // team ID, so the first monitored path and allowedTeamIDs have to change together.
    v.push_back({
        .id = "pm.1password",
        .name = "1Password",
        .vendor = "AgileBits Inc.",
        .category = VaultCategory::passwordManager,
        .iconSymbol = "key.radiowaves.forward.fill",
        .accentHex = "#1A8CFF",
        .monitoredPaths = {"~/Library/Group Containers/2BUA8C4S2C.com.1password",
                           "~/Library/Application Support/1Password", "~/Library/Containers/com.1password.1password",
                           "~/.config/1Password"},
        .appBundlePaths = {"/Applications/1Password.app", "~/Applications/1Password.app", "/opt/1Password/1password"},
        .ownerMatcher =
            {
                .allowedBundleIDPrefixes = {"com.1password.", "com.agilebits.onepassword", "1password"},
                .allowedTeamIDs = {"2BUA8C4S2C"},
                .requireValidCodeSignatureForApps = true,
            },
        .keychainServiceLabels = {"1Password"},
    });

    // Two team IDs are accepted, and only the first, 2SB5Z68H26, also appears in the group
    // container path. The folder names contain a space and are stored as plain strings without
    // shell quoting, so they have to reach file calls as they are and not through a command line.
    v.push_back({
        .id = "pm.protonpass",
        .name = "Proton Pass",
        .vendor = "Proton AG",
        .category = VaultCategory::passwordManager,
        .iconSymbol = "lock.shield.fill",
        .accentHex = "#6D4AFF",
        .monitoredPaths = {"~/Library/Application Support/Proton Pass", "~/Library/Containers/me.proton.pass.catalyst",
                           "~/Library/Group Containers/2SB5Z68H26.me.proton.pass", "~/.config/Proton Pass"},
        .appBundlePaths = {"/Applications/Proton Pass.app", "~/Applications/Proton Pass.app"},
        .ownerMatcher =
            {
                .allowedBundleIDPrefixes = {"me.proton.pass", "ch.protonmail.pass", "proton-pass"},
                .allowedTeamIDs = {"2SB5Z68H26", "6UN54H93QT"},
                .requireValidCodeSignatureForApps = true,
            },
        .keychainServiceLabels = {"Proton Pass", "me.proton.pass"},
    });

    // On Linux this vault stands for the desktop secret stores (GNOME Keyring, KWallet).
    v.push_back({
        .id = "pm.keychain",
        .name = std::string(keyringVaultName),
        .vendor = "GNOME & KDE",
        .category = VaultCategory::passwordManager,
        .iconSymbol = "person.badge.key.fill",
        .accentHex = "#FFD60A",
        .monitoredPaths = {"~/Library/Keychains", "/Library/Keychains", "~/.local/share/keyrings",
                           "~/.local/share/kwalletd"},
        .appBundlePaths = {"/System/Applications/Passwords.app",
                           "/System/Library/CoreServices/Applications/Keychain Access.app",
                           "/usr/bin/gnome-keyring-daemon", "/usr/bin/kwalletd5"},
        .ownerMatcher =
            {
                .allowedBundleIDPrefixes = {"com.apple.keychainaccess", "com.apple.Passwords",
                                            "com.apple.PasswordManager", "com.apple.security", "com.apple.secd",
                                            "com.apple.authd", "com.apple.AuthenticationServices",
                                            "com.apple.LocalAuthentication", "com.apple.ProtectedCloudStorage",
                                            "com.apple.akd", "com.apple.accountsd", "gnome-keyring",
                                            "libkf5wallet-bin"},
                .allowedAppleProcessNames = {"secd",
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
                .requireValidCodeSignatureForApps = true,
            },
        .keychainServiceLabels = {"login.keychain-db", "Chrome Safe Storage"},
    });

    // A notes app is filed under passwordManager because the catalogue treats what people write
    // there as secrets. Bundle prefixes are given both as "com.apple.Notes" and "com.apple.notes",
    // so neither spelling depends on a comparison that ignores case. No keychain labels are named,
    // which leaves that list empty.
    v.push_back({
        .id = "pm.applenotes",
        .name = "Apple Notes",
        .vendor = "Apple Inc.",
        .category = VaultCategory::passwordManager,
        .iconSymbol = "note.text",
        .accentHex = "#FFCC00",
        .monitoredPaths = {"~/Library/Group Containers/group.com.apple.notes",
                           "~/Library/Containers/com.apple.Notes/Data/Library/Notes"},
        .appBundlePaths = {"/System/Applications/Notes.app"},
        .ownerMatcher =
            {
                .allowedBundleIDPrefixes = {"com.apple.Notes", "com.apple.notes", "com.apple.accountsd",
                                            "com.apple.cloudd"},
                .allowedAppleProcessNames = {"Notes", "NotesWidgetExtension", "com.apple.Notes.datastore",
                                             "accountsd", "cloudd", "bird", "suggestd"},
                .requireValidCodeSignatureForApps = true,
            },
    });

    // The id starts with "system." while the category is passwordManager, the one entry where the
    // two do not go together as "pm.", "browser." and "shell." do. Code that needs the category
    // must therefore read the field and not derive it from the id.
    v.push_back({
        .id = "system.messages",
        .name = "macOS Messages & 2FA Codes",
        .vendor = "Apple Inc.",
        .category = VaultCategory::passwordManager,
        .iconSymbol = "message.badge.filled.fill",
        .accentHex = "#32D74B",
        .monitoredPaths = {"~/Library/Messages"},
        .appBundlePaths = {"/System/Applications/Messages.app"},
        .ownerMatcher =
            {
                .allowedBundleIDPrefixes = {"com.apple.MobileSMS", "com.apple.iChat", "com.apple.imagent",
                                            "com.apple.IMDPersistenceAgent", "com.apple.IMTransferAgent",
                                            "com.apple.suggestd", "com.apple.sociallayerd"},
                .allowedAppleProcessNames = {"Messages", "imagent", "IMDPersistenceAgent", "IMTransferAgent",
                                             "IMAutomaticHistoryDeletionAgent", "suggestd", "sociallayerd", "cloudd",
                                             "identityservicesd"},
                .requireValidCodeSignatureForApps = true,
            },
    });

    // Command-line tools have no bundle, so from here on the entries carry no application paths or
    // bundle prefixes and go by name. The executable list repeats the seven Apple process names
    // and adds three more: git and git-remote-ssh, which work over SSH, and gpg-agent, which can
    // stand in for ssh-agent. requireValidCodeSignatureForApps is left at the member's default.
    v.push_back({
        .id = "shell.ssh",
        .name = "SSH Keys (.ssh)",
        .vendor = "OpenSSH",
        .category = VaultCategory::shellCredential,
        .iconSymbol = "key.horizontal.fill",
        .accentHex = "#30D158",
        .monitoredPaths = {"~/.ssh"},
        .ownerMatcher =
            {
                .allowedAppleProcessNames = {"ssh", "ssh-agent", "ssh-add", "ssh-keygen", "ssh-keyscan", "scp",
                                             "sftp"},
                .allowedExecutableNames = {"ssh", "ssh-agent", "gpg-agent", "ssh-add", "ssh-keygen", "ssh-keyscan",
                                           "scp", "sftp", "git", "git-remote-ssh"},
            },
    });

    // A vault has one matcher for all of its paths, so an owner is listed for the whole group and
    // not for a single file. Terraform belongs with both halves: it keeps its own token file and
    // its AWS provider reads the credentials in ~/.aws.
    v.push_back({
        .id = "shell.aws",
        .name = "AWS & S3 Credentials (.aws / .s3cfg)",
        .vendor = "Amazon Web Services & S3",
        .category = VaultCategory::shellCredential,
        .iconSymbol = "cloud.fill",
        .accentHex = "#FF9F0A",
        .monitoredPaths = {"~/.aws", "~/.s3cfg", "~/.terraform.d/credentials.tfrc.json"},
        .ownerMatcher = {.allowedExecutableNames = {"aws", "terraform", "tofu", "sam"}},
    });

    // Kept apart from the AWS vault because owners count per vault: in a merged entry az would
    // also be listed as an owner of ~/.aws, and aws of ~/.azure.
    v.push_back({
        .id = "shell.azure",
        .name = "Azure CLI (.azure)",
        .vendor = "Microsoft Azure",
        .category = VaultCategory::shellCredential,
        .iconSymbol = "icloud.and.arrow.up.fill",
        .accentHex = "#0078D4",
        .monitoredPaths = {"~/.azure"},
        .ownerMatcher = {.allowedExecutableNames = {"az"}},
    });

    // The two folders share one entry because their tools overlap: gcloud writes cluster entries
    // into the kubectl configuration under ~/.kube. Split in two, gcloud would have to be listed
    // as an owner of both.
    v.push_back({
        .id = "shell.cloudkube",
        .name = "Kubernetes & GCloud (.kube / gcloud)",
        .vendor = "Cloud Infrastructure",
        .category = VaultCategory::shellCredential,
        .iconSymbol = "server.rack",
        .accentHex = "#5E5CE6",
        .monitoredPaths = {"~/.kube", "~/.config/gcloud"},
        .ownerMatcher = {.allowedExecutableNames = {"kubectl", "helm", "k9s", "gcloud", "gsutil", "bq"}},
    });

    // GnuPG splits its work among several processes: gpg-agent handles the private keys and
    // keyboxd can serve the public ones, so naming gpg alone would leave out programs that open
    // this folder in normal use.
    v.push_back({
        .id = "shell.gnupg",
        .name = "GnuPG Keys (.gnupg)",
        .vendor = "GnuPG",
        .category = VaultCategory::shellCredential,
        .iconSymbol = "signature",
        .accentHex = "#64D2FF",
        .monitoredPaths = {"~/.gnupg"},
        .ownerMatcher = {.allowedExecutableNames = {"gpg", "gpg2", "gpg-agent", "gpgconf", "keyboxd", "pinentry-mac"}},
    });

    // These paths are single files, even where a tool has a folder of its own:
    // ~/.docker/config.json is listed, not ~/.docker, which leaves the rest of that folder out of
    // the vault. A tool added to the paths needs its program in the owner list too, as psql,
    // pg_dump and pg_restore stand there for ~/.pgpass.
    v.push_back({
        .id = "shell.tokens",
        .name = "Registry & Git Tokens (.npmrc / .netrc / gh)",
        .vendor = "Developer Registries",
        .category = VaultCategory::shellCredential,
        .iconSymbol = "shippingbox.fill",
        .accentHex = "#FF375F",
        .monitoredPaths = {"~/.npmrc", "~/.pypirc", "~/.netrc", "~/.git-credentials", "~/.docker/config.json",
                           "~/.config/gh/hosts.yml", "~/.cargo/credentials.toml", "~/.gem/credentials",
                           "~/.composer/auth.json", "~/.pgpass", "~/.my.cnf"},
        .ownerMatcher = {.allowedExecutableNames = {"npm", "pnpm", "yarn", "twine", "git",
                                                    "git-credential-osxkeychain", "docker", "gh", "cargo", "gem",
                                                    "bundle", "composer", "psql", "pg_dump", "pg_restore", "mysql",
                                                    "mysqldump"}},
    });

    // Histories count as credentials because commands typed with a password or token end up in
    // them. The two "_sessions" entries are folders in which macOS keeps a history per terminal
    // session; the others are files.
    v.push_back({
        .id = "shell.history",
        .name = "Shell Command Histories (.zsh_history / .bash_history)",
        .vendor = "Interactive Shells",
        .category = VaultCategory::shellCredential,
        .iconSymbol = "clock.arrow.circlepath",
        .accentHex = "#AC8E68",
        .monitoredPaths = {"~/.zsh_history", "~/.zsh_sessions", "~/.bash_history", "~/.bash_sessions",
                           "~/.psql_history", "~/.mysql_history", "~/.node_repl_history"},
        .ownerMatcher = {.allowedAppleProcessNames = {"zsh", "bash", "sh"},
                         .allowedExecutableNames = {"zsh", "bash", "psql", "mysql"}},
    });

    // Returned by value: each call builds a fresh list, so a caller can change its copy without
    // affecting the next call.
    return v;
}

}  // namespace qb::VaultCatalog
