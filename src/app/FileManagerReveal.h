#pragma once

#include <string>

namespace qb {

// Shows a file selected in the desktop's file manager (org.freedesktop.FileManager1), or else
// opens the folder that holds it.
void revealInFileManager(const std::string& path);

}  // namespace qb
