/*
 * Gives tests scratch folders and listening sockets whose files last as long as the owning object.
 * TempHome creates its folder on construction, resolves relative paths under it and deletes the
 * whole tree on destruction. LocalListener binds a socket file, holds the connections it accepts,
 * and closes them and unlinks the file at the end.
 */
#include "support/TempHome.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace qb::test {

TempHome::TempHome() {
    std::string pattern = "/tmp/qb-test-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempHome::~TempHome() {
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempHome::at(const std::string& relative) const { return path_ + "/" + relative; }

std::string TempHome::makeFolder(const std::string& relative) const {
    const std::string full = at(relative);
    std::filesystem::create_directories(full);
    return full;
}

std::string TempHome::writeFile(const std::string& relative, const std::string& content, mode_t mode) const {
    const std::string full = at(relative);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    {
        // The inner scope flushes and closes the stream before the mode is set and the path
        // returned.
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(full.c_str(), mode);
    return full;
}

LocalListener::LocalListener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating null must fit too, so Linux's 108-byte sun_path allows 107 characters.
    if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0)
        throw std::runtime_error("cannot listen on " + path_ + ": " + std::strerror(errno));
}

LocalListener::~LocalListener() {
    for (int fd : accepted_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
}

bool LocalListener::acceptOne(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    // Zero means a timeout and a negative result an error, such as an interrupting signal; both
    // return false.
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    accepted_.push_back(fd);
    return true;
}

}  // namespace qb::test
