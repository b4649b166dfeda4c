#include "platform/HeldProcessKeeper.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "platform/Logger.h"
#include "platform/ProcessTable.h"

namespace qb {

namespace {

// One message: a kind ('K' keep, with the pidfd attached; 'R' release), the pid, the start time.
constexpr size_t kMessageBytes = 1 + sizeof(int32_t) + sizeof(uint64_t);
constexpr char kKeep = 'K';
constexpr char kRelease = 'R';

struct Message {
    char kind = 0;
    pid_t pid = 0;
    uint64_t startTime = 0;
};

void encode(const Message& message, char (&bytes)[kMessageBytes]) {
    const int32_t pid = message.pid;
    bytes[0] = message.kind;
    std::memcpy(bytes + 1, &pid, sizeof pid);
    std::memcpy(bytes + 1 + sizeof pid, &message.startTime, sizeof message.startTime);
}

Message decode(const char (&bytes)[kMessageBytes]) {
    Message message;
    int32_t pid = 0;
    message.kind = bytes[0];
    std::memcpy(&pid, bytes + 1, sizeof pid);
    std::memcpy(&message.startTime, bytes + 1 + sizeof pid, sizeof message.startTime);
    message.pid = pid;
    return message;
}

struct Kept {
    ProcessHandle process;
    uint64_t startTime = 0;
};

enum class Received { message, nothing, closed };

// One message from the socket; every descriptor that came with it is owned by `passed`.
Received receive(int socketFd, bool wait, Message& message, ProcessHandle& passed) {
    char bytes[kMessageBytes];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    iovec io{bytes, sizeof bytes};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socketFd, &header, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Received::nothing;
        return Received::closed;
    }
    if (n == 0) return Received::closed;
    passed.reset();
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            auto handle = adoptProcessHandle(fd);
            if (!passed) passed = std::move(handle);  // any further one is closed here
        }
    }
    if (static_cast<size_t>(n) != kMessageBytes || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
        return Received::nothing;
    message = decode(bytes);
    return Received::message;
}

void apply(const Message& message, ProcessHandle passed, std::map<pid_t, Kept>& kept) {
    if (message.pid <= 0) return;
    if (message.kind == kKeep && passed) {
        kept[message.pid] = Kept{std::move(passed), message.startTime};
    } else if (message.kind == kRelease) {
        const auto it = kept.find(message.pid);
        if (it != kept.end() && it->second.startTime == message.startTime) kept.erase(it);
    }
}

// The signals a same-user process could send to end or wake the keeper before its time: all
// but those that cannot be caught and those the keeper's own faults raise.
bool isPoliteSignal(int signal) {
    return signal != SIGKILL && signal != SIGSTOP && signal != SIGSEGV && signal != SIGBUS && signal != SIGFPE &&
           signal != SIGILL && signal != SIGABRT && signal != SIGTRAP && signal != SIGSYS;
}

sigset_t politeSignals() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int signal = 1; signal < NSIG; ++signal)
        if (isPoliteSignal(signal)) ::sigaddset(&set, signal);
    return set;
}

// The keeper starts with them blocked (see launch); ignoring them drops any already pending,
// and only then are they let in.
void ignorePoliteSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal)
        if (isPoliteSignal(signal)) ::sigaction(signal, &ignore, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

int runHeldProcessKeeper(int socketFd, pid_t parentPid) {
    ignorePoliteSignals();
    // Our parent may already be gone: then getppid names someone else and nothing is kept yet
    // but what already waits in the socket.
    int parent = ::getppid() == parentPid ? pidfdOpen(parentPid, 0) : -1;
    bool parentGone = parent < 0;
    std::map<pid_t, Kept> kept;

    while (!parentGone) {
        pollfd fds[2] = {{socketFd, POLLIN, 0}, {parent, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            Message message;
            ProcessHandle passed;
            const Received got = receive(socketFd, false, message, passed);
            if (got == Received::closed) break;
            if (got == Received::message) apply(message, std::move(passed), kept);
            continue;
        }
        if (fds[1].revents) parentGone = true;
    }
    // What was sent before the end still counts.
    for (;;) {
        Message message;
        ProcessHandle passed;
        const Received got = receive(socketFd, false, message, passed);
        if (got != Received::message) break;
        apply(message, std::move(passed), kept);
    }
    if (parent >= 0) ::close(parent);

    const ProcessTable& table = ProcessTable::system();
    for (const auto& [pid, entry] : kept) {
        if (pidfdHasExited(*entry.process)) continue;
        const auto info = table.statInfo(pid);
        // The pidfd names the very process; the start time confirms it is the one we were told of.
        if (!info || info->startTime != entry.startTime) continue;
        pidfdSendSignal(*entry.process, SIGCONT);
    }
    return 0;
}

std::shared_ptr<KeeperProcess> KeeperProcess::launch(const std::string& keeperExecutable) {
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked from the first instruction on, so that no signal ends the keeper before it has
    // set them aside.
    const sigset_t blocked = politeSignals();
    sigset_t all;
    ::sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &blocked);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // A session of its own: a signal to our process group or a closed terminal does not reach it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string parent = std::to_string(::getpid());
    std::vector<char*> argv = {const_cast<char*>(keeperExecutable.c_str()), const_cast<char*>("--parent"),
                               const_cast<char*>(parent.c_str()), nullptr};
    char* noEnvironment[] = {nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, keeperExecutable.c_str(), &actions, &attributes, argv.data(), noEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pair[1]);
    if (error != 0) {
        ::close(pair[0]);
        Logger::error("keeper", "Cannot start " + keeperExecutable + ": " + std::strerror(error));
        return nullptr;
    }
    // Room for many messages: a keeper that stops reading must never block a hold.
    const int bytes = 1 << 20;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    return std::shared_ptr<KeeperProcess>(new KeeperProcess(pair[0], pid, adoptProcessHandle(pidfdOpen(pid, 0))));
}

std::string KeeperProcess::besideOwnExecutable() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return kProgramName;
    return (self.parent_path() / kProgramName).string();
}

KeeperProcess::KeeperProcess(int socketFd, pid_t pid, ProcessHandle handle)
    : socket_(socketFd), pid_(pid), handle_(std::move(handle)) {}

KeeperProcess::~KeeperProcess() {
    ::close(socket_);
    // It ends at once, having nothing left to continue after a normal stop; reap it if it has.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_ || (reaped < 0 && errno != EINTR)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool KeeperProcess::isReachable() const {
    std::lock_guard guard(lock_);
    return reachable_;
}

bool KeeperProcess::keep(pid_t pid, const ProcessHandle& process, uint64_t startTime) {
    if (!process) return false;
    return send(kKeep, pid, startTime, *process);
}

void KeeperProcess::release(pid_t pid, uint64_t startTime) { (void)send(kRelease, pid, startTime, -1); }

bool KeeperProcess::send(char kind, pid_t pid, uint64_t startTime, int passedFd) {
    char bytes[kMessageBytes];
    encode(Message{kind, pid, startTime}, bytes);
    iovec io{bytes, sizeof bytes};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passedFd >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passedFd, sizeof passedFd);
    }
    std::lock_guard guard(lock_);
    // Never waits: a keeper that does not read must not hold up a freeze.
    if (::sendmsg(socket_, &header, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(kMessageBytes)) return true;
    const int error = errno;
    if (reachable_) Logger::error("keeper", std::string("Keeper message not delivered: ") + std::strerror(error));
    if (error != EAGAIN && error != EWOULDBLOCK) reachable_ = false;
    return false;
}

}  // namespace qb
