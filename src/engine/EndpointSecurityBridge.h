#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/EndpointSecurityStatus.h"
#include "engine/ExecReportRelay.h"
#include "platform/AuditToken.h"
#include "platform/OpenPermissionGroup.h"
#include "platform/ProcessTable.h"

namespace qb {

// Kernel open authorization over a permission group: every open of a marked file waits until
// the handler answers, or until the answer budget runs out.
//
// Marks are inode marks on the given files and folders, on every folder below them and on every
// file inside those folders (up to kMaxTreeMarks in all beyond the given paths; folders come
// first, then files). An event is tied to its vault by the marked object it came from (the file,
// or for a file made later its folder), so a hard link made elsewhere, a renamed vault folder or
// a file moved out is still the vault's. Past the bound, deeper folders go unmarked and files of
// marked folders are covered by their folder only while they stay in it.
//
// One reader thread takes the events, lets our own process through at once and never opens a
// file; it answers a repeated open from the decision taken for that process and vault (the
// process known by a pidfd a worker keeps, so a pid is tied to it while it lives, and until the
// group reports that it started a new program; without exec reports from the group the reader
// answers nothing by pid). Every other open goes to the handler on the bridge's workers: each
// process has a queue of its own and the workers serve the processes in turn, so one process's
// flood never holds up another's open. The handler must not call start or stop.
class EndpointSecurityBridge {
public:
    // One process lifetime running one executable: a recycled pid or an exec is another key.
    struct ProcessKey {
        pid_t pid = 0;
        uint64_t startTime = 0;  // field 22 of /proc/PID/stat: clock ticks, so not unique alone
        uint64_t serial = 0;     // the pidfd's inode where each process has its own, else 0
        dev_t executableDevice = 0;
        ino_t executableInode = 0;
        friend auto operator<=>(const ProcessKey&, const ProcessKey&) = default;
    };

    // One open waiting for an answer.
    struct AuthOpenEvent {
        pid_t pid = 0;                     // as the kernel reported it; 0 outside our pid namespace
        std::optional<AuditToken> opener;  // absent when the kernel gave no pidfd: not identifiable
        std::optional<ProcessKey> process;  // absent when the opener could not be read
        std::string path;                  // the file as opened (a hard link shows its own path); never empty
        // The file in the form its vault names it: the given path it was marked under followed by
        // its place below that path when it was marked. Empty when no mark could be found for it.
        std::string markedPath;
        std::string markedRoot;  // the given path it was marked under; empty with markedPath
    };
    // true = allow the open.
    using AuthOpenHandler = std::function<bool(const AuthOpenEvent& event)>;
    // An open the budget allowed without a judgement: one call per process and marked path given,
    // on a queue of the bridge's own, after the open was answered.
    using UnjudgedOpenHandler = std::function<void(const AuthOpenEvent& event)>;
    // The pids the group's exec reports named, each after the bridge forgot what it knew of it:
    // on a queue of the bridge's own ("pro.quellbarrow.es-execs"), never on the reader, in
    // report order, one call carrying every report that came while the previous call ran.
    using ExecReport = qb::ExecReport;
    using ExecObserver = qb::ExecObserver;

    // What start calls; only authOpen is required. None may call start or stop.
    struct Handlers {
        AuthOpenHandler authOpen;
        UnjudgedOpenHandler unjudgedOpen = {};
        ExecObserver execs = {};
    };

    // Since the bridge was made.
    struct Counters {
        uint64_t events = 0;             // opens of marked files by other processes
        uint64_t answeredByHandler = 0;
        uint64_t answeredByReuse = 0;    // from the decision taken for that process and vault
        uint64_t answeredByBudget = 0;   // the budget ran out first
        uint64_t allowedByBudget = 0;    // ...and no decision for that process and vault existed
        uint64_t replyErrors = 0;        // the answer could not be written
        friend bool operator==(const Counters&, const Counters&) = default;
    };

    using GroupOpener = std::function<std::unique_ptr<OpenPermissionGroup>(int& error)>;

    static constexpr std::chrono::milliseconds kAnswerBudget{1000};
    static constexpr size_t kMaxTreeMarks = 16384;
    static constexpr size_t kWorkers = 4;
    // How long a decision answers the same process's later opens of the same vault. Any change
    // of rules or vaults ends every decision at once.
    static constexpr std::chrono::milliseconds kAllowReuse{2000};
    static constexpr std::chrono::milliseconds kDenyReuse{1000};

    struct Options {
        std::chrono::milliseconds answerBudget = kAnswerBudget;
        const ProcessTable* table = nullptr;  // absent: the system's
        GroupOpener openGroup;                // absent: the Linux group
        size_t workers = kWorkers;
        std::chrono::milliseconds allowReuse = kAllowReuse;
        std::chrono::milliseconds denyReuse = kDenyReuse;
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
                                           .execs = {}});
    }
    // Moves the marks to a new path list (or marks what appeared under the same list): new marks
    // are placed before old ones go. False when no client runs or an existing path could not be
    // marked.
    virtual bool updateMarkedPaths(const std::vector<std::string>& markedPaths);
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
        std::atomic<uint64_t> events{0}, byHandler{0}, byReuse{0}, byBudget{0}, allowedByBudget{0}, replyErrors{0};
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
