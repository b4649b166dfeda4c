#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qb::test {

// A fresh folder standing in for a home (or any scratch tree); removed with everything in it.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string at(const std::string& relative) const;
    // Creates the folders on the way and writes the file; returns its full path.
    std::string writeFile(const std::string& relative, const std::string& content = "secret", mode_t mode = 0600) const;
    std::string makeFolder(const std::string& relative) const;

private:
    std::string path_;
};

// A listening local stream socket bound to a path.
class LocalListener {
public:
    explicit LocalListener(std::string path);
    ~LocalListener();
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    // Accepts one pending connection (waiting up to the timeout); the accepted socket stays
    // open with the listener. False on timeout.
    bool acceptOne(int timeoutMs = 5000);

private:
    std::string path_;
    int fd_ = -1;
    std::vector<int> accepted_;
};

}  // namespace qb::test
