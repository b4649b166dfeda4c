/*
 * Gives tests scratch files and helper processes that clean up after themselves. TempDir and Child
 * own what they create and release it in their destructors, which is why neither can be copied.
 * Paths are plain strings, so what TempDir's operator/ returns can go straight into writeFile,
 * readFile or a Child's argument list.
 */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qb::test {

// The MD5 that dpkg's md5sums files record, as lower-case hexadecimal.
inline std::string md5Hex(const std::string& content) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), md, &length, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        // Two digits are forced, so the byte 0x0a gives "0a" and the 16 bytes of an MD5 come out
        // as 32 characters.
        std::snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X in place, so the pattern must be writable and holds the real
        // name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "qb-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // Symbolic links are resolved so that paths built from this one match what the kernel
        // reports, as Child::waitForExec needs.
        path_ = std::filesystem::canonical(pattern).string();
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

// The mode is applied by chmod after the write, so the umask does not trim it and a file that
// already existed takes it too.
inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        // The inner block closes the stream before the mode is set; Linux refuses to execute a
        // file that is still open for writing.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Puts the modification time back after a rewrite, as someone hiding a change would.
inline void setModificationTime(const std::string& path, const struct timespec& mtime) {
    // The first entry is the access time, left as it is; the second is the modification time. The
    // kernel still moves the change time to now.
    const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat");
}

inline struct timespec modificationTime(const std::string& path) {
    // Zeroed first, so a path that lstat cannot read gives time zero. A link reports its own time,
    // matching setModificationTime.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mtim;
}

// A child process this test started; killed and reaped when it goes out of scope.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // The first argument is used as a path, with no search through PATH. A failed start leaves
        // -1, which turns stop() into a no-op.
        if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until the child runs the executable at path (posix_spawn returns before exec ends).
    bool waitForExec(const std::string& path) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(link, ec).string();
            // The kernel adds " (deleted)" once the executable has been unlinked. Before the exec
            // the link still names the test's own binary, so the loop goes on.
            if (!ec && (target == path || target == path + " (deleted)")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    void stop() {
        // Also keeps kill() away from 0 and -1, which address whole groups of processes instead of
        // one.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Forgets the reaped pid, so the destructor after an explicit stop() cannot signal a
        // process that has since been given the same number.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace qb::test
