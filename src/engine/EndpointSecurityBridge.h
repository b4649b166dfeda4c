#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/DecisionMemory.h"
#include "engine/EndpointSecurityStatus.h"
#include "engine/ExecReportRelay.h"
#include "engine/GateMarks.h"
#include "engine/ProcessIdentities.h"
#include "platform/AuditToken.h"
#include "platform/OpenPermissionGroup.h"
#include "platform/ProcessTable.h"

namespace qb {

// Kernel open authorization over a permission group: every open of a marked file waits until
// the handler answers, or until the answer budget runs out.
//
// Marks are inode marks on the given files and folders, on every folder below them and on every
// file inside those folders (GateMarks). An event is tied to its vault by the marked object it
// came from (the file, or for a file made later its folder), so a hard link made elsewhere, a
// renamed vault folder or a file moved out is still the vault's.
//
// The events are taken by an idle worker (OpenScheduler) that the group woke for them, or while
// every worker is busy by the reader thread, which never opens a file and answers the deadlines;
// one of them reads at a time. Whoever takes them lets our own process through at once and
// answers a repeated open from the decision taken for that process and vault (the process known
// by a pidfd kept while it lives, and until the group reports that it started a new program;
// without exec reports from the group nothing is answered by pid). Every other open goes to the
// workers, which identify its opener first and then judge the processes' opens in turn; the
// worker that took an open serves it, with no hand-off. At the budget an open is allowed only on that
// process's last decision for that vault being allow, or its unchanged executable having been
// judged that vault's owner; any other is refused. Each event's descriptor is shared by the
// parts that read it (PermissionEvent): answered once, closed after the last reader is done.
// The handlers must not call start or stop.
class EndpointSecurityBridge {
public:
    using ProcessKey = qb::ProcessKey;

    // One open waiting for an answer.
    struct AuthOpenEvent {
        pid_t pid = 0;                     // as the kernel reported it; 0 outside our pid namespace
        std::optional<AuditToken> opener;  // absent when the kernel gave no pidfd: not identifiable
        std::optional<ProcessKey> process;  // absent when the opener could not be read
        // What identifying the opener read: its inspection starts from it, and a log line names
        // it by it once it has gone. Absent when it was not identified.
        std::optional<IdentifiedProcess> identified;
        // A record made of the opener under its key before is still its own (see
        // ProcessIdentity::mayReuse); false when it may have started another program since.
        bool mayReuse = false;
        std::string path;  // the file as opened (a hard link shows its own path); never empty
        // The file in the form its vault names it: the given path it was marked under followed by
        // its place below that path when it was marked. Empty when no mark could be found for it.
        std::string markedPath;
        std::string markedRoot;  // the given path it was marked under; empty with markedPath
        std::chrono::steady_clock::time_point receivedAt;  // when the reader took it
    };
    // The handler's answer; `owner`: allowed because the opener's executable is the vault's
    // owner, which lets that executable's other processes through at the budget.
    struct Judgement {
        bool allow = true;
        bool owner = false;
        Judgement(bool allow, bool owner = false) : allow(allow), owner(owner) {}  // NOLINT: a bare bool answers
    };
    using AuthOpenHandler = std::function<Judgement(const AuthOpenEvent& event)>;
    using BudgetAnswer = DecisionMemory::BudgetAnswer;
    // An open the budget answered without a judgement: one call per process and marked path
    // given, on a queue of the bridge's own, after the open was answered.
    using UnjudgedOpenHandler = std::function<void(const AuthOpenEvent& event, BudgetAnswer answer)>;
    // The pids the group's exec reports named, each after the bridge forgot what it knew of it:
    // on the queue `execsOn` runs deliveries on, else on a queue of the bridge's own
    // ("pro.quellbarrow.es-execs"), never on the reader, in report order, one call carrying
    // every report that came while the previous call waited or ran (and, in a stream of execs,
    // up to kExecSpacing after the first of them).
    using ExecReport = qb::ExecReport;
    using ExecObserver = qb::ExecObserver;
    using ExecDeliveryQueue = qb::ExecDeliveryQueue;

    // What start calls; only authOpen is required. None may call start or stop.
    struct Handlers {
        AuthOpenHandler authOpen;
        UnjudgedOpenHandler unjudgedOpen = {};
        ExecObserver execs = {};
        ExecDeliveryQueue execsOn = {};
    };

    // Since the bridge was made.
    struct Counters {
        uint64_t events = 0;             // opens of marked files by other processes
        uint64_t answeredByHandler = 0;
        uint64_t answeredByReuse = 0;    // from the decision taken for that process and vault
        uint64_t answeredByBudget = 0;   // the budget ran out first
        uint64_t allowedByBudget = 0;    // ...allowed on the last decision or as an owner's executable
        uint64_t refusedByBudget = 0;    // ...refused: nothing vouched for the opener
        uint64_t replyErrors = 0;        // the answer could not be written
        uint64_t readErrors = 0;         // failed reads of the group, and events that could not be used
        friend bool operator==(const Counters&, const Counters&) = default;
    };

    using GroupOpener = std::function<std::unique_ptr<OpenPermissionGroup>(int& error)>;

    static constexpr std::chrono::milliseconds kAnswerBudget{1000};
    static constexpr size_t kMaxTreeMarks = GateMarks::kMaxTreeMarks;
    // Judging is mostly reading /proc: under a storm of 1,500 openers on a loaded machine, eight
    // workers kept the 99th percentile of an open's wait for its judgement near 7-24 ms where
    // four let it reach 60-120 ms.
    static constexpr size_t kWorkers = 8;
    // How long a decision answers the same process's later opens of the same vault. Any change
    // of rules or vaults ends every decision at once.
    static constexpr std::chrono::milliseconds kAllowReuse{2000};
    static constexpr std::chrono::milliseconds kDenyReuse{1000};
    // Exec reports alone wake the reader at most once in this time: the first after a calm is
    // delivered at once, a stream of them in batches, as often as the /proc watcher looks for
    // new programs where no reports come. Opens still take every report queued before them.
    static constexpr std::chrono::milliseconds kExecSpacing{50};

    struct Options {
        std::chrono::milliseconds answerBudget = kAnswerBudget;
        const ProcessTable* table = nullptr;  // absent: the system's
        GroupOpener openGroup;                // absent: the Linux group
        size_t workers = kWorkers;
        std::chrono::milliseconds allowReuse = kAllowReuse;
        std::chrono::milliseconds denyReuse = kDenyReuse;
        std::chrono::milliseconds execSpacing = kExecSpacing;
    };

    explicit EndpointSecurityBridge(std::chrono::milliseconds answerBudget = kAnswerBudget,
                                    const ProcessTable& table = ProcessTable::system());
    explicit EndpointSecurityBridge(Options options);
    virtual ~EndpointSecurityBridge();
    EndpointSecurityBridge(const EndpointSecurityBridge&) = delete;
    EndpointSecurityBridge& operator=(const EndpointSecurityBridge&) = delete;

    // The outcome of the last start or stop; never waits for one in progress.
    virtual EndpointSecurityStatus status() const;
    // Creates the group and marks the paths (missing ones are skipped). With a client already
    // running, returns its status unchanged.
    virtual EndpointSecurityStatus start(const std::vector<std::string>& markedPaths, Handlers handlers);
    EndpointSecurityStatus start(const std::vector<std::string>& markedPaths, AuthOpenHandler authOpenHandler,
                                 UnjudgedOpenHandler unjudgedOpenHandler = {}) {
        return start(markedPaths, Handlers{.authOpen = std::move(authOpenHandler),
                                           .unjudgedOpen = std::move(unjudgedOpenHandler),
                                           .execs = {},
                                           .execsOn = {}});
    }
    // Moves the marks to a new path list (or marks what appeared under the same list): new marks
    // are placed before old ones go. False when no client runs or an existing path could not be
    // marked.
    virtual bool updateMarkedPaths(const std::vector<std::string>& markedPaths);
    // A file or folder has just appeared at the path (made, or moved in): marked at once when its
    // folder is marked. False when it is not marked now.
    virtual bool markAppearedPath(const std::string& path);
    // The rules or vaults changed: no earlier decision answers another open.
    virtual void invalidateDecisions();
    // Answers every waiting open (allowed), waits for a running handler, closes the group.
    virtual void stop();

    Counters counters() const;
    // Objects marked beyond the given paths' own marks included; 0 without a client.
    size_t markCount() const;

    // What a failed group creation means, from its errno and our effective uid.
    static EndpointSecurityStatus statusForClientError(int errorNumber, uid_t effectiveUid);

private:
    struct Client;
    struct Tally {
        std::atomic<uint64_t> events{0}, byHandler{0}, byReuse{0}, byBudget{0}, allowedByBudget{0},
            refusedByBudget{0}, replyErrors{0}, readErrors{0};
        std::atomic<uint64_t> epoch{0};  // a decision answers opens only while this is unchanged
    };

    void storeStatus(EndpointSecurityStatus status);

    const Options options_;
    const ProcessTable& table_;
    mutable std::mutex lock_;  // held through a whole start, update or stop
    std::unique_ptr<Client> client_;
    mutable std::mutex statusLock_;
    EndpointSecurityStatus status_ = EndpointSecurityStatus::disabled();
    std::shared_ptr<Tally> tally_ = std::make_shared<Tally>();
};

}  // namespace qb
