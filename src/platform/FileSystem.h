#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Date.h"
#include "platform/Descriptor.h"
#include "platform/FileHandle.h"

namespace qb {

// The file-system questions and plain changes of the engine, the services and the coordinator,
// so that they make no system call of their own.

// The path's status, its final link followed or not; nothing when it cannot be read (errno
// then tells why).
std::optional<struct stat> fileStatus(const std::string& path, LinkPolicy links);
bool pathExists(const std::string& path);  // links followed
bool isFolder(const std::string& path);    // links followed
bool canListFolder(const std::string& path);
// The path with every link and "." or ".." resolved (realpath); nothing when it does not resolve.
std::optional<std::string> resolvedPath(const std::string& path);
// Renames without replacing what is at `to` (a link moves as the link); 0 or the errno.
int renameWithoutReplacing(const std::string& from, const std::string& to);
// Plain changes of one path, each 0 or the errno: a folder without its parents, the mode (links
// followed), a rename that replaces what is at `to`, and the removal of a non-folder.
int createFolder(const std::string& path, mode_t mode);
int changeMode(const std::string& path, mode_t mode);
int renameReplacing(const std::string& from, const std::string& to);
int removeFile(const std::string& path);
// A new regular file for writing only, created with mode; refused when anything, a link
// included, is at path already.
Descriptor createExclusiveFile(const std::string& path, mode_t mode);
// When the entry itself (a final link not followed) was created; nothing when the file system
// keeps no such time.
std::optional<Date> creationDate(const std::string& path);
// Whether we may write to the object at path.
bool isWritableByUs(const std::string& path);
// The first `limit` names a folder lists, in its order ("." and ".." left out); nothing when it
// cannot be listed. (All of them: folderEntryNames of PathHandle.h.)
std::optional<std::vector<std::string>> firstFolderEntries(const std::string& path, size_t limit);

// Opens a folder, or a regular file without blocking, for reading (an entry of dirFd, or a path
// with AT_FDCWD), optionally without moving its access time.
Descriptor openForReading(int dirFd, const char* name, bool folder, LinkPolicy links, bool keepAccessTime = false);
Descriptor openForReading(const std::string& path, bool folder, LinkPolicy links, bool keepAccessTime = false);
std::optional<struct stat> descriptorStatus(int fd);
// Calls `visit` with each entry of the open folder (which stays open) and its lstat.
void forEachFolderEntry(int folderFd, const std::function<void(int folderFd, const char* name, const struct stat&)>& visit);
// The path an open descriptor names now; " (deleted)" dropped when the file was unlinked.
std::string descriptorPath(int fd);

}  // namespace qb
