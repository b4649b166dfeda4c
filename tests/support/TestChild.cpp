// A child process for the engine's tests. Actions, in order:
//   open:PATH:N      open PATH N times and keep every descriptor
//   probe:PATH       open PATH once and exit at once: 0 when it opened, else the errno
//   storm:PATH:N     open (and close) PATH N times and exit with how many opens succeeded
//   connect:PATH     connect to the local stream socket at PATH and keep the connection
//   listen:PATH      listen on a local stream socket at PATH, accepting every connection
//   chdir:PATH       change the working folder
//   chain:N          start N further generations of this program, the deepest one reporting
//   read:FD:MS       wait MS milliseconds, then copy what descriptor FD reads to standard output
//   exit:CODE        exit at once with CODE after the actions
//   thread-exec:PATH a second thread waits for a line on standard input, then starts PATH (its
//                    name as the only argument) in place of this program
//   stamps:PATH      make a read-notification group for PATH, read PATH, check that the read
//                    is stamped as its own, report ready, then exit 0 once another process
//                    reads PATH (80-83: no group, no mark, own read not stamped, no other read)
// Then it writes "ready PID\n" to descriptor 3 (when open) and waits for a signal. It dies
// with its parent, so a test that ends it ends its whole chain.
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/AccessNotificationGroup.h"

extern char** environ;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "test child: %s: %s\n", what.c_str(), std::strerror(errno));
    std::_Exit(90);
}

void reportReady() {
    if (::fcntl(3, F_GETFD) == -1) return;
    const std::string line = "ready " + std::to_string(::getpid()) + "\n";
    if (::write(3, line.data(), line.size()) < 0) fail("report");
    ::close(3);
}

int watchReadStamps(const std::string& path) {
    qb::AccessNotificationGroup group;
    if (!group.isActive()) return 80;
    group.track({path});
    if (group.markedCount() != 1) return 81;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char byte = 0;
    if (fd < 0 || ::read(fd, &byte, 1) < 0) fail("read " + path);
    ::close(fd);
    const auto own = group.takeReads().stamps;
    const auto it = own.find(path);
    if (it == own.end() || !it->second.byThisProcess || it->second.byOthers) return 82;
    reportReady();
    for (int i = 0; i < 500; ++i) {
        ::usleep(10000);
        const auto reads = group.takeReads().stamps;
        const auto other = reads.find(path);
        if (other != reads.end() && other->second.byOthers) return 0;
    }
    return 83;
}

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 91;

    int exitCode = -1;
    std::vector<int> listeners;
    for (int i = 1; i < argc; ++i) {
        const std::string action = argv[i];
        if (action.rfind("open:", 0) == 0) {
            const size_t colon = action.rfind(':');
            const std::string path = action.substr(5, colon - 5);
            const int count = std::atoi(action.c_str() + colon + 1);
            raiseDescriptorLimit();
            for (int n = 0; n < count; ++n)
                if (::open(path.c_str(), O_RDONLY) < 0) fail("open " + path);
        } else if (action.rfind("probe:", 0) == 0) {
            const int fd = ::open(action.c_str() + 6, O_RDONLY);
            return fd >= 0 ? 0 : errno;
        } else if (action.rfind("storm:", 0) == 0) {
            const size_t colon = action.rfind(':');
            const std::string path = action.substr(6, colon - 6);
            const int count = std::atoi(action.c_str() + colon + 1);
            int opened = 0;
            for (int n = 0; n < count; ++n) {
                const int fd = ::open(path.c_str(), O_RDONLY);
                if (fd >= 0) {
                    ++opened;
                    ::close(fd);
                }
            }
            return opened > 255 ? 255 : opened;
        } else if (action.rfind("connect:", 0) == 0) {
            const std::string path = action.substr(8);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                fail("connect " + path);
        } else if (action.rfind("listen:", 0) == 0) {
            const std::string path = action.substr(7);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            ::unlink(path.c_str());
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
                fail("listen " + path);
            listeners.push_back(fd);
        } else if (action.rfind("chdir:", 0) == 0) {
            if (::chdir(action.c_str() + 6) != 0) fail("chdir");
        } else if (action.rfind("chain:", 0) == 0) {
            const int depth = std::atoi(action.c_str() + 6);
            if (depth > 0) {
                const std::string next = "chain:" + std::to_string(depth - 1);
                char* childArgv[] = {argv[0], const_cast<char*>(next.c_str()), nullptr};
                pid_t child = 0;
                if (::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, childArgv, environ) != 0)
                    fail("spawn");
                // The deepest generation reports; this one only waits.
                ::close(3);
                for (;;) ::pause();
            }
        } else if (action.rfind("stamps:", 0) == 0) {
            return watchReadStamps(action.substr(7));
        } else if (action.rfind("read:", 0) == 0) {
            const int fd = std::atoi(action.c_str() + 5);
            ::usleep(static_cast<useconds_t>(std::atoi(action.c_str() + action.rfind(':') + 1)) * 1000);
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
                if (::write(1, buffer, static_cast<size_t>(n)) != n) fail("write");
        } else if (action.rfind("thread-exec:", 0) == 0) {
            std::thread([path = action.substr(12)] {
                char line[64];
                if (::read(0, line, sizeof line) <= 0) fail("read a line");
                const std::string name = path.substr(path.rfind('/') + 1);
                char* programArgv[] = {const_cast<char*>(name.c_str()), nullptr};
                ::execve(path.c_str(), programArgv, environ);
                fail("exec " + path);
            }).detach();
        } else if (action.rfind("exit:", 0) == 0) {
            exitCode = std::atoi(action.c_str() + 5);
        }
    }
    if (exitCode >= 0) return exitCode;
    reportReady();
    // Accepted connections stay open, as an agent keeps its clients'.
    while (!listeners.empty())
        if (::accept(listeners.front(), nullptr, nullptr) < 0 && errno != EINTR) break;
    for (;;) ::pause();
}
