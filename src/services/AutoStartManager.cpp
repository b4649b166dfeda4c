#include "services/AutoStartManager.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/FileHandle.h"
#include "platform/UserDirectories.h"

namespace qb {

namespace {

constexpr std::string_view kGroupHeader = "[Desktop Entry]";
constexpr std::string_view kExecKey = "Exec";
constexpr std::string_view kEnabledKey = "X-GNOME-Autostart-enabled";
constexpr size_t kMaxEntryBytes = 64 * 1024;

// A byte that would end the entry's line or hide in it.
bool holdsControlCharacter(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

bool isKeyCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// A key, optionally with a locale in brackets ("Name[pl]").
bool isValidKey(std::string_view key) {
    size_t i = 0;
    while (i < key.size() && isKeyCharacter(key[i])) ++i;
    if (i == 0) return false;
    if (i == key.size()) return true;
    return key[i] == '[' && key.back() == ']' && key.size() > i + 2 &&
           key.substr(i + 1, key.size() - i - 2).find_first_of("[]") == std::string_view::npos;
}

std::string_view trimmedBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The keys of the file's [Desktop Entry] group. Nothing when the file does not start with that
// group (comments and blank lines aside), when a line of the group is neither a comment nor a
// valid key=value line, when a key repeats or when the group appears twice.
std::optional<std::map<std::string, std::string, std::less<>>> desktopEntryGroup(std::string_view text) {
    std::map<std::string, std::string, std::less<>> keys;
    enum class Where { beforeGroup, inGroup, afterGroup } where = Where::beforeGroup;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line == kGroupHeader) {
                if (where != Where::beforeGroup) return std::nullopt;
                where = Where::inGroup;
            } else {
                if (where == Where::beforeGroup) return std::nullopt;
                where = Where::afterGroup;
            }
            continue;
        }
        if (where == Where::beforeGroup) return std::nullopt;
        if (where == Where::afterGroup) continue;

        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view key = trimmedBlanks(line.substr(0, equals));
        std::string_view value = line.substr(equals + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        if (!isValidKey(key)) return std::nullopt;
        if (!keys.emplace(std::string(key), std::string(value)).second) return std::nullopt;
    }
    if (where == Where::beforeGroup) return std::nullopt;
    return keys;
}

}  // namespace

std::string AutoStartManager::desktopEntryText(std::string_view executablePath) {
    // Two layers, as desktop readers undo them: the Exec quoting rule puts a backslash before
    // '"', '`', '$' and '\', and the key file's string rule then doubles every backslash.
    // '%' starts a field code, so a literal one is "%%".
    std::string exec = "\"";
    for (char c : executablePath) {
        switch (c) {
            case '"':
            case '`':
            case '$': exec += "\\\\"; exec.push_back(c); break;
            case '\\': exec += "\\\\\\\\"; break;
            case '%': exec += "%%"; break;
            default: exec.push_back(c);
        }
    }
    exec += "\"";
    return std::string(kGroupHeader) +
           "\n"
           "Type=Application\n"
           "Name=Quellbarrow\n"
           "Exec=" +
           exec +
           "\n"
           "Terminal=false\n" +
           std::string(kEnabledKey) + "=true\n";
}

std::optional<std::string> AutoStartManager::executablePathInEntry(std::string_view entryText) {
    const auto group = desktopEntryGroup(entryText);
    if (!group) return std::nullopt;
    const auto found = group->find(kExecKey);
    if (found == group->end()) return std::nullopt;
    const std::string& value = found->second;

    // The key file's string rule first: only the escapes we write ("\\") and "\s" are taken.
    std::string quoted;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            quoted.push_back(value[i]);
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        if (value[i] == '\\')
            quoted.push_back('\\');
        else if (value[i] == 's')
            quoted.push_back(' ');
        else
            return std::nullopt;
    }

    // Then exactly one quoted argument.
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
    const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
    std::string path;
    for (size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (c == '\\') {
            if (++i == inner.size()) return std::nullopt;
            const char escaped = inner[i];
            if (escaped != '"' && escaped != '`' && escaped != '$' && escaped != '\\') return std::nullopt;
            path.push_back(escaped);
        } else if (c == '%') {
            if (++i == inner.size() || inner[i] != '%') return std::nullopt;
            path.push_back('%');
        } else if (c == '"' || c == '`' || c == '$') {
            return std::nullopt;
        } else {
            path.push_back(c);
        }
    }
    if (path.empty() || holdsControlCharacter(path)) return std::nullopt;
    return path;
}

bool AutoStartManager::isEnabledInEntry(std::string_view entryText) {
    const auto group = desktopEntryGroup(entryText);
    if (!group) return false;
    const auto found = group->find(kEnabledKey);
    return found != group->end() && found->second == "true";
}

std::string AutoStartManager::launchAgentPlistURL(const std::string& homeDirectory) const {
    return UserDirectories::autostartDirectory(homeDirectory, configHome_) + "/" + std::string(plistFileName);
}

bool AutoStartManager::isEnabled(const std::string& homeDirectory) const {
    const auto text = readRegularFile(launchAgentPlistURL(homeDirectory), kMaxEntryBytes, LinkPolicy::follow);
    return text && isEnabledInEntry(*text);
}

std::optional<std::string> AutoStartManager::registeredExecutablePath(const std::string& homeDirectory) const {
    const auto text = readRegularFile(launchAgentPlistURL(homeDirectory), kMaxEntryBytes, LinkPolicy::follow);
    if (!text) return std::nullopt;
    return executablePathInEntry(*text);
}

void AutoStartManager::setEnabled(bool enabled, const std::optional<std::string>& executablePath,
                                  const std::string& homeDirectory) const {
    const std::string entry = launchAgentPlistURL(homeDirectory);
    if (!enabled) {
        // The desktop keeps no registration of its own to undo: removing the entry is all.
        if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
            throw std::system_error(errno, std::generic_category(), "Could not remove " + entry);
        return;
    }

    // A line feed or NUL in the path would end the Exec line and add keys of its own.
    if (!executablePath || executablePath->empty() || holdsControlCharacter(*executablePath))
        throw AutoStartError(AutoStartError::executablePathUnresolved);
    const std::string folder = entry.substr(0, entry.rfind('/'));
    if (!AtomicFile::createDirectories(folder, 0755))
        throw std::system_error(errno, std::generic_category(), "Could not create " + folder);
    if (!AtomicFile::write(entry, desktopEntryText(*executablePath), 0644))
        throw std::system_error(errno, std::generic_category(), "Could not write " + entry);
}

bool AutoStartManager::refreshExecutablePathIfNeeded(const std::optional<std::string>& executablePath,
                                                     const std::string& homeDirectory) const {
    const bool enabled = isEnabled(homeDirectory);
    if (!executablePath || executablePath->empty() || !enabled) return false;
    if (registeredExecutablePath(homeDirectory) == executablePath) return false;
    try {
        setEnabled(true, executablePath, homeDirectory);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace qb
