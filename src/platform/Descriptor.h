#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qb {

// The one owner of a file descriptor: closed when it goes, moved but never copied.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_;
};

// Raises the soft limit of open descriptors to the hard one; returns the soft limit in force after.
std::size_t raiseDescriptorLimit();

// The one capped read: the file from its start (or, where it cannot seek, from where it
// stands), at most maxBytes. A read error leaves no bytes.
struct CappedRead {
    std::string bytes;
    bool truncated = false;  // the file holds more than maxBytes
    int error = 0;           // errno of a failed read
    bool ok() const { return error == 0; }
};
// `shortReadEnds`: a read that gives less than asked is the file's end (a /proc file whose text
// the kernel builds whole on each read), so no second read rebuilds it to find the end.
CappedRead readCapped(int fd, std::size_t maxBytes, bool shortReadEnds = false);

// The one full write: all of bytes at the descriptor's position, interrupted writes resumed.
// 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view bytes);

}  // namespace qb
