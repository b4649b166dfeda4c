// A program that holds a child of its own through the real interceptor and keeper, for the
// keeper's tests: it may be killed at any moment, as our own process may.
//   qb_keeper_holder KEEPER hold   start two children (sleep), hold the first through the
//                                  interceptor, stop the second itself and tell the keeper of it
//                                  with a start time that is not its own (a reused pid); write
//                                  "held FIRST SECOND KEEPER\n" to descriptor 1 and wait
//   qb_keeper_holder KEEPER stop   the same, then resume every hold as a stop of monitoring
//                                  does, write "stopped\n" and wait
//   qb_keeper_holder KEEPER supervised   as hold, with the keeper supervised as the application
//                                  keeps it; writes "keeper NEW\n" each time a new keeper runs
// Only its own children are ever signalled.
#include <spawn.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "engine/ProcessInterceptor.h"
#include "platform/HeldProcessKeeper.h"
#include "platform/KeeperSupervisor.h"
#include "platform/ProcessTable.h"
#include "platform/SignalSender.h"

extern char** environ;

namespace {

class OwnChildrenSender final : public qb::SignalSender {
public:
    std::set<pid_t> children;
    Opened openHandle(pid_t pid) override {
        if (!children.count(pid)) return {{}, EPERM};
        return real_.openHandle(pid);
    }
    int send(pid_t pid, const qb::ProcessHandle& handle, int signal) override {
        if (!children.count(pid)) return EPERM;
        return real_.send(pid, handle, signal);
    }

private:
    qb::LinuxSignalSender real_;
};

pid_t startSleep() {
    char program[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {program, seconds, nullptr};
    pid_t pid = -1;
    return ::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

void say(const std::string& line) {
    if (::write(1, line.data(), line.size()) < 0) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string_view mode = argv[2];
    std::shared_ptr<qb::HeldProcessKeeper> keeper;
    std::shared_ptr<qb::KeeperSupervisor> supervisor;
    pid_t keeperPid = 0;
    if (mode == "supervised") {
        supervisor = qb::KeeperSupervisor::forProgram(argv[1]);
        keeper = supervisor;
        keeperPid = supervisor->keeperPid();
    } else if (auto process = qb::KeeperProcess::launch(argv[1])) {
        keeperPid = process->pid();
        keeper = process;
    }
    if (!keeper || keeperPid <= 0) return 4;

    OwnChildrenSender sender;
    const qb::ProcessTable& table = qb::ProcessTable::system();
    qb::ProcessInterceptor interceptor(sender, table);
    interceptor.useKeeper(keeper);

    const pid_t first = startSleep();
    const pid_t second = startSleep();
    if (first < 0 || second < 0) return 5;
    sender.children = {first, second};
    if (interceptor.holdProcess(first, "sleep", std::nullopt) != qb::InterceptOutcome::held()) return 6;

    const auto secondHandle = qb::adoptProcessHandle(qb::pidfdOpen(second, 0));
    const auto secondInfo = table.statInfo(second);
    if (!secondHandle || !secondInfo || ::kill(second, SIGSTOP) != 0) return 7;

    if (!keeper->keep(second, secondHandle, secondInfo->startTime + 7)) return 8;

    say("held " + std::to_string(first) + " " + std::to_string(second) + " " + std::to_string(keeperPid) + "\n");
    if (supervisor)
        supervisor->setStateObserver([&supervisor = *supervisor, keeperPid](bool runs) {
            const pid_t now = supervisor.keeperPid();
            if (runs && now != keeperPid) say("keeper " + std::to_string(now) + "\n");
        });
    if (mode == "stop") {
        interceptor.resumeAllHeldProcesses();
        say("stopped\n");
    }
    for (;;) ::pause();
}
