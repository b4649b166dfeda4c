/*
 * Reads the system's name and version from os-release text. The functions for the running system
 * fetch the file and pass its text to the two parsers, which share one line scanner and touch no
 * disk themselves. Nothing is cached, so each call reads the file again.
 */
#include "platform/SystemVersion.h"

#include "platform/UntrustedFile.h"

namespace qb {

namespace {

std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        // The key must open the line and includes its "=", so "NAME=" does not match a PRETTY_NAME
        // line.
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
            line = line.substr(1, line.size() - 2);
        found = std::string(line);  // a later assignment overrides an earlier one, as in the shell
    }
    // An empty last assignment counts as absent.
    if (!found || found->empty()) return std::nullopt;
    return found;
}

std::optional<std::string> readOsRelease() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        // /etc/os-release is commonly a symbolic link, so links are followed. Any failed read, not
        // just a missing file, leads to the second path.
        const auto read = readUntrustedFile(path, 64 * 1024, FinalLink::follow);
        if (read.ok()) return read.bytes;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> systemVersionFromOsRelease(std::string_view text) {
    auto found = osReleaseValue(text, "VERSION_ID=");
    if (!found) return std::nullopt;
    if (found->find('.') == std::string::npos) *found += ".0";
    return found;
}

std::optional<std::string> runningSystemVersion() {
    const auto text = readOsRelease();
    return text ? systemVersionFromOsRelease(*text) : std::nullopt;
}

std::string systemNameFromOsRelease(std::string_view text) { return osReleaseValue(text, "NAME=").value_or("Linux"); }

std::string runningSystemName() {
    const auto text = readOsRelease();
    return text ? systemNameFromOsRelease(*text) : "Linux";
}

}  // namespace qb
