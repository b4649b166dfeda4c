#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/EndpointSecurityStatus.h"
#include "platform/AuditToken.h"
#include "platform/ProcessTable.h"

namespace qb {

// Kernel open authorization over a fanotify permission group: every open of a marked file
// waits until the handler answers, or until the answer budget runs out (then it is allowed).
// Marks are inode marks on the given files and folders (a folder covers its files, and its
// sub-folders are marked too, up to a bound), so opens elsewhere cost nothing.
//
// One reader thread takes the events, lets our own process through at once and never opens a
// file; every other open goes to the handler on the bridge's own serial worker. The handler
// must not call start or stop.
class EndpointSecurityBridge {
public:
    // One open waiting for an answer.
    struct AuthOpenEvent {
        pid_t pid = 0;                    // as the kernel reported it; 0 outside our pid namespace
        std::optional<AuditToken> opener;  // absent when the kernel gave no pidfd: not identifiable
        std::string path;                  // the file as opened (a hard link shows its own path); never empty
    };
    // true = allow the open.
    using AuthOpenHandler = std::function<bool(const AuthOpenEvent& event)>;

    static constexpr std::chrono::milliseconds kAnswerBudget{1000};
    // Marks placed beyond the given paths themselves, over all their trees.
    static constexpr size_t kMaxTreeMarks = 4096;

    explicit EndpointSecurityBridge(std::chrono::milliseconds answerBudget = kAnswerBudget,
                                    const ProcessTable& table = ProcessTable::system());
    virtual ~EndpointSecurityBridge();
    EndpointSecurityBridge(const EndpointSecurityBridge&) = delete;
    EndpointSecurityBridge& operator=(const EndpointSecurityBridge&) = delete;

    // The outcome of the last start or stop; never waits for one in progress.
    virtual EndpointSecurityStatus status() const;
    // Creates the group and marks the paths (missing ones are skipped). With a client already
    // running, returns its status unchanged.
    virtual EndpointSecurityStatus start(const std::vector<std::string>& markedPaths, AuthOpenHandler authOpenHandler);
    // Moves the marks to a new path list: new marks are placed before old ones go. False when
    // no client runs or an existing path could not be marked.
    virtual bool updateMarkedPaths(const std::vector<std::string>& markedPaths);
    // Answers every waiting open (allowed), waits for a running handler, closes the group.
    virtual void stop();

    // What a failed group creation means, from its errno and our effective uid.
    static EndpointSecurityStatus statusForClientError(int errorNumber, uid_t effectiveUid);

private:
    struct Client;

    void storeStatus(EndpointSecurityStatus status);

    const std::chrono::milliseconds answerBudget_;
    const ProcessTable& table_;
    std::mutex lock_;  // held through a whole start, update or stop
    std::unique_ptr<Client> client_;
    mutable std::mutex statusLock_;
    EndpointSecurityStatus status_ = EndpointSecurityStatus::disabled();
};

}  // namespace qb
