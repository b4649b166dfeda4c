#include "coordinator/ConfigurationStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "models/Unicode.h"
#include "platform/AtomicFile.h"
#include "platform/FileHandle.h"
#include "platform/FileSystem.h"

namespace qb {

namespace {

enum class ReadOutcome { missing, read, refused };

// The file is opened without following a link and without blocking on a FIFO, and read only when
// it is a regular file of ours.
ReadOutcome readOwnFile(const std::string& path, std::string& bytes) {
    const FileHandle file = FileHandle::openRegular(path, LinkPolicy::refuse);
    // Something there that is not a regular file of ours (a link, a FIFO) is refused.
    if (!file) return fileStatus(path, LinkPolicy::refuse) ? ReadOutcome::refused : ReadOutcome::missing;
    const struct stat& st = file.status();
    // A file another user could have written is outside input deciding our mode: as foreign as
    // one they own.
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > ConfigurationStore::maxFileBytes)
        return ReadOutcome::refused;
    auto read = file.readAll(ConfigurationStore::maxFileBytes);
    if (!read) return ReadOutcome::refused;
    bytes = std::move(*read);
    return ReadOutcome::read;
}

std::string compactUtcStamp(Date now) {
    const time_t seconds = static_cast<time_t>(now.unixSeconds());
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

template <class R>
bool encodesAsUtf8(const R& record) {
    return unicode::isValidUtf8(compactJson(record.toJson(DateCoding::referenceSeconds)));
}

// Paths read from the system can hold bytes that are not UTF-8; written as they are, they would
// make the whole file unreadable at the next launch. Such entries stay in memory only.
PersistedConfig withoutUnencodableEntries(PersistedConfig config) {
    std::erase_if(config.vaults, [](const ProtectedVault& v) { return !encodesAsUtf8(v); });
    std::erase_if(config.trustRules, [](const TrustRule& r) { return !encodesAsUtf8(r); });
    std::erase_if(config.persistenceBaselineHashes, [](const auto& entry) {
        return !unicode::isValidUtf8(entry.first) || !unicode::isValidUtf8(entry.second);
    });
    return config;
}

}  // namespace

ConfigurationStore::ConfigurationStore(std::string directory) : directory_(std::move(directory)) {}

std::string ConfigurationStore::filePath() const { return directory_ + "/" + fileName; }

ConfigurationStore::LoadResult ConfigurationStore::load() {
    // A save killed half-way left its temporary file; nothing else writes here.
    AtomicFile::removeLeftovers(filePath());
    std::string bytes;
    switch (readOwnFile(filePath(), bytes)) {
        case ReadOutcome::missing: return {LoadStatus::missing, std::nullopt};
        case ReadOutcome::refused: unusableFileInPlace_ = true; return {LoadStatus::unusable, std::nullopt};
        case ReadOutcome::read: break;
    }
    auto json = parseJson(bytes);
    std::optional<PersistedConfig> config = json ? PersistedConfig::fromJson(*json) : std::nullopt;
    if (!config) {
        unusableFileInPlace_ = true;
        return {LoadStatus::unusable, std::nullopt};
    }
    return {LoadStatus::loaded, std::move(config)};
}

bool ConfigurationStore::setAsideUnusableFile(Date now) {
    const std::string base = filePath() + ".unreadable-" + compactUtcStamp(now);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string target = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        // Never replaces an earlier set-aside file; a link is moved as the link itself.
        const int error = renameWithoutReplacing(filePath(), target);
        if (error == 0) {
            setAsidePath_ = target;
            return true;
        }
        if (error == ENOENT) return true;  // gone already: nothing left to keep
        if (error != EEXIST) return false;
    }
    return false;
}

bool ConfigurationStore::save(const PersistedConfig& config, Date now) {
    if (!AtomicFile::createDirectories(directory_, 0700)) return false;
    if (unusableFileInPlace_) {
        if (!setAsideUnusableFile(now)) return false;
        unusableFileInPlace_ = false;
    }
    std::string bytes = compactJson(config.toJson(DateCoding::referenceSeconds));
    if (!unicode::isValidUtf8(bytes)) bytes = compactJson(withoutUnencodableEntries(config).toJson());
    return AtomicFile::write(filePath(), bytes, 0600);
}

}  // namespace qb
