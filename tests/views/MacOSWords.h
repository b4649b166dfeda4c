#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace qb::test {

// The words of another system that a Linux user must not read.
inline const QStringList kMacOSWords = {
    "macOS",        "Apple",       "Finder",   "Keychain",         "Spotlight",          "AppleScript",
    "LaunchAgent",  "APFS",        "XNU",      "Darwin",           "TCC",                "Full Disk Access",
    "Security.framework", "EndpointSecurity", "EVFILT", "VNode", "kqueue", "libproc", "uchg", "Developer ID",
    ".dmg",         "System Settings", "menu bar",
};

// Kept on purpose, and taken out before the search: the names and vendors of the three vaults that
// exist only on macOS, stored file names (the login item's) and raw values (the keyring's vault id).
inline const QStringList kKept = {
    "macOS Messages & 2FA Codes", "Wiadomości macOS i kody 2FA", "Apple Notes", "Notatki Apple", "Apple Inc.",
    "pro.quellbarrow.macos", "pm.keychain",
};

// Paths are the catalogue's data, kept exactly ("~/Library/Keychains" beside "~/.local/share/keyrings").
inline QString withoutKeptWords(QString text) {
    for (const QString& kept : kKept) text.remove(kept);
    static const QRegularExpression path(QStringLiteral("(^|[\\s(\"'])(~|/)[^\\s,)\"']*"));
    return text.replace(path, QStringLiteral("\\1"));
}

// Any case, save "Apple": lower-case "apple" is the reverse-DNS data of identifiers and paths
// ("com.apple.Safari", "group.com.apple.notes"), which the catalogue keeps exactly.
inline QStringList macOSWordsIn(const QString& text) {
    const QString searched = withoutKeptWords(text);
    QStringList found;
    for (const QString& word : kMacOSWords) {
        const bool hit = word == "Apple" ? searched.contains(word) || searched.contains(word.toUpper())
                                         : searched.contains(word, Qt::CaseInsensitive);
        if (hit) found << word;
    }
    return found;
}

}  // namespace qb::test
