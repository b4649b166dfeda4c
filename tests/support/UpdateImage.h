#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "BundleSigner.h"

struct archive;

namespace qb::test {

// What a release bundle of the test says about itself.
struct ReleaseBundleSpec {
    std::string version = "2.0.0";
    std::optional<std::string> build = "57";  // CFBundleVersion; absent: no such key
    std::string identifier = "pro.quellbarrow.macos";
    std::string team = "WQ3ZX9RM2P";
    std::string executable = "#!/bin/sh\nexit 0\n";
    mode_t executableMode = 0755;
};

// parent/Quellbarrow.app with Info.plist, MacOS/Quellbarrow, Resources/readme.txt and the
// relative link Resources/tool -> ../MacOS/Quellbarrow, signed with key. Returns its path.
std::string makeReleaseBundle(const std::string& parent, const ReleaseBundleSpec& spec,
                              const signing::PrivateKey& key);

// Writes a gzip-compressed tar archive entry by entry, as the update image is shipped.
class TarImageWriter {
public:
    explicit TarImageWriter(const std::string& path);
    ~TarImageWriter();
    TarImageWriter(const TarImageWriter&) = delete;
    TarImageWriter& operator=(const TarImageWriter&) = delete;

    // The folder and everything below it, under the name `as` ("Quellbarrow.app").
    void addTree(const std::string& folder, const std::string& as);
    void addFile(const std::string& name, const std::string& content, mode_t mode = 0644);
    void addFolder(const std::string& name, mode_t mode = 0755);
    void addSymlink(const std::string& name, const std::string& target);
    void addHardlink(const std::string& name, const std::string& target);
    // A character device, a block device or a FIFO (type AE_IFCHR, AE_IFBLK, AE_IFIFO).
    void addSpecial(const std::string& name, unsigned type);
    void close();

private:
    ::archive* archive_ = nullptr;
};

// Archives the folder's bundle as <path> with Quellbarrow.app at its top.
void writeUpdateImage(const std::string& path, const std::string& bundlePath);

}  // namespace qb::test
