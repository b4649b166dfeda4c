#pragma once

#include <optional>
#include <string>

#include "coordinator/PersistedConfig.h"
#include "platform/Date.h"

namespace qb {

// "config.json" in one folder: a strict, link-refusing load and atomic, owner-only saves. A file
// that is there but does not load is moved aside before the first save, never overwritten.
class ConfigurationStore {
public:
    static constexpr const char* fileName = "config.json";
    // Larger files are not read; a real configuration is a few hundred kilobytes at most.
    static constexpr size_t maxFileBytes = 16 * 1024 * 1024;

    enum class LoadStatus { missing, loaded, unusable };
    struct LoadResult {
        LoadStatus status = LoadStatus::missing;
        std::optional<PersistedConfig> config;  // only when loaded
    };

    explicit ConfigurationStore(std::string directory);

    const std::string& directory() const { return directory_; }
    std::string filePath() const;

    // Also removes what a save killed half-way left behind. A file that is not ours, or that
    // others may write, is unusable.
    LoadResult load();
    // Creates the folder (0700) when missing, sets an unusable file aside, then writes the file
    // (0600) atomically. False when nothing was written.
    bool save(const PersistedConfig& config, Date now);
    // Where the unusable file went, once it has been set aside.
    const std::optional<std::string>& setAsidePath() const { return setAsidePath_; }

private:
    bool setAsideUnusableFile(Date now);

    std::string directory_;
    bool unusableFileInPlace_ = false;
    std::optional<std::string> setAsidePath_;
};

}  // namespace qb
