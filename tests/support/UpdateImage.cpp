/*
 * Builds the input of an update test: a small signed bundle on disk and a gzip-compressed tar
 * image of it. makeReleaseBundle writes and signs the folder, and writeUpdateImage packs such a
 * folder through a TarImageWriter. A test can also drive the writer entry by entry to shape an
 * archive freely. Its add methods share one libarchive handle and write in call order, so they
 * have to come before close().
 */
#include "support/UpdateImage.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "support/TestFiles.h"

namespace qb::test {

namespace {

// The spec's texts are inserted unescaped, so they must already be valid as XML text.
std::string infoPlist(const ReleaseBundleSpec& spec) {
    std::string entries = "<key>CFBundleExecutable</key><string>Quellbarrow</string>\n"
                          "<key>CFBundleIdentifier</key><string>" + spec.identifier + "</string>\n"
                          "<key>CFBundleShortVersionString</key><string>" + spec.version + "</string>\n";
    if (spec.build) entries += "<key>CFBundleVersion</key><string>" + *spec.build + "</string>\n";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n" + entries + "</dict></plist>\n";
}

// libarchive's codes fall as severity rises: OK is 0, WARN is -20, FAILED -25 and FATAL -30.
// Warnings therefore pass and the two failures throw.
void check(int status, ::archive* a) {
    if (status < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
}

}  // namespace

std::string makeReleaseBundle(const std::string& parent, const ReleaseBundleSpec& spec,
                              const signing::PrivateKey& key) {
    const std::string root = parent + "/Quellbarrow.app";
    writeFile(root + "/Contents/Info.plist", infoPlist(spec));
    writeFile(root + "/Contents/MacOS/Quellbarrow", spec.executable, spec.executableMode);
    writeFile(root + "/Contents/Resources/readme.txt", "release notes\n");
    // The target is relative to the link's own folder, so the link still resolves after the bundle
    // is moved or unpacked elsewhere. The readme written above has already created Resources.
    std::filesystem::create_symlink("../MacOS/Quellbarrow", root + "/Contents/Resources/tool");
    // Signing comes last, once the files and the link exist, because a later change to the tree
    // would not be part of what was signed.
    signing::signBundle(root, {.identifier = "", .teamIdentifier = spec.team, .authority = "Test Publisher"}, key);
    return root;
}

TarImageWriter::TarImageWriter(const std::string& path) : archive_(archive_write_new()) {
    // Format and filter have to be chosen before the archive is opened. Restricted pax writes
    // plain ustar headers and adds extended ones where an entry needs them.
    check(archive_write_set_format_pax_restricted(archive_), archive_);
    check(archive_write_add_filter_gzip(archive_), archive_);
    check(archive_write_open_filename(archive_, path.c_str()), archive_);
}

TarImageWriter::~TarImageWriter() {
    // A null handle means close() has already run, so the handle is freed once whether or not the
    // caller closed the writer.
    if (archive_ != nullptr) close();
}

void TarImageWriter::close() {
    // Closing writes the end-of-archive marker and flushes the gzip stream; until then the file on
    // disk is incomplete.
    archive_write_close(archive_);
    archive_write_free(archive_);
    archive_ = nullptr;
}

void TarImageWriter::addTree(const std::string& folder, const std::string& as) {
    namespace fs = std::filesystem;
    // The iterator below yields the folder's contents but not the folder itself, so the top entry
    // is added here, with addFolder's default mode.
    addFolder(as);
    // A folder is yielded before its contents, so its entry precedes theirs in the archive. Links
    // to folders are not followed.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        // With as "Quellbarrow.app", the file <folder>/Contents/Info.plist is stored as
        // "Quellbarrow.app/Contents/Info.plist".
        const std::string name = as + "/" + it->path().lexically_relative(folder).string();
        // lstat describes a link itself; stat would describe its target, and Resources/tool would
        // be stored as a second copy of the executable. The mask 07777 keeps the permission,
        // setuid, setgid and sticky bits and drops the file type.
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        if (S_ISDIR(st.st_mode)) addFolder(name, st.st_mode & 07777);
        else if (S_ISLNK(st.st_mode)) addSymlink(name, fs::read_symlink(it->path()).string());
        else addFile(name, readFile(it->path()), st.st_mode & 07777);
    }
}

void TarImageWriter::addFile(const std::string& name, const std::string& content, mode_t mode) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, mode);
    // A tar header precedes its data and states the length, so the size must be known before the
    // header is written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    check(archive_write_header(archive_, entry), archive_);
    if (!content.empty() && archive_write_data(archive_, content.data(), content.size()) < 0)
        throw std::runtime_error(archive_error_string(archive_));
    archive_entry_free(entry);
}

void TarImageWriter::addFolder(const std::string& name, mode_t mode) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFDIR);
    archive_entry_set_perm(entry, mode);
    check(archive_write_header(archive_, entry), archive_);
    archive_entry_free(entry);
}

void TarImageWriter::addSymlink(const std::string& name, const std::string& target) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFLNK);
    archive_entry_set_perm(entry, 0777);
    archive_entry_set_symlink(entry, target.c_str());
    check(archive_write_header(archive_, entry), archive_);
    archive_entry_free(entry);
}

void TarImageWriter::addHardlink(const std::string& name, const std::string& target) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The target is the name of another entry in the archive, not a path on disk, and the entry
    // carries no data. Nothing here checks that such an entry exists, so a test can also write a
    // dangling hard link.
    archive_entry_set_hardlink(entry, target.c_str());
    check(archive_write_header(archive_, entry), archive_);
    archive_entry_free(entry);
}

void TarImageWriter::addSpecial(const std::string& name, unsigned type) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, type);
    archive_entry_set_perm(entry, 0644);
    // Device nodes carry a major and a minor number; a FIFO has neither.
    if (type != AE_IFIFO) archive_entry_set_rdevmajor(entry, 1), archive_entry_set_rdevminor(entry, 3);
    check(archive_write_header(archive_, entry), archive_);
    archive_entry_free(entry);
}

void writeUpdateImage(const std::string& path, const std::string& bundlePath) {
    TarImageWriter writer(path);
    writer.addTree(bundlePath, "Quellbarrow.app");
    // Closed here so that the image is complete before the function returns; the destructor then
    // finds nothing left to do.
    writer.close();
}

}  // namespace qb::test
