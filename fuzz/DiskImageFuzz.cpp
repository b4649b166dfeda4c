// The update archive is extracted before any signature is checked, so its reader meets whatever
// a hostile or broken download holds. Each input is extracted into a fresh mount folder; nothing
// may appear beside that folder, and detaching must leave it empty.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "platform/Descriptor.h"
#include "platform/DiskImage.h"
#include "platform/FileTree.h"

namespace {

std::set<std::string> entriesOf(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        ::closedir(dir);
    }
    return names;
}

// In memory where it can be (extraction makes and removes many small files), removed at exit.
const std::string& workspace() {
    static const std::string* path = [] {
        char inMemory[] = "/dev/shm/qb-fuzz-disk-image-XXXXXX";
        char onDisk[] = "/tmp/qb-fuzz-disk-image-XXXXXX";
        const char* made = ::mkdtemp(inMemory);
        if (made == nullptr) made = ::mkdtemp(onDisk);
        if (made == nullptr) ::abort();
        auto* kept = new std::string(made);  // outlives the exit handler below
        std::atexit([] { qb::FileTree::remove(workspace()); });
        return kept;
    }();
    return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& root = workspace();
    const std::string image = root + "/update.dmg";
    const std::string mount = root + "/mnt";
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    {
        // A new file each time, never a truncated one: ext4 flushes a truncated file when it is
        // closed, and thousands of runs must not wait for the disk.
        ::unlink(image.c_str());
        const qb::Descriptor out(::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!out || qb::writeAll(out.get(), bytes) != 0) ::abort();
    }
    if (::mkdir(mount.c_str(), 0700) != 0) ::abort();

    (void)qb::DiskImage::attach(image, mount);
    if (entriesOf(root) != std::set<std::string>{"mnt", "update.dmg"}) ::abort();  // written outside the mount folder
    qb::DiskImage::detach(mount);
    if (!entriesOf(mount).empty()) ::abort();  // detaching left something behind

    if (!qb::FileTree::remove(mount)) ::abort();
    return 0;
}
