#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

#include "platform/Descriptor.h"

namespace qb {

enum class LinkPolicy { follow, refuse };

// An owned descriptor of a regular file opened for reading. Files that another process may
// control are opened without blocking (a FIFO must never hang a thread) and kept only when
// fstat shows a regular file.
class FileHandle {
public:
    FileHandle() = default;

    static FileHandle openRegular(const std::string& path, LinkPolicy links);
    // name is opened relative to the folder descriptor dirFd.
    static FileHandle openRegularAt(int dirFd, const char* name, LinkPolicy links);
    // Takes over an open descriptor; kept only when it is a regular file.
    static FileHandle adopt(int fd);

    explicit operator bool() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    // fstat taken when the file was opened.
    const struct stat& status() const { return status_; }

    // The whole file, read from its start; nothing when it is larger than maxBytes or a read
    // fails (never a partial text reported as whole).
    std::optional<std::string> readAll(std::size_t maxBytes) const;

private:
    Descriptor fd_;
    struct stat status_ {};
};

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes, LinkPolicy links);

}  // namespace qb
