#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/CodeIdentity.h"
#include "platform/InodeStamp.h"

namespace qb {

// Package provenance: a file that dpkg installed and that still has the digest dpkg recorded
// for it is the distribution's own code (identifier = package, authority "Debian").
// Recorded paths and asked paths are compared after resolving linked folders, so /bin/cat
// (merged /usr) is the file recorded as bin/cat and found at /usr/bin/cat.
class DpkgProvenance final : public CodeIdentity {
public:
    struct Options {
        std::string infoDirectory = "/var/lib/dpkg/info";
        // The database is looked at again for changes at most this often.
        std::chrono::milliseconds recheckInterval{5000};
    };

    DpkgProvenance();
    explicit DpkgProvenance(Options options);

    // One index of the machine's database for the whole process.
    static std::shared_ptr<DpkgProvenance> shared();

    std::optional<CodeIdentityFacts> identifyPath(const std::string& path) override;
    std::optional<CodeIdentityFacts> identifyExecutable(const std::string& loadedFromPath, int fd) override;
    // The file's package, every file of it that is present compared with its recorded digest;
    // the first that differs (or became a link or another kind of file) is the changed file.
    // Files that are gone (a dpkg path-exclude, a purged locale) or that we may not read are
    // not counted against it.
    std::optional<CodeIdentityFacts> identifyInstallation(const std::string& path) override;

    // Builds the index now when it is missing or stale; returns the number of recorded files.
    std::size_t indexedFileCount();

private:
    struct Record {
        uint32_t folder = 0;      // index into Index::folders
        uint32_t nameOffset = 0;  // into Index::names
        uint32_t nameLength = 0;
        uint32_t package = 0;
        std::array<uint8_t, 16> md5{};
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    struct TextEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
    };
    // Compact: about 115,000 recorded files in 11,000 folders on a desktop system, held for the
    // life of the process, so texts sit in one string each and lookups in flat tables.
    struct Index {
        std::optional<InodeStamp> directoryStamp;
        std::vector<std::string> packages;
        std::string folderNames;              // resolved folders, end to end
        std::vector<uint32_t> folderEnds;     // folder id -> its end in folderNames
        std::vector<uint32_t> folderSlots;    // open addressing: folder id + 1, 0 = empty
        std::string names;
        std::vector<Record> records;
        std::vector<uint32_t> slots;  // open addressing: record index + 1, 0 = empty

        static std::size_t slotHash(uint32_t folder, std::string_view name);
        std::string_view folder(uint32_t id) const;
        std::optional<uint32_t> findFolder(std::string_view resolved) const;
        uint32_t folderId(std::string_view resolved);
        void buildSlots();
        // Records of one resolved path (several when packages share it).
        std::vector<const Record*> find(std::string_view resolvedPath) const;
    };

    std::shared_ptr<const Index> currentIndex();
    std::shared_ptr<const Index> buildIndex(const std::optional<InodeStamp>& directoryStamp) const;
    std::optional<CodeIdentityFacts> check(const Index& index, const std::string& resolvedPath, int fd);
    std::optional<std::array<uint8_t, 16>> md5Of(const std::string& resolvedPath, int fd, const InodeStamp& stamp);
    // The first present file of these packages whose content is not the recorded one.
    std::optional<std::string> firstChangedFile(const Index& index, const std::vector<uint32_t>& packages);

    Options options_;
    std::mutex indexMutex_;  // held through a build, so callers wait for the first index
    std::shared_ptr<const Index> index_;
    std::chrono::steady_clock::time_point lastCheck_{};

    std::mutex digestMutex_;
    std::unordered_map<std::string, std::pair<InodeStamp, std::array<uint8_t, 16>>> digests_;
};

}  // namespace qb
