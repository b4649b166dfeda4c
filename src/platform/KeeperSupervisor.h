#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/HeldProcessKeeper.h"

namespace qb {

// Keeps a keeper process there for every hold. It watches the keeper's pidfd: when the keeper
// ends, it reaps it, starts a new one at once and hands it every process still kept, and logs
// it. A hold the keeper cannot take (none runs and none can be started) is refused by keep(),
// so that nothing is frozen that no one would continue once we are gone. While none runs it
// tries again every kRetrySeconds.
class KeeperSupervisor final : public HeldProcessKeeper {
public:
    using Launcher = std::function<std::shared_ptr<KeeperProcess>()>;
    // Told, on the thread that saw it, each time a keeper starts or ends.
    using StateObserver = std::function<void(bool keeperRuns)>;
    static constexpr double kRetrySeconds = 5.0;

    // Starts the first keeper with `launch` and the thread that watches it.
    explicit KeeperSupervisor(Launcher launch);
    static std::shared_ptr<KeeperSupervisor> forProgram(const std::string& keeperExecutable);
    // Stops watching and closes our end: the keeper continues what it still holds and ends.
    ~KeeperSupervisor() override;
    KeeperSupervisor(const KeeperSupervisor&) = delete;
    KeeperSupervisor& operator=(const KeeperSupervisor&) = delete;

    bool keep(pid_t pid, const ProcessHandle& process, uint64_t startTime) override;
    void release(pid_t pid, uint64_t startTime) override;

    bool keeperRuns() const;
    // The running keeper's pid; 0 while none runs.
    pid_t keeperPid() const;
    // Delivers the current state at once, then every change.
    void setStateObserver(StateObserver observer);

private:
    struct Kept {
        ProcessHandle process;
        uint64_t startTime = 0;
    };

    void watch();
    // With lock_ held: a new keeper, handed every kept process; false when none could be started.
    bool restartLocked(const char* why);
    void tellState();

    const Launcher launch_;
    mutable std::mutex lock_;
    std::shared_ptr<KeeperProcess> keeper_;
    std::map<pid_t, Kept> kept_;
    StateObserver observer_;
    bool stopping_ = false;
    int wakeFd_ = -1;
    std::thread watcher_;
};

}  // namespace qb
