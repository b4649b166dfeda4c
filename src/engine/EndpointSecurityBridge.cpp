#include "engine/EndpointSecurityBridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "engine/BudgetReports.h"
#include "engine/OpenScheduler.h"
#include "platform/FileSystem.h"
#include "platform/Logger.h"
#include "platform/PermissionEvent.h"

namespace qb {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Open = OpenScheduler::Open;

// Every failure on its own line would flood the log under a storm.
bool worthALine(uint64_t count) { return count <= 16 || count % 1024 == 0; }

}  // namespace

// A live group: the reader thread over the parts. The reader's own state is its thread's alone.
struct EndpointSecurityBridge::Client {
    Client(std::unique_ptr<OpenPermissionGroup> openedGroup, const Options& options, const ProcessTable& table,
           std::shared_ptr<Tally> tallyOfBridge, Handlers handlers)
        : group(std::move(openedGroup)),
          ownPid(::getpid()),
          budget(options.answerBudget),
          execSpacing(options.execSpacing),
          tally(std::move(tallyOfBridge)),
          handler(std::move(handlers.authOpen)),
          unjudged(std::move(handlers.unjudgedOpen)),
          marks(*group),
          identities(table),
          memory(options.allowReuse, options.denyReuse, tally->epoch, table),
          execReports(std::move(handlers.execs), std::move(handlers.execsOn)),
          scheduler(options.workers, kWorkerNice, [this](Open& open) { prepareOnWorker(open); },
                    [this](Open& open) { judgeOnWorker(open); },
                    OpenScheduler::Waiting{.newWaiter = [this] { return group->newWaiter(); },
                                           .takeEvents = [this] { takeEventsOnWorker(); },
                                           .noneWaits = [this] { group->wake(); }}) {}

    ~Client() { shutDown(); }

    // Under a storm of openers the reader and the workers must still get the CPU they need to
    // answer in time: they run ahead of ordinary processes where we may raise them (as root).
    // The reader is raised only while openers press on it: raised, it preempts the opener it
    // answers on a shared CPU, which costs every quiet round trip a context switch.
    static constexpr int kReaderStormNice = -15;
    static constexpr int kWorkerNice = -10;
    static constexpr size_t kStormBatch = 8;
    static constexpr auto kStormCalm = std::chrono::seconds(2);
    // After a failed read the reader waits before the next, longer each time up to the last.
    static constexpr auto kFirstReadBackoff = std::chrono::milliseconds(5);
    static constexpr auto kLastReadBackoff = std::chrono::milliseconds(200);

    void startReader() {
        reader = std::thread([this] {
            nameCurrentThread("pro.quellbarrow.es-reader");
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
        // A running handler ends first; its answer finds its open answered already.
        scheduler.stop();
    }

    // --- answers -----------------------------------------------------------------------------

    // True when this was the event's answer; the counters count it before it goes, so that
    // they hold it by the time the opener runs.
    bool respond(PermissionEvent& event, bool allow, std::atomic<uint64_t>* counter = nullptr,
                 std::atomic<uint64_t>* detail = nullptr) {
        if (!event.claim()) return false;
        if (counter) ++*counter;
        if (detail) ++*detail;
        if (const int error = event.send(allow); error != 0) {
            const uint64_t count = ++tally->replyErrors;
            if (worthALine(count))
                Logger::error("kernel-authorization", "Answer to an open could not be written: " +
                                                          std::string(std::strerror(error)) + " (" +
                                                          std::to_string(count) + " so far)");
        }
        return true;
    }

    // --- reader thread: reads, answers, never opens a file ------------------------------------

    // While a worker waits for the group's events they are its own to take; the reader takes
    // them only while none does (a storm keeps every worker busy), and answers the deadlines.
    void readLoop() {
        std::vector<OpenPermissionGroup::Event> events;
        OpenPermissionGroup::Execs execs;
        auto backoff = kFirstReadBackoff;
        while (!stopping.load()) {
            const auto now = SteadyClock::now();
            const bool watchExecs = now >= execsCalmAt.load();
            const bool watchGroup = !scheduler.workerWaitsForEvents();
            const auto ready = group->wait(pollTimeoutMs(now, watchExecs), watchGroup, watchExecs);
            const auto read = intake(Intake::reader, ready, events, execs);
            if (stopping.load()) break;
            const Backlog backlog = answerExpiredOnReader();
            keepUpOnReader(events.size() >= kStormBatch || backlog.waiting > scheduler.workerCount() ||
                           backlog.budgetAnswers > 0);
            if (read.unusableEvents > 0) noteReadFailure(read.unusableEvents, "events that could not be used, refused");
            if (read.error == 0) {
                backoff = kFirstReadBackoff;
                continue;
            }
            noteReadFailure(1, std::string("read failed: ") + std::strerror(read.error));
            // Without a wait a lasting failure (EMFILE, ENOMEM) would spin while openers wait;
            // their deadlines still come.
            const auto next = scheduler.nextDeadline();
            auto pause = std::chrono::duration_cast<SteadyClock::duration>(backoff);
            if (next) pause = std::min(pause, std::max(SteadyClock::duration::zero(), *next - SteadyClock::now()));
            std::this_thread::sleep_for(pause);
            backoff = std::min(backoff * 2, kLastReadBackoff);
        }
        for (auto& open : scheduler.takeAll()) respond(*open.event, true);
    }

    // A worker's wait ended on the group's events: it reads them and serves the first itself.
    void takeEventsOnWorker() {
        std::vector<OpenPermissionGroup::Event> events;
        OpenPermissionGroup::Execs execs;
        const auto read = intake(Intake::worker, OpenPermissionGroup::Ready{.events = true, .execs = false}, events, execs);
        if (read.unusableEvents > 0) noteReadFailure(read.unusableEvents, "events that could not be used, refused");
        if (read.error == 0) {
            workerBackoff.store(kFirstReadBackoff);
            return;
        }
        noteReadFailure(1, std::string("read failed: ") + std::strerror(read.error));
        // The group stays readable: without a pause, longer each time, a lasting failure would
        // keep the workers spinning on it.
        const auto pause = workerBackoff.load();
        workerBackoff.store(std::min(pause * 2, std::chrono::milliseconds(kLastReadBackoff)));
        std::this_thread::sleep_for(pause);
    }

    enum class Intake { reader, worker };

    // Reads what the wait found and takes it, one reader at a time: the exec reports read with
    // a batch of events are forgotten before the next batch is read, so that no later open is
    // answered from a decision about the program before. `events` holds the batch after.
    OpenPermissionGroup::ReadResult intake(Intake by, OpenPermissionGroup::Ready ready,
                                           std::vector<OpenPermissionGroup::Event>& events,
                                           OpenPermissionGroup::Execs& execs) {
        events.clear();
        execs = {};
        std::lock_guard guard(intakeLock);
        const auto read = group->read(ready.events, ready.execs, events, execs);
        taken.clear();
        for (const auto& event : events) taken.push_back(std::make_shared<PermissionEvent>(*group, event));
        if (stopping.load()) {
            for (const auto& event : taken) respond(*event, true);
            taken.clear();
            return read;
        }
        forgetExecsLocked(execs);
        bool workerServes = by == Intake::worker;
        bool wakeReader = false;
        for (const auto& event : taken) wakeReader = take(event, workerServes) || wakeReader;
        taken.clear();  // kept for its room only: a descriptor is closed once its readers are done
        // The reader sleeps past a deadline taken here: it must come to answer it.
        if (wakeReader && by == Intake::worker) group->wake();
        return read;
    }

    void noteReadFailure(size_t count, const std::string& what) {
        const uint64_t total = tally->readErrors += count;
        if (worthALine(total))
            Logger::error("kernel-authorization",
                          "Kernel gate " + what + " (" + std::to_string(total) + " failures so far)");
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

    // Until the next open's deadline, and while exec reports are not watched, until they are.
    int pollTimeoutMs(SteadyClock::time_point now, bool watchExecs) {
        auto next = scheduler.nextWake(now, budget);
        if (!watchExecs) next = next ? std::min(*next, execsCalmAt.load()) : execsCalmAt.load();
        if (!next) return -1;
        const auto left = *next - now;
        if (left <= SteadyClock::duration::zero()) return 0;
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

    // Before the batch's opens are taken: a pid that started a new program is not the process
    // decided before, so its next open goes to a worker, which identifies it again. Without exec
    // reports no pid is known at all: every open goes to a worker.
    void forgetExecsLocked(const OpenPermissionGroup::Execs& execs) {
        const bool lost = identities.forgetExecs(execs);
        // The program a decision was about is gone: not even the budget may answer from it.
        if (execs.missed || lost)
            memory.forgetProcesses();
        else if (!execs.processes.empty())
            memory.forgetProcesses(execs.processes);
        // Each wake costs the reader and the observer's queues a hand-off: reports that come on
        // their own are gathered for a while before the next.
        if (!execs.processes.empty() || !execs.forked.empty() || execs.missed)
            execsCalmAt.store(SteadyClock::now() + execSpacing);
        execReports.post(execs.processes, execs.forked, execs.missed || lost);
        if (lost)
            Logger::error("kernel-authorization", "No exec reports (" + std::string(std::strerror(execs.sourceError)) +
                                                      "): each open of a vault file is judged by a worker, which "
                                                      "identifies its process every time");
    }

    // Under the intake lock. True when the reader must wake for the open's deadline.
    // `workerServes`: the taking worker serves the first open it adds (then it is cleared).
    bool take(const std::shared_ptr<PermissionEvent>& event, bool& workerServes) {
        if (event->pid() == ownPid || !event->isOpen()) {
            respond(*event, true);
            return false;
        }
        const auto st = descriptorStatus(event->descriptor());
        const bool folder = st && S_ISDIR(st->st_mode);
        const FileId file = st ? FileId{st->st_dev, st->st_ino} : FileId{};
        if (!folder) ++tally->events;
        const auto now = SteadyClock::now();
        if (const auto mark = marks.findRoot(file)) {
            // Listing a marked folder shows no secret; its files are asked.
            if (folder) {
                respond(*event, true);
                return false;
            }
            if (const auto process = identities.knownKey(event->pid()))
                if (const auto reused = memory.reusable(*process, *mark, now)) {
                    respond(*event, *reused, &tally->byReuse);
                    return false;
                }
        }
        return scheduler.add(Open{.id = nextId++,
                           .event = event,
                           .pid = event->pid(),
                           .file = file,
                           .folder = folder,
                           .receivedAt = now,
                           .deadline = now + budget,
                           .prepared = false,
                           .opener = std::nullopt,
                           .path = {},
                           .mark = std::nullopt},
                      !std::exchange(workerServes, false));
    }

    struct Backlog {
        size_t waiting = 0;        // opens still waiting for a judgement
        size_t budgetAnswers = 0;  // answered now because their budget ran out
    };

    // Answers every open whose budget ran out, from what vouches for its opener, and reports
    // each once per process and vault.
    Backlog answerExpiredOnReader() {
        auto due = scheduler.takeExpired(SteadyClock::now());
        for (auto& open : due) {
            // A folder made since the marks were placed is allowed: it shows no secret.
            if (open.folder) {
                respond(*open.event, true);
                continue;
            }
            std::optional<ProcessIdentity> opener = std::move(open.opener);
            if (!opener) opener = identities.known(open.pid);
            std::optional<uint32_t> vault;
            if (open.mark)
                vault = open.mark->root;
            else if (const auto root = marks.findRoot(open.file))
                vault = *root;
            const BudgetAnswer answer = memory.atBudget(opener ? &*opener : nullptr, vault);
            const bool allow = answer != BudgetAnswer::refused;
            if (!respond(*open.event, allow, &tally->byBudget, allow ? &tally->allowedByBudget : &tally->refusedByBudget))
                continue;  // judged just now
            open.opener = std::move(opener);
            reportOnReader(std::move(open), vault, answer);
        }
        return {scheduler.waiting(), due.size()};
    }

    void reportOnReader(Open open, std::optional<uint32_t> vault, BudgetAnswer answer) {
        if (!unjudged) return;
        const uint64_t startTime = open.opener ? open.opener->key.startTime : 0;
        reports.post(open.pid, startTime, vault.value_or(UINT32_MAX),
                     [this, open = std::move(open), answer]() mutable {
                         // The descriptor is still ours: what the reader did not read is read here.
                         if (!open.prepared) prepareOnWorker(open);
                         if (open.path.empty() && !open.mark) return;  // nothing to name
                         if (!open.opener) open.opener = identities.identify(open.pid);
                         unjudged(eventFor(open), answer);
                     });
    }

    // --- workers ------------------------------------------------------------------------------

    // Who opened, by which path, under which mark (a file or folder made since the marks were
    // placed is marked now).
    void prepareOnWorker(Open& open) {
        if (!open.folder && !open.opener) open.opener = identities.identify(open.pid);
        open.path = descriptorPath(open.event->descriptor());
        if (auto mark = marks.find(open.file))
            open.mark = std::move(mark);
        else
            open.mark = marks.findByFolder(open.event->descriptor(), open.file, open.folder, open.path);
        open.prepared = true;
    }

    AuthOpenEvent eventFor(const Open& open) const {
        AuthOpenEvent event;
        event.pid = open.pid;
        event.path = open.path.empty() && open.mark ? open.mark->vaultPath : open.path;
        if (open.opener) {
            event.opener = AuditToken{open.pid, open.opener->key.startTime, open.opener->handle};
            event.process = open.opener->key;
            event.identified = open.opener->facts;
            event.mayReuse = open.opener->mayReuse;
        }
        if (open.mark) {
            event.markedPath = open.mark->vaultPath;
            event.markedRoot = open.mark->rootPath;
        }
        event.receivedAt = open.receivedAt;
        return event;
    }

    void judgeOnWorker(Open& open) {
        PermissionEvent& answerTo = *open.event;
        if (open.folder) {
            respond(answerTo, true);  // marked now if it belongs; a folder shows no secret
            return;
        }
        const AuthOpenEvent event = eventFor(open);
        if (event.path.empty()) {
            // Neither a path nor a mark: nothing the handler could judge it by.
            respond(answerTo, true, &tally->byHandler);
            return;
        }
        const bool inVault = open.mark.has_value();
        const uint32_t vault = inVault ? open.mark->root : 0;
        // Read before the handler runs: a change of rules or vaults while it judges ends this
        // decision's reuse.
        const uint64_t decidedEpoch = tally->epoch.load();
        if (open.opener && inVault && open.opener->mayReuse) {
            if (const auto reused = memory.reusable(open.opener->key, vault, SteadyClock::now())) {
                respond(answerTo, *reused, &tally->byReuse);
                return;
            }
        }
        Judgement judgement{true};
        try {
            judgement = handler(event);
        } catch (...) {
            judgement = Judgement{false};  // a handler that failed vouches for nothing
        }
        if (open.opener && inVault)
            memory.remember(*open.opener, vault, judgement.allow, judgement.owner, decidedEpoch, SteadyClock::now());
        respond(answerTo, judgement.allow, &tally->byHandler);
    }

    // --- marks -------------------------------------------------------------------------------

    bool placeMarks(const std::vector<std::string>& paths) {
        bool renumbered = false;
        const bool complete = marks.place(paths, renumbered);
        if (renumbered) {
            ++tally->epoch;
            memory.clear();
            reports.forgetAll();
        }
        return complete;
    }

    const std::unique_ptr<OpenPermissionGroup> group;  // first: outlives every event
    const pid_t ownPid;
    const std::chrono::milliseconds budget;
    const std::chrono::milliseconds execSpacing;
    const std::shared_ptr<Tally> tally;
    const AuthOpenHandler handler;
    const UnjudgedOpenHandler unjudged;

    GateMarks marks;
    ProcessIdentities identities;
    DecisionMemory memory;
    ExecReportRelay execReports;
    BudgetReports reports;
    OpenScheduler scheduler;  // after what its steps use

    std::atomic<bool> stopping{false};
    std::thread reader;
    // Whoever reads the group holds it: the next open's id and the batch's events.
    std::mutex intakeLock;
    uint64_t nextId = 1;
    std::vector<std::shared_ptr<PermissionEvent>> taken;
    // How long a worker pauses after its next failed read of the group.
    std::atomic<std::chrono::milliseconds> workerBackoff{kFirstReadBackoff};
    // When exec reports wake the reader again.
    std::atomic<SteadyClock::time_point> execsCalmAt{SteadyClock::time_point{}};
    // The reader's own: the nice it started at, whether it runs raised, when openers last
    // pressed on it.
    int readerNice = 0;
    bool readerRaised = false;
    SteadyClock::time_point lastPressure;
};

EndpointSecurityBridge::EndpointSecurityBridge(std::chrono::milliseconds answerBudget, const ProcessTable& table)
    : EndpointSecurityBridge(Options{.answerBudget = answerBudget, .table = &table, .openGroup = {}, .workers = kWorkers,
                                    .allowReuse = kAllowReuse, .denyReuse = kDenyReuse, .execSpacing = kExecSpacing}) {}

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

EndpointSecurityStatus EndpointSecurityBridge::start(const std::vector<std::string>& markedPaths, Handlers handlers) {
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

bool EndpointSecurityBridge::markAppearedPath(const std::string& path) {
    std::lock_guard guard(lock_);
    return client_ && client_->marks.markAppeared(path);
}

void EndpointSecurityBridge::invalidateDecisions() { ++tally_->epoch; }

void EndpointSecurityBridge::stop() {
    std::lock_guard guard(lock_);
    client_.reset();
    storeStatus(EndpointSecurityStatus::disabled());
}

EndpointSecurityBridge::Counters EndpointSecurityBridge::counters() const {
    return Counters{.events = tally_->events.load(),
                    .answeredByHandler = tally_->byHandler.load(),
                    .answeredByReuse = tally_->byReuse.load(),
                    .answeredByBudget = tally_->byBudget.load(),
                    .allowedByBudget = tally_->allowedByBudget.load(),
                    .refusedByBudget = tally_->refusedByBudget.load(),
                    .replyErrors = tally_->replyErrors.load(),
                    .readErrors = tally_->readErrors.load()};
}

size_t EndpointSecurityBridge::markCount() const {
    std::lock_guard guard(lock_);
    return client_ ? client_->marks.count() : 0;
}

}  // namespace qb
