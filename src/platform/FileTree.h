#pragma once

#include <string>

namespace qb {

// Whole folder trees, handled through descriptors so that no link inside them is ever followed.
namespace FileTree {

// Removes path and everything below it. A link is removed as a link, never its target. Folders
// that deny their owner access are opened up first. True when nothing is left at path.
bool remove(const std::string& path);

// Removes everything inside the folder at path and keeps the folder; a link at path is left
// alone. True when the folder is empty afterwards.
bool removeContents(const std::string& path);

// Copies the folder tree at `from` to `to`, which must not exist yet: folders, regular files and
// links as they are (a link's target text unchanged), with their permission bits and
// modification times. Throws std::system_error with the errno, its text naming the path that
// failed ("<path>: Permission denied"); another kind of entry fails with ENOTSUP.
void copy(const std::string& from, const std::string& to);

}  // namespace FileTree

}  // namespace qb
