#include "engine/EndpointSecurityBridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/Descriptor.h"
#include "platform/DispatchQueue.h"
#include "platform/FileSystem.h"
#include "platform/Logger.h"
#include "platform/Pidfd.h"
#include "platform/ProcessExecutable.h"

namespace qb {

namespace {

using SteadyClock = std::chrono::steady_clock;
using ProcessKey = EndpointSecurityBridge::ProcessKey;

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileIdHash {
    size_t operator()(const FileId& id) const noexcept {
        return std::hash<uint64_t>()(static_cast<uint64_t>(id.ino) * 1000003u ^ static_cast<uint64_t>(id.dev));
    }
};

FileId fileId(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// A marked object: which given path it came under and its path in that path's form.
struct MarkRef {
    uint32_t root = 0;
    std::string vaultPath;
    bool folder = false;
};
using MarkIndex = std::unordered_map<FileId, MarkRef, FileIdHash>;

struct Decision {
    bool allow = true;
    SteadyClock::time_point decidedAt;
    uint64_t epoch = 0;
};

// Whether each process's pidfd has an inode of its own (a pidfd file system): then that inode
// names one process lifetime, never reused.
bool pidfdsNameProcesses() {
    const Descriptor own(pidfdOpen(::getpid()));
    const Descriptor parent(pidfdOpen(::getppid()));
    const auto a = descriptorStatus(own.get());
    const auto b = descriptorStatus(parent.get());
    return a && b && a->st_ino != b->st_ino;
}

std::optional<FileId> executableOf(pid_t pid) {
    const auto st = executableStatus(pid);
    if (!st) return std::nullopt;
    return fileId(*st);
}

// Opens an object for marking without moving its access time.
Descriptor openForMark(int dirFd, const char* name, bool folder) {
    return openForReading(dirFd, name, folder, LinkPolicy::refuse, true);
}
Descriptor openForMark(const std::string& path, bool folder) {
    return openForReading(path, folder, LinkPolicy::follow, true);
}

bool sameObject(const Descriptor& fd, FileId id) {
    const auto st = descriptorStatus(fd.get());
    return st && fileId(*st) == id;
}

}  // namespace

// A live group with its reader and workers. Marks are placed only under the bridge's lock.
struct EndpointSecurityBridge::Client {
    struct Job {
        uint64_t id = 0;
        int fd = -1;
        pid_t pid = 0;
        FileId file;
        bool folder = false;
    };
    // A process a worker identified: while its pidfd shows it alive and no exec of it was
    // reported, its pid names it.
    struct KnownProcess {
        ProcessHandle handle;
        ProcessKey key;
    };
    struct Pending {
        int fd = -1;
        SteadyClock::time_point deadline;
        pid_t pid = 0;
        FileId file;
        bool folder = false;
        std::optional<KnownProcess> opener;  // as the worker deciding it identified it
    };

    Client(std::unique_ptr<OpenPermissionGroup> group, const Options& options, const ProcessTable& table,
           std::shared_ptr<Tally> tally, Handlers handlers)
        : group(std::move(group)),
          ownPid(::getpid()),
          budget(options.answerBudget),
          allowReuse(options.allowReuse),
          denyReuse(options.denyReuse),
          table(table),
          tally(std::move(tally)),
          handler(std::move(handlers.authOpen)),
          unjudged(std::move(handlers.unjudgedOpen)),
          execReports(std::move(handlers.execs)),
          pidfdSerials(pidfdsNameProcesses()) {
        const size_t count = options.workers == 0 ? 1 : options.workers;
        for (size_t i = 0; i < count; ++i) {
            workers.push_back(std::make_unique<DispatchQueue>("pro.quellbarrow.es-worker"));
            workers.back()->async([] { (void)setCurrentThreadNice(kWorkerNice); });
            idleWorkers.push_back(i);
        }
        reports = std::make_unique<DispatchQueue>("pro.quellbarrow.es-budget");
    }

    ~Client() { shutDown(); }

    // Under a storm of openers the reader and the workers must still get the CPU they need to
    // answer in time: they run ahead of ordinary processes where we may raise them (as root).
    // The reader is raised only while openers press on it: raised, it preempts the opener it
    // answers on a shared CPU, which costs every quiet round trip a context switch.
    static constexpr int kReaderStormNice = -15;
    static constexpr int kWorkerNice = -10;
    static constexpr size_t kStormBatch = 8;
    static constexpr auto kStormCalm = std::chrono::seconds(2);

    void startReader() {
        reader = std::thread([this] {
            readerNice = currentThreadNice();
            readLoop();
        });
    }

    void shutDown() {
        if (reader.joinable()) {
            stopping.store(true);
            group->wake();
            reader.join();
        }
        {
            std::lock_guard guard(lock);
            queues.clear();
            ready.clear();
        }
        // A running handler ends first; its answer finds its open answered already.
        workers.clear();
        reports.reset();
    }

    // --- answers -----------------------------------------------------------------------------

    void respond(int eventFd, bool allow) {
        const int error = group->answer(eventFd, allow);
        if (error == 0) return;
        const uint64_t count = ++tally->replyErrors;
        // Every error on its own line would flood the log under a storm.
        if (count <= 16 || count % 1024 == 0)
            Logger::error("kernel-authorization", "Answer to an open could not be written: " +
                                                      std::string(std::strerror(error)) + " (" +
                                                      std::to_string(count) + " so far)");
    }

    bool claim(uint64_t id, int& eventFd) {
        std::lock_guard guard(lock);
        const auto it = pending.find(id);
        if (it == pending.end()) return false;
        eventFd = it->second.fd;
        pending.erase(it);
        return true;
    }

    // The reusable decision for this process and root, under `lock`.
    std::optional<bool> reusableLocked(const ProcessKey& key, uint32_t root, SteadyClock::time_point now) const {
        const auto it = decisions.find({key, root});
        if (it == decisions.end() || it->second.epoch != tally->epoch.load()) return std::nullopt;
        const auto age = now - it->second.decidedAt;
        if (age > (it->second.allow ? allowReuse : denyReuse)) return std::nullopt;
        return it->second.allow;
    }

    // --- reader thread: reads, answers, never opens a file ------------------------------------

    void readLoop() {
        std::vector<OpenPermissionGroup::Event> events;
        OpenPermissionGroup::Execs execs;
        while (!stopping.load()) {
            events.clear();
            execs.processes.clear();
            execs.missed = false;
            execs.watched = false;  // unless the group says so
            execs.sourceError = 0;
            group->waitForEvents(pollTimeoutMs(), events, execs);
            if (stopping.load()) {
                for (const auto& event : events) respond(event.fd, true);
                break;
            }
            forgetExecsOnReader(execs);
            for (const auto& event : events) take(event);
            const Backlog backlog = answerExpired();
            keepUpOnReader(events.size() >= kStormBatch || backlog.waiting > workers.size() || backlog.budgetAnswers > 0);
        }
        allowAll();
    }

    // Raises the reader while openers press on it, back to where it started once they have been
    // calm.
    void keepUpOnReader(bool pressed) {
        const auto now = SteadyClock::now();
        if (pressed) {
            lastPressure = now;
            if (!readerRaised && readerNice > kReaderStormNice) readerRaised = setCurrentThreadNice(kReaderStormNice);
        } else if (readerRaised && now - lastPressure > kStormCalm) {
            readerRaised = !setCurrentThreadNice(readerNice);
        }
    }

    int pollTimeoutMs() {
        std::lock_guard guard(lock);
        if (pending.empty()) return -1;
        const auto left = pending.begin()->second.deadline - SteadyClock::now();
        if (left <= SteadyClock::duration::zero()) return 0;
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

    // Before the batch's opens are taken: a pid that started a new program is not the process
    // decided before, so its next open goes to a worker, which identifies it again. Without exec
    // reports no pid is known at all: every open goes to a worker.
    void forgetExecsOnReader(const OpenPermissionGroup::Execs& execs) {
        if (execs.watched && !execs.missed && execs.processes.empty()) return;
        bool lost = false;
        {
            std::lock_guard guard(lock);
            lost = !execs.watched && execsWatched;
            if (lost) execsWatched = false;
            const bool forgetAll = execs.missed || lost;
            if (forgetAll) {
                known.clear();
                for (auto& entry : identifying) entry.second = true;
            } else {
                for (const pid_t pid : execs.processes) {
                    known.erase(pid);
                    if (const auto it = identifying.find(pid); it != identifying.end()) it->second = true;
                }
            }
        }
        execReports.post(execs.processes, execs.missed || lost);
        if (lost)
            Logger::error("kernel-authorization", "No exec reports (" + std::string(std::strerror(execs.sourceError)) +
                                                      "): each open of a vault file is judged by a worker, which "
                                                      "identifies its process every time");
    }

    // The process a worker identified at this pid, while it lives; under `lock`. The pid of an
    // opener waiting for our answer cannot be another process's while the one we know is alive.
    const KnownProcess* knownLocked(pid_t pid) {
        if (!execsWatched) return nullptr;
        const auto it = known.find(pid);
        if (it == known.end()) return nullptr;
        if (pidfdHasExited(*it->second.handle)) {
            known.erase(it);
            return nullptr;
        }
        return &it->second;
    }

    void take(const OpenPermissionGroup::Event& event) {
        if (event.pid == ownPid || !event.isOpen) {
            respond(event.fd, true);
            return;
        }
        const auto st = descriptorStatus(event.fd);
        const bool folder = st && S_ISDIR(st->st_mode);
        const FileId file = st ? fileId(*st) : FileId{};
        if (!folder) ++tally->events;
        const auto now = SteadyClock::now();
        std::optional<bool> answer;
        std::optional<size_t> worker;
        {
            std::lock_guard guard(lock);
            const auto mark = index.find(file);
            if (folder && mark != index.end()) {
                answer = true;  // listing a marked folder shows no secret; its files are asked
            } else if (mark != index.end() && !folder) {
                if (const KnownProcess* process = knownLocked(event.pid))
                    answer = reusableLocked(process->key, mark->second.root, now);
                if (answer) ++tally->byReuse;
            }
            if (!answer) {
                const uint64_t id = nextId++;
                pending.emplace(id, Pending{event.fd, now + budget, event.pid, file, folder, std::nullopt});
                auto [queue, created] = queues.try_emplace(event.pid);
                queue->second.push_back(Job{id, event.fd, event.pid, file, folder});
                if (created) ready.push_back(event.pid);
                if (!idleWorkers.empty()) {
                    worker = idleWorkers.back();
                    idleWorkers.pop_back();
                }
            }
        }
        if (answer) {
            respond(event.fd, *answer);
            return;
        }
        if (worker) workers[*worker]->async([this, w = *worker] { serveOnQueue(w); });
    }

    struct Backlog {
        size_t waiting = 0;        // opens still waiting for a worker
        size_t budgetAnswers = 0;  // answered now because their budget ran out
    };

    // Answers every open whose budget ran out: from that process's last decision for that
    // vault, else allowed (and reported once per process and vault).
    Backlog answerExpired() {
        struct Due {
            int fd;
            bool allow;
            std::optional<AuthOpenEvent> report;
        };
        std::vector<Due> due;
        Backlog backlog;
        {
            std::lock_guard guard(lock);
            const auto now = SteadyClock::now();
            while (!pending.empty() && pending.begin()->second.deadline <= now) {
                Pending& waiting = pending.begin()->second;
                Due answer{waiting.fd, true, std::nullopt};
                const auto mark = index.find(waiting.file);
                const uint32_t root = mark != index.end() ? mark->second.root : UINT32_MAX;
                const KnownProcess* process =
                    waiting.folder ? nullptr : waiting.opener ? &*waiting.opener : knownLocked(waiting.pid);
                std::optional<bool> last;
                if (process && mark != index.end()) {
                    const auto it = decisions.find({process->key, root});
                    if (it != decisions.end() && it->second.epoch == tally->epoch.load()) last = it->second.allow;
                }
                // A folder made since the marks were placed is allowed: it shows no secret.
                if (!waiting.folder) ++tally->byBudget;
                if (last) {
                    answer.allow = *last;
                } else if (!waiting.folder) {
                    ++tally->allowedByBudget;
                    const std::pair<pid_t, uint64_t> reportKey{waiting.pid, process ? process->key.startTime : 0};
                    if (reported.size() >= kMaxDecisions) reported.clear();
                    if (unjudged && reported.insert({reportKey, root}).second) {
                        AuthOpenEvent report;
                        report.pid = waiting.pid;
                        if (process) {
                            report.process = process->key;
                            report.opener = AuditToken{waiting.pid, process->key.startTime, process->handle};
                        }
                        if (mark != index.end()) {
                            report.markedPath = mark->second.vaultPath;
                            report.markedRoot = roots[root];
                        }
                        answer.report = std::move(report);
                    }
                }
                due.push_back(std::move(answer));
                pending.erase(pending.begin());
            }
            backlog = {pending.size(), due.size()};
        }
        for (auto& answer : due) {
            if (answer.report) {
                // Read before the answer: the descriptor goes with it.
                answer.report->path = descriptorPath(answer.fd);
                if (answer.report->path.empty()) answer.report->path = answer.report->markedPath;
            }
            respond(answer.fd, answer.allow);
            if (answer.report && !answer.report->path.empty())
                reports->async([this, report = std::move(*answer.report)]() mutable {
                    if (!report.opener && report.pid > 0) {
                        // Not identified yet: the process at that pid now, if it is the opener still.
                        if (const auto identity = identify(report.pid)) {
                            report.opener = AuditToken{report.pid, identity->key.startTime, identity->handle};
                            report.process = identity->key;
                        }
                    }
                    unjudged(report);
                });
        }
        return backlog;
    }

    void allowAll() {
        std::vector<int> due;
        {
            std::lock_guard guard(lock);
            for (const auto& [id, waiting] : pending) due.push_back(waiting.fd);
            pending.clear();
        }
        for (const int fd : due) respond(fd, true);
    }

    // --- workers: the processes in turn, one open of each at a time ---------------------------

    void serveOnQueue(size_t worker) {
        for (;;) {
            Job job;
            pid_t queueKey = 0;
            {
                std::lock_guard guard(lock);
                if (stopping.load() || ready.empty()) {
                    idleWorkers.push_back(worker);
                    return;
                }
                queueKey = ready.front();
                ready.pop_front();
                auto& queue = queues[queueKey];
                job = std::move(queue.front());
                queue.pop_front();
            }
            decideOnQueue(job);
            std::lock_guard guard(lock);
            const auto it = queues.find(queueKey);
            if (it == queues.end()) continue;  // cleared by a stop
            if (it->second.empty())
                queues.erase(it);
            else
                ready.push_back(queueKey);
        }
    }

    bool isPending(uint64_t id) {
        std::lock_guard guard(lock);
        return pending.count(id) != 0;
    }

    void finish(uint64_t id, bool allow, std::atomic<uint64_t>* counter) {
        int eventFd = -1;
        if (!claim(id, eventFd)) return;
        if (counter) ++*counter;
        respond(eventFd, allow);
    }

    // The mark an event came from: the file's own, or the folder's for a file made since (which
    // is then marked itself, as is a folder made since).
    std::optional<MarkRef> markOf(const Job& job, const std::string& path) {
        {
            std::lock_guard guard(lock);
            const auto it = index.find(job.file);
            if (it != index.end()) return it->second;
        }
        const size_t slash = path.rfind('/');
        if (path.empty() || slash == std::string::npos) return std::nullopt;
        const auto parent = fileStatus(slash == 0 ? "/" : path.substr(0, slash), LinkPolicy::follow);
        if (!parent) return std::nullopt;
        std::lock_guard guard(lock);
        const auto folder = index.find(fileId(*parent));
        if (folder == index.end() || !folder->second.folder) return std::nullopt;
        MarkRef ref{folder->second.root, folder->second.vaultPath + path.substr(slash), job.folder};
        if (index.size() < roots.size() + kMaxTreeMarks && group->mark(job.fd, job.folder) == 0)
            index.emplace(job.file, ref);
        return ref;
    }

    // Identifies the process at the pid: its pidfd, start time and executable.
    std::optional<KnownProcess> identify(pid_t pid) const {
        if (pid <= 0) return std::nullopt;
        ProcessHandle handle = adoptProcessHandle(pidfdOpen(pid));
        if (!handle) return std::nullopt;
        const auto info = table.statInfo(pid);
        const auto executable = executableOf(pid);
        // Read before the pidfd check, so what was read is this process's.
        if (!info || !executable || pidfdHasExited(*handle)) return std::nullopt;
        // A pid reused within one clock tick would otherwise be taken for the process before it.
        const auto pidfdStatus = pidfdSerials ? descriptorStatus(*handle) : std::nullopt;
        const uint64_t serial = pidfdStatus ? static_cast<uint64_t>(pidfdStatus->st_ino) : 0;
        return KnownProcess{std::move(handle),
                            ProcessKey{pid, info->startTime, serial, executable->dev, executable->ino}};
    }

    // The opener as known, or identified now and remembered for the reader.
    std::optional<KnownProcess> processOf(pid_t pid) {
        {
            std::lock_guard guard(lock);
            if (const KnownProcess* process = knownLocked(pid)) return *process;
            // One worker at a time serves a pid. An exec reported while it reads tells that what
            // it read may be the program before: used for this open, it is not kept.
            identifying.insert_or_assign(pid, false);
        }
        auto identity = identify(pid);
        std::lock_guard guard(lock);
        const auto reading = identifying.find(pid);
        const bool stale = reading == identifying.end() || reading->second;
        if (reading != identifying.end()) identifying.erase(reading);
        if (!identity || stale || !execsWatched) return identity;
        if (known.size() >= kMaxKnownProcesses) {
            std::erase_if(known, [](const auto& entry) { return pidfdHasExited(*entry.second.handle); });
            if (known.size() >= kMaxKnownProcesses) known.clear();
        }
        known.insert_or_assign(pid, *identity);
        return identity;
    }

    void decideOnQueue(const Job& job) {
        if (!isPending(job.id)) return;  // the budget ran out while it queued
        AuthOpenEvent event;
        event.pid = job.pid;
        event.path = descriptorPath(job.fd);
        const auto mark = markOf(job, event.path);
        if (job.folder) {
            finish(job.id, true, nullptr);  // marked now if it belongs; a folder shows no secret
            return;
        }
        if (event.path.empty()) event.path = mark ? mark->vaultPath : std::string();
        if (event.path.empty()) {
            // Neither a path nor a mark: nothing the handler could judge it by.
            finish(job.id, true, &tally->byHandler);
            return;
        }
        std::optional<ProcessKey> key;
        if (auto process = processOf(job.pid)) {
            key = process->key;
            event.opener = AuditToken{job.pid, process->key.startTime, process->handle};
            event.process = key;
            std::lock_guard guard(lock);
            if (const auto it = pending.find(job.id); it != pending.end()) it->second.opener = std::move(process);
        }
        std::optional<uint32_t> root;
        if (mark) {
            root = mark->root;
            event.markedPath = mark->vaultPath;
            std::lock_guard guard(lock);
            event.markedRoot = roots[*root];
        }
        // Read before the handler runs: a change of rules or vaults while it judges ends this
        // decision's reuse.
        const uint64_t decidedEpoch = tally->epoch.load();
        if (key && root) {
            std::optional<bool> reused;
            {
                std::lock_guard guard(lock);
                reused = reusableLocked(*key, *root, SteadyClock::now());
            }
            if (reused) {
                finish(job.id, *reused, &tally->byReuse);
                return;
            }
        }
        bool allow = true;
        try {
            allow = handler(event);
        } catch (...) {
            allow = true;  // as when the budget runs out
        }
        if (key && root) {
            std::lock_guard guard(lock);
            if (decidedEpoch == tally->epoch.load()) {
                if (decisions.size() >= kMaxDecisions) decisions.clear();
                decisions[{*key, *root}] = Decision{allow, SteadyClock::now(), decidedEpoch};
            }
        }
        finish(job.id, allow, &tally->byHandler);
    }

    // --- marks (under the bridge's lock) ----------------------------------------------------

    struct Walk {
        MarkIndex placed;
        size_t treeMarks = 0;
        bool complete = true;
    };

    // Marks one object found below a given path (or keeps the mark it has); false past the bound.
    bool markEntry(Walk& walk, const MarkIndex& previous, int dirFd, const char* name, const struct stat& st,
                   const MarkRef& ref) {
        if (walk.placed.count(fileId(st)) != 0) return true;
        if (walk.treeMarks >= kMaxTreeMarks) return false;
        bool marked = previous.count(fileId(st)) != 0;
        if (!marked) {
            const Descriptor fd = openForMark(dirFd, name, ref.folder);
            marked = sameObject(fd, fileId(st)) && group->mark(fd.get(), ref.folder) == 0;
        }
        if (marked) {
            walk.placed.emplace(fileId(st), ref);
            ++walk.treeMarks;
        }
        return true;
    }

    // Marks the paths, every folder below them, then the files in those folders; then removes
    // the marks no longer wanted. False when an existing given path could not be marked.
    bool placeMarks(const std::vector<std::string>& paths) {
        MarkIndex previous;
        std::vector<std::string> previousRoots;
        {
            std::lock_guard guard(lock);
            previous = index;
            previousRoots = roots;
        }
        Walk walk;
        struct Folder {
            std::string path;
            FileId id;
            uint32_t root;
            std::string vaultPath;
            bool followsLink;
        };
        std::vector<Folder> level, folders;

        for (uint32_t root = 0; root < paths.size(); ++root) {
            const std::string& path = paths[root];
            if (path.empty() || path.front() != '/') continue;
            // Follows a final link: a linked folder is marked where it really is.
            const auto status = fileStatus(path, LinkPolicy::follow);
            if (!status) continue;  // missing: nothing to guard
            const struct stat& st = *status;
            const bool folder = S_ISDIR(st.st_mode);
            if ((!folder && !S_ISREG(st.st_mode)) || walk.placed.count(fileId(st)) != 0) continue;
            bool marked = previous.count(fileId(st)) != 0;
            if (!marked) {
                const Descriptor fd = openForMark(path, folder);
                marked = sameObject(fd, fileId(st)) && group->mark(fd.get(), folder) == 0;
            }
            if (!marked) {
                walk.complete = false;
                continue;
            }
            walk.placed.emplace(fileId(st), MarkRef{root, path, folder});
            if (folder) level.push_back({path, fileId(st), root, path, true});
        }

        // Folders first, breadth first over every tree at once, so each given path is covered at
        // its top first; the files of the marked folders after them.
        bool room = true;
        while (!level.empty() && room) {
            std::vector<Folder> next;
            for (const auto& folder : level) {
                folders.push_back(folder);
                if (!room) continue;
                forEachEntry(folder, [&](int dirFd, const char* name, const struct stat& st) {
                    if (!S_ISDIR(st.st_mode) || !room) return;
                    const std::string vaultPath = folder.vaultPath + "/" + name;
                    const bool known = walk.placed.count(fileId(st)) != 0;
                    room = markEntry(walk, previous, dirFd, name, st, MarkRef{folder.root, vaultPath, true});
                    if (room && !known && walk.placed.count(fileId(st)) != 0)
                        next.push_back({folder.path + "/" + name, fileId(st), folder.root, vaultPath, false});
                });
            }
            level = std::move(next);
        }
        for (const auto& folder : folders) {
            if (!room) break;
            forEachEntry(folder, [&](int dirFd, const char* name, const struct stat& st) {
                if (!S_ISREG(st.st_mode) || !room) return;
                room = markEntry(walk, previous, dirFd, name, st, MarkRef{folder.root, folder.vaultPath + "/" + name, false});
            });
        }
        if (!room)
            Logger::error("kernel-authorization", "Mark bound of " + std::to_string(kMaxTreeMarks) +
                                                      " reached: deeper folders are not guarded");

        // A mark no longer wanted goes when its object is still where it was marked; one that
        // moved keeps its mark (and its place in the index while its path is still given).
        for (const auto& [id, ref] : previous) {
            if (walk.placed.count(id) != 0) continue;
            const std::string& oldRoot = previousRoots[ref.root];
            uint32_t newRoot = UINT32_MAX;
            for (uint32_t i = 0; i < paths.size(); ++i)
                if (paths[i] == oldRoot) newRoot = i;
            const Descriptor fd = openForMark(ref.vaultPath, ref.folder);
            if (sameObject(fd, id)) {
                (void)group->unmark(fd.get(), ref.folder);
            } else if (newRoot != UINT32_MAX && walk.treeMarks < kMaxTreeMarks) {
                walk.placed.emplace(id, MarkRef{newRoot, ref.vaultPath, ref.folder});
                ++walk.treeMarks;
            }
        }

        std::lock_guard guard(lock);
        if (paths != roots) {
            ++tally->epoch;
            decisions.clear();
            reported.clear();
        }
        roots = paths;
        index = std::move(walk.placed);
        return walk.complete;
    }

    template <typename Visit>
    void forEachEntry(const auto& folder, Visit visit) {
        const Descriptor fd =
            openForReading(folder.path, true, folder.followsLink ? LinkPolicy::follow : LinkPolicy::refuse);
        if (!sameObject(fd, folder.id)) return;  // replaced since it was marked
        forEachFolderEntry(fd.get(), visit);
    }

    size_t markCount() {
        std::lock_guard guard(lock);
        return index.size();
    }

    static constexpr size_t kMaxDecisions = 65536;
    // Each keeps a pidfd open (the group raises the descriptor limit).
    static constexpr size_t kMaxKnownProcesses = 4096;

    const std::unique_ptr<OpenPermissionGroup> group;
    const pid_t ownPid;
    const std::chrono::milliseconds budget;
    const std::chrono::milliseconds allowReuse;
    const std::chrono::milliseconds denyReuse;
    const ProcessTable& table;
    const std::shared_ptr<Tally> tally;
    const AuthOpenHandler handler;
    const UnjudgedOpenHandler unjudged;
    ExecReportRelay execReports;
    const bool pidfdSerials;

    std::mutex lock;  // everything below
    MarkIndex index;
    std::vector<std::string> roots;
    std::map<std::pair<ProcessKey, uint32_t>, Decision> decisions;  // current while of tally->epoch
    std::unordered_map<pid_t, KnownProcess> known;  // used only while execsWatched
    std::unordered_map<pid_t, bool> identifying;    // pids a worker reads now: true once one exec'd
    // Until a wait reports no exec source; never again after. Nothing is known before the
    // first wait's report has been taken, as every open comes with a wait.
    bool execsWatched = true;
    std::set<std::pair<std::pair<pid_t, uint64_t>, uint32_t>> reported;  // (pid, start time), root
    std::map<uint64_t, Pending> pending;  // ids grow with their deadlines
    uint64_t nextId = 1;
    std::map<pid_t, std::deque<Job>> queues;  // by opener; present while queued or being served
    std::deque<pid_t> ready;                   // queues waiting for a worker, in turn
    std::vector<size_t> idleWorkers;

    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<DispatchQueue>> workers;
    std::unique_ptr<DispatchQueue> reports;
    std::thread reader;
    // The reader's own: the nice it started at, whether it runs raised, and when openers last
    // pressed on it.
    int readerNice = 0;
    bool readerRaised = false;
    SteadyClock::time_point lastPressure;
};

EndpointSecurityBridge::EndpointSecurityBridge(std::chrono::milliseconds answerBudget, const ProcessTable& table)
    : EndpointSecurityBridge(Options{.answerBudget = answerBudget, .table = &table, .openGroup = {}, .workers = kWorkers,
                                    .allowReuse = kAllowReuse, .denyReuse = kDenyReuse}) {}

EndpointSecurityBridge::EndpointSecurityBridge(Options options)
    : options_(std::move(options)), table_(options_.table ? *options_.table : ProcessTable::system()) {}

EndpointSecurityBridge::~EndpointSecurityBridge() { EndpointSecurityBridge::stop(); }

EndpointSecurityStatus EndpointSecurityBridge::status() const {
    std::lock_guard guard(statusLock_);
    return status_;
}

void EndpointSecurityBridge::storeStatus(EndpointSecurityStatus status) {
    std::lock_guard guard(statusLock_);
    status_ = std::move(status);
}

EndpointSecurityStatus EndpointSecurityBridge::statusForClientError(int errorNumber, uid_t effectiveUid) {
    switch (errorNumber) {
    case EPERM:
        // Root without CAP_SYS_ADMIN (a container) lacks what no ordinary user has either.
        return effectiveUid != 0 ? EndpointSecurityStatus::rootPrivilegesRequired()
                                 : EndpointSecurityStatus::entitlementNotPresent();
    case EINVAL:
        return EndpointSecurityStatus::error("Invalid argument");
    case EMFILE:
        return EndpointSecurityStatus::error("Too many ES clients");
    default:
        return EndpointSecurityStatus::error("ES code " + std::to_string(errorNumber));
    }
}

EndpointSecurityStatus EndpointSecurityBridge::start(const std::vector<std::string>& markedPaths,
                                                     Handlers handlers) {
    std::lock_guard guard(lock_);
    if (client_) return status();

    int error = 0;
    auto group = options_.openGroup ? options_.openGroup(error) : OpenPermissionGroup::openLinux(error);
    if (!group) {
        auto refused = statusForClientError(error != 0 ? error : EINVAL, ::geteuid());
        storeStatus(refused);
        return refused;
    }

    std::unique_ptr<Client> client;
    try {
        client = std::make_unique<Client>(std::move(group), options_, table_, tally_, std::move(handlers));
        // Reading before any mark exists: our own opens while marking are answered at once.
        client->startReader();
    } catch (const std::system_error& e) {
        client.reset();
        auto failed = statusForClientError(e.code().value(), ::geteuid());
        storeStatus(failed);
        return failed;
    }

    if (!client->placeMarks(markedPaths)) {
        client.reset();
        auto failed = EndpointSecurityStatus::error("Subscribe failed");
        storeStatus(failed);
        return failed;
    }
    client_ = std::move(client);
    storeStatus(EndpointSecurityStatus::activeKernelAuth());
    return EndpointSecurityStatus::activeKernelAuth();
}

bool EndpointSecurityBridge::updateMarkedPaths(const std::vector<std::string>& markedPaths) {
    std::lock_guard guard(lock_);
    return client_ && client_->placeMarks(markedPaths);
}

void EndpointSecurityBridge::invalidateDecisions() { ++tally_->epoch; }

void EndpointSecurityBridge::stop() {
    std::lock_guard guard(lock_);
    client_.reset();
    storeStatus(EndpointSecurityStatus::disabled());
}

EndpointSecurityBridge::Counters EndpointSecurityBridge::counters() const {
    return Counters{tally_->events.load(),   tally_->byHandler.load(),       tally_->byReuse.load(),
                    tally_->byBudget.load(), tally_->allowedByBudget.load(), tally_->replyErrors.load()};
}

size_t EndpointSecurityBridge::markCount() const {
    std::lock_guard guard(lock_);
    return client_ ? client_->markCount() : 0;
}

}  // namespace qb
