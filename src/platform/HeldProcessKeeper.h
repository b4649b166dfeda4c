#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Pidfd.h"

namespace qb {

// Told of every process we freeze and of every one we let go, so that none stays frozen once
// our process has ended, however it ends.
class HeldProcessKeeper {
public:
    virtual ~HeldProcessKeeper() = default;
    // pid is (about to be) frozen by us; `process` is a pidfd naming it and startTime field 22
    // of its stat. True when the keeper took it: false, and it must not be frozen.
    virtual bool keep(pid_t pid, const ProcessHandle& process, uint64_t startTime) = 0;
    // pid was resumed, killed or given up by us: the keeper forgets it.
    virtual void release(pid_t pid, uint64_t startTime) = 0;
};

// The keeper process. Started with posix_spawn in a session of its own, it holds no descriptor
// of ours but its end of a socket pair, and ignores every signal that would end it politely or
// wake it: only its socket tells it anything. When our process is gone (the socket closed, or
// our pidfd readable) it continues each process it still holds whose start time still matches,
// then exits.
class KeeperProcess final : public HeldProcessKeeper {
public:
    static constexpr const char* kProgramName = "quellbarrow-keeper";

    // Starts the keeper program; absent when it cannot be started.
    static std::shared_ptr<KeeperProcess> launch(const std::string& keeperExecutable);
    // The keeper program beside this process's own executable.
    static std::string besideOwnExecutable();

    // Closes our end: the keeper continues what it still holds and ends.
    ~KeeperProcess() override;
    KeeperProcess(const KeeperProcess&) = delete;
    KeeperProcess& operator=(const KeeperProcess&) = delete;

    bool keep(pid_t pid, const ProcessHandle& process, uint64_t startTime) override;
    void release(pid_t pid, uint64_t startTime) override;

    pid_t pid() const { return pid_; }
    // A pidfd of the keeper (empty without pidfd support).
    const ProcessHandle& handle() const { return handle_; }
    // False once a message could not be delivered (the keeper has gone).
    bool isReachable() const;

private:
    KeeperProcess(int socketFd, pid_t pid, ProcessHandle handle);
    bool send(char kind, pid_t pid, uint64_t startTime, int passedFd);

    mutable std::mutex lock_;
    int socket_ = -1;
    bool reachable_ = true;
    const pid_t pid_;
    ProcessHandle handle_;
};

// The keeper program's whole work on its end of the socket, for the process parentPid that
// started it; returns the exit code.
int runHeldProcessKeeper(int socketFd, pid_t parentPid);

}  // namespace qb
