#include "platform/LinuxProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include "platform/Descriptor.h"
#include "platform/FileSystem.h"
#include "platform/Pidfd.h"
#include "platform/ProcessExecutable.h"
#include "platform/UnixSocketDiag.h"

namespace qb {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// How the kernel gives a /proc file: built whole by each read (a process's own files), or a
// record list handed out a buffer at a time (/proc/net/unix, children).
enum class ProcText { whole, records };

// Reads at most maxBytes of a /proc file; absent when it cannot be opened or read.
std::optional<std::string> readProcFile(const std::string& path, size_t maxBytes, ProcText text = ProcText::whole) {
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    auto read = readCapped(fd.get(), maxBytes, text == ProcText::whole);
    if (!read.ok()) return std::nullopt;
    return std::move(read.bytes);
}

std::optional<std::string> readLink(int dirfd, const char* path) {
    char buffer[PATH_MAX + 16];
    const ssize_t n = ::readlinkat(dirfd, path, buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

bool parseDecimal(std::string_view text, uint64_t& out) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// The value after "Key:" on its own line of a status-like file.
std::optional<std::string_view> keyedLine(std::string_view text, std::string_view key) {
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t eol = text.find('\n', pos);
        const std::string_view line = text.substr(pos, eol == std::string_view::npos ? text.size() - pos : eol - pos);
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':')
            return line.substr(key.size() + 1);
        if (eol == std::string_view::npos) break;
        pos = eol + 1;
    }
    return std::nullopt;
}

std::string_view trimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A link target that names a file, with " (deleted)" dropped when the file was unlinked
// (a live file may really be called "x (deleted)").
std::optional<std::string> filePathOfLink(int dirfd, const char* name, std::string target) {
    if (target.empty() || target[0] != '/') return std::nullopt;
    if (endsWith(target, kDeletedSuffix)) {
        struct stat st {};
        if (::fstatat(dirfd, name, &st, 0) == 0 && st.st_nlink == 0) target.resize(target.size() - kDeletedSuffix.size());
    }
    return target;
}

bool isAllDigits(const char* name) {
    if (*name == '\0') return false;
    for (const char* p = name; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// The activity count: syscr + syscw of /proc/PID/io, or the run time of /proc/PID/schedstat.
enum class ActivitySource { io, schedstat };
std::optional<uint64_t> parseActivity(ActivitySource source, std::string_view text) {
    if (source == ActivitySource::schedstat) {
        uint64_t runtime = 0;
        if (parseDecimal(text.substr(0, text.find(' ')), runtime)) return runtime;
        return std::nullopt;
    }
    const auto reads = keyedLine(text, "syscr");
    const auto writes = keyedLine(text, "syscw");
    uint64_t r = 0, w = 0;
    if (reads && writes && parseDecimal(trimSpaces(*reads), r) && parseDecimal(trimSpaces(*writes), w)) return r + w;
    return std::nullopt;
}

// Both files are a few lines: one read of a small buffer takes all of it, and the kernel answers
// it for the process the descriptor was opened on, or not at all once that one has ended.
class ProcessActivityProbe final : public ActivityProbe {
public:
    static inline std::atomic<size_t> live{0};

    ProcessActivityProbe(Descriptor fd, ActivitySource source) : fd_(std::move(fd)), source_(source) { ++live; }
    ~ProcessActivityProbe() override { --live; }
    ProcessActivityProbe(const ProcessActivityProbe&) = delete;
    ProcessActivityProbe& operator=(const ProcessActivityProbe&) = delete;

    std::optional<uint64_t> read() const override {
        char buffer[512];
        ssize_t n;
        do n = ::pread(fd_.get(), buffer, sizeof buffer, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
        // Each line ends in a line feed: the last one is whole only when the read took it all.
        return parseActivity(source_, std::string_view(buffer, static_cast<size_t>(n)));
    }

private:
    Descriptor fd_;
    ActivitySource source_;
};

}  // namespace

LinuxProcessTable::LinuxProcessTable(std::string procRoot) : root_(std::move(procRoot)) {
    hasChildrenFiles_ = ::access((root_ + "/thread-self/children").c_str(), R_OK) == 0;
    struct stat st {};
    // Since Linux 6.2 stat of /proc/PID/fd gives the number of open descriptors.
    hasDescriptorCount_ = ::stat((root_ + "/self/fd").c_str(), &st) == 0 && st.st_size > 0;
    const auto ownRunTime = readProcFile(root_ + "/self/schedstat", 256);
    const auto runTime = ownRunTime ? parseActivity(ActivitySource::schedstat, *ownRunTime) : std::nullopt;
    keepsRunTimes_ = runTime && *runTime > 0;
}

std::string LinuxProcessTable::pidPath(pid_t pid, const char* leaf) const {
    std::string path = root_;
    path += '/';
    path += std::to_string(pid);
    if (*leaf) {
        path += '/';
        path += leaf;
    }
    return path;
}

std::vector<pid_t> LinuxProcessTable::listAllPIDs() const {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir(root_.c_str());
    if (!dir) return pids;
    pids.reserve(512);
    while (const dirent* entry = ::readdir(dir)) {
        if (!isAllDigits(entry->d_name)) continue;
        uint64_t value = 0;
        if (parseDecimal(entry->d_name, value) && value <= static_cast<uint64_t>(INT32_MAX))
            pids.push_back(static_cast<pid_t>(value));
    }
    ::closedir(dir);
    return pids;
}

std::optional<ProcessBsdInfo> LinuxProcessTable::statInfo(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    const auto stat = readProcFile(pidPath(pid, "stat"), 4096);
    if (!stat) return std::nullopt;
    auto info = parseProcStat(*stat);
    if (!info || info->pid != pid) return std::nullopt;
    return info;
}

bool LinuxProcessTable::processExists(pid_t pid) const {
    // Signal 0 is checked, never sent; EPERM is a process we may not signal.
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<uid_t> LinuxProcessTable::folderOwner(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    // A tenth of what reading the status file costs.
    const auto st = fileStatus(pidPath(pid, ""), LinkPolicy::follow);
    if (!st) return std::nullopt;
    return st->st_uid;
}

std::optional<bool> LinuxProcessTable::isOwnedBy(pid_t pid, uid_t uid) const {
    if (pid <= 0) return std::nullopt;
    // Without the right to signal anyone (CAP_KILL), a refused signal 0 means that neither the
    // process's real nor its saved uid is ours; an effective uid of ours beside them could only
    // have been set by root, which leaves the process undumpable and its folder root's. Root's
    // own "ours" is left to the folder: every undumpable process shows as root's there.
    if (uid != 0 && uid == ::getuid() && uid == ::geteuid() && ::kill(pid, 0) != 0) {
        if (errno == ESRCH) return std::nullopt;
        if (errno == EPERM) return false;
    }
    const auto owner = folderOwner(pid);
    if (!owner) return std::nullopt;
    return *owner == uid;
}

std::optional<ProcessBsdInfo> LinuxProcessTable::bsdInfo(pid_t pid) const {
    auto info = statInfo(pid);
    if (!info) return std::nullopt;
    const auto uid = effectiveUid(pid);
    if (!uid) return std::nullopt;
    info->uid = *uid;
    return info;
}

std::optional<uint32_t> LinuxProcessTable::effectiveUid(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    const auto status = readProcFile(pidPath(pid, "status"), 16384);
    if (!status) return std::nullopt;
    const auto uidLine = keyedLine(*status, "Uid");
    if (!uidLine) return std::nullopt;
    // "Uid:\treal\teffective\tsaved\tfs"
    std::string_view rest = trimSpaces(*uidLine);
    const size_t tab = rest.find_first_of("\t ");
    if (tab == std::string_view::npos) return std::nullopt;
    rest = trimSpaces(rest.substr(tab));
    const size_t end = rest.find_first_of("\t ");
    uint64_t euid = 0;
    if (!parseDecimal(rest.substr(0, end), euid) || euid > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(euid);
}

std::optional<PidfdInfo> LinuxProcessTable::heldProcess(int pidfd) const { return pidfdInfo(pidfd); }

std::optional<std::string> LinuxProcessTable::executablePath(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    auto target = readExecutableLink(AT_FDCWD, pidPath(pid, "exe").c_str());
    if (!target || target->empty()) return std::nullopt;
    return target;
}

std::optional<std::string> LinuxProcessTable::argumentBlock(pid_t pid, size_t maxBytes) const {
    if (pid <= 0) return std::nullopt;
    return argumentBlock(pid, maxBytes, executablePath(pid).value_or(std::string()));
}

std::optional<std::string> LinuxProcessTable::argumentBlock(pid_t pid, size_t maxBytes,
                                                            std::string_view executablePath) const {
    if (pid <= 0) return std::nullopt;
    const auto cmdline = readProcFile(pidPath(pid, "cmdline"), maxBytes + 1);
    if (!cmdline) return std::nullopt;
    // Longer than the reader takes: only the length matters then.
    if (cmdline->size() > maxBytes) return std::string(maxBytes + 1, '\0');
    const auto environ = readProcFile(pidPath(pid, "environ"), maxBytes + 1).value_or(std::string());
    std::string block = buildArgumentBlock(executablePath, *cmdline, environ);
    if (block.size() > maxBytes + 1) block.resize(maxBytes + 1);
    return block;
}

std::optional<std::string> LinuxProcessTable::commandLine(pid_t pid, size_t maxBytes) const {
    if (pid <= 0) return std::nullopt;
    return readProcFile(pidPath(pid, "cmdline"), maxBytes);
}

std::optional<std::string> LinuxProcessTable::currentWorkingDirectory(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    const std::string link = pidPath(pid, "cwd");
    auto target = readLink(AT_FDCWD, link.c_str());
    if (!target) return std::nullopt;
    return filePathOfLink(AT_FDCWD, link.c_str(), std::move(*target));
}

std::optional<pid_t> LinuxProcessTable::lastCreatedPID() const {
    // /proc/loadavg counts in the reader's own namespace: it speaks for the listing only when
    // /proc/self names our own pid there.
    const auto self = readLink(AT_FDCWD, (root_ + "/self").c_str());
    if (!self || *self != std::to_string(::getpid())) return std::nullopt;
    const auto text = readProcFile(root_ + "/loadavg", 256);
    if (!text) return std::nullopt;
    std::string_view line = *text;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    const size_t space = line.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    uint64_t value = 0;
    if (!parseDecimal(line.substr(space + 1), value) || value > static_cast<uint64_t>(INT32_MAX)) return std::nullopt;
    return static_cast<pid_t>(value);
}

std::optional<std::vector<pid_t>> LinuxProcessTable::processesHandedOutBetween(pid_t after, pid_t upTo,
                                                                             size_t limit) const {
    if (after < 0 || upTo < after || static_cast<size_t>(upTo - after) > limit) return std::nullopt;
    std::vector<pid_t> pids;
    for (pid_t pid = after + 1; pid <= upTo; ++pid) {
        // Most have ended by now: a look at the folder costs a tenth of reading the status file.
        if (!fileStatus(pidPath(pid, ""), LinkPolicy::follow)) continue;
        // A thread's folder is there too, though never listed: its status names another group.
        const auto status = readProcFile(pidPath(pid, "status"), 16384);
        if (!status) continue;
        const auto group = keyedLine(*status, "Tgid");
        uint64_t value = 0;
        if (group && parseDecimal(trimSpaces(*group), value) && value == static_cast<uint64_t>(pid)) pids.push_back(pid);
    }
    return pids;
}

std::vector<pid_t> LinuxProcessTable::childPIDs(pid_t pid, size_t limit) const {
    std::vector<pid_t> children;
    if (pid <= 0 || limit == 0) return children;
    auto add = [&](pid_t child) {
        if (std::find(children.begin(), children.end(), child) == children.end()) children.push_back(child);
    };
    if (hasChildrenFiles_) {
        DIR* dir = ::opendir(pidPath(pid, "task").c_str());
        if (!dir) return children;
        while (const dirent* entry = ::readdir(dir)) {
            if (!isAllDigits(entry->d_name)) continue;
            const auto text = readProcFile(pidPath(pid, "task") + "/" + entry->d_name + "/children", 65536, ProcText::records);
            if (!text) continue;
            std::string_view rest = *text;
            while (!rest.empty() && children.size() < limit) {
                const size_t space = rest.find(' ');
                uint64_t value = 0;
                if (parseDecimal(rest.substr(0, space), value) && value <= static_cast<uint64_t>(INT32_MAX))
                    add(static_cast<pid_t>(value));
                if (space == std::string_view::npos) break;
                rest.remove_prefix(space + 1);
            }
            if (children.size() >= limit) break;
        }
        ::closedir(dir);
        return children;
    }
    // Kernels built without CONFIG_PROC_CHILDREN: find the children by their parent field.
    for (pid_t candidate : listAllPIDs()) {
        const auto info = statInfo(candidate);
        if (info && info->ppid == pid) add(candidate);
        if (children.size() >= limit) break;
    }
    return children;
}

std::optional<uint32_t> LinuxProcessTable::openDescriptorCount(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    if (hasDescriptorCount_) {
        struct stat st {};
        if (::stat(pidPath(pid, "fd").c_str(), &st) != 0) return std::nullopt;
        return static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), UINT32_MAX));
    }
    const auto status = readProcFile(pidPath(pid, "status"), 16384);
    if (!status) return std::nullopt;
    const auto line = keyedLine(*status, "FDSize");
    uint64_t value = 0;
    if (!line || !parseDecimal(trimSpaces(*line), value)) return std::nullopt;
    return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
}

std::optional<uint64_t> LinuxProcessTable::activityCounter(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    if (const auto io = readProcFile(pidPath(pid, "io"), 4096))
        if (auto count = parseActivity(ActivitySource::io, *io)) return count;
    if (const auto sched = readProcFile(pidPath(pid, "schedstat"), 256))
        return parseActivity(ActivitySource::schedstat, *sched);
    return std::nullopt;
}

std::unique_ptr<ActivityProbe> LinuxProcessTable::openActivityProbe(pid_t pid, ProbedActivity counted) const {
    if (pid <= 0) return nullptr;
    // A quarter of what the process may open, at most 4,096: the probes never crowd out the
    // descriptors the kernel gate and the rest need.
    static const size_t budget = std::min<size_t>(raiseDescriptorLimit() / 4, 4096);
    if (ProcessActivityProbe::live.load(std::memory_order_relaxed) >= budget) return nullptr;
    // The run time alone needs no permission check and no walk over the threads; a kernel that
    // keeps no run times shows 0 for every thread, and the system calls stand in.
    const bool runTimeAlone = counted == ProbedActivity::mainThreadRunTime && keepsRunTimes_;
    for (const auto source : {ActivitySource::io, ActivitySource::schedstat}) {
        if (runTimeAlone && source == ActivitySource::io) continue;
        Descriptor fd(::open(pidPath(pid, source == ActivitySource::io ? "io" : "schedstat").c_str(),
                             O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!fd) continue;
        auto probe = std::make_unique<ProcessActivityProbe>(std::move(fd), source);
        if (probe->read()) return probe;
    }
    return nullptr;
}

std::optional<std::vector<DescriptorEntry>> LinuxProcessTable::descriptors(pid_t pid, size_t limit) const {
    if (pid <= 0) return std::nullopt;
    const int dirfd = ::open(pidPath(pid, "fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(dirfd);
    if (!dir) {
        ::close(dirfd);
        return std::nullopt;
    }
    std::vector<int> fds;
    while (fds.size() < limit) {
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        if (!isAllDigits(entry->d_name)) continue;
        uint64_t value = 0;
        if (parseDecimal(entry->d_name, value) && value <= static_cast<uint64_t>(INT32_MAX))
            fds.push_back(static_cast<int>(value));
    }
    std::vector<DescriptorEntry> entries;
    entries.reserve(fds.size());
    const int fdDir = ::dirfd(dir);
    for (int fd : fds) {
        const std::string name = std::to_string(fd);
        auto target = readLink(fdDir, name.c_str());
        if (!target) continue;  // closed since the listing
        DescriptorEntry entry;
        entry.fd = fd;
        constexpr std::string_view kSocket = "socket:[";
        if (target->compare(0, kSocket.size(), kSocket) == 0 && target->back() == ']') {
            uint64_t inode = 0;
            if (parseDecimal(std::string_view(*target).substr(kSocket.size(), target->size() - kSocket.size() - 1), inode)) {
                entry.kind = DescriptorKind::socket;
                entry.socketInode = inode;
            }
        } else if (auto path = filePathOfLink(fdDir, name.c_str(), std::move(*target))) {
            entry.kind = DescriptorKind::file;
            entry.path = std::move(*path);
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return entries;
}

std::optional<std::string> LinuxProcessTable::descriptorPath(pid_t pid, int fd) const {
    if (pid <= 0 || fd < 0) return std::nullopt;
    const std::string link = pidPath(pid, "fd") + "/" + std::to_string(fd);
    auto target = readLink(AT_FDCWD, link.c_str());
    if (!target) return std::nullopt;
    return filePathOfLink(AT_FDCWD, link.c_str(), std::move(*target));
}

std::optional<UnixSocketInfo> LinuxProcessTable::unixSocket(uint64_t inode) const { return lookupUnixSocket(inode); }

std::vector<ListeningUnixSocket> LinuxProcessTable::listeningUnixSockets() const {
    const auto text = readProcFile(root_ + "/net/unix", 64u << 20, ProcText::records);
    if (!text) return {};
    return parseProcNetUnix(*text);
}

}  // namespace qb
