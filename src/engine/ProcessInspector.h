#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/AncestorCache.h"
#include "engine/CodeSignatureInspector.h"
#include "engine/ProcessIdentities.h"
#include "engine/SSHAgentSocketRegistry.h"
#include "models/ProcessInfoRecord.h"
#include "platform/AuditToken.h"
#include "platform/ProcessTable.h"

namespace qb {

// A cheap fingerprint of a process: the open-file scan reads a process's files again only when
// its stamp changed.
struct ProcessActivityStamp {
    uint32_t uid = 0;
    uint64_t startSec = 0;   // start time since boot
    uint64_t startUsec = 0;
    uint32_t openFDCount = 0;
    int32_t unixSyscalls = -1;  // system calls (or run time) folded to 31 bits; -1 when unreadable
    bool isSuspiciousCLIComm = false;
    bool isAgentComm = false;  // "ssh-agent" or "gpg-agent": it may listen on new sockets

    friend bool operator==(const ProcessActivityStamp&, const ProcessActivityStamp&) = default;
};

struct ArgumentsAndEnvironment {
    std::vector<std::string> args;
    std::vector<std::string> env;
    friend bool operator==(const ArgumentsAndEnvironment&, const ArgumentsAndEnvironment&) = default;
};

// Turns a process into a ProcessInfoRecord, and answers the process-table, open-file and
// agent-socket questions of the event sources. The static queries read the system's process
// table unless given another (tests).
class ProcessInspector {
public:
    explicit ProcessInspector(CodeSignatureInspector& signatureInspector,
                              const ProcessTable& table = ProcessTable::system(),
                              SSHAgentSocketRegistry& agentSockets = SSHAgentSocketRegistry::shared());
    static ProcessInspector& shared();

    // Absent when the process is gone or not visible.
    std::optional<ProcessInfoRecord> inspectProcess(pid_t pid) const;
    // Absent too when the token no longer names the same process, before or after the snapshot.
    std::optional<ProcessInfoRecord> inspectProcess(const AuditToken& auditToken) const;
    // The same, from what identifying it read already while the token's pidfd kept it from
    // being another's; a token without a pidfd, or facts without a path, are read afresh.
    std::optional<ProcessInfoRecord> inspectProcess(const AuditToken& auditToken,
                                                    const IdentifiedProcess& identified) const;

    // --- arguments, environment, flags ---------------------------------------------------------
    static constexpr size_t kMaxArgumentBlockBytes = 524288;

    static ArgumentsAndEnvironment argumentsAndEnvironment(pid_t pid, const ProcessTable& table = ProcessTable::system());
    static std::vector<std::string> argumentsOnly(pid_t pid, const ProcessTable& table = ProcessTable::system());
    // The parsers over a KERN_PROCARGS2-layout block: empty strings and strings that are not
    // valid UTF-8 are dropped; at most 4,095 arguments and 256 environment strings.
    static ArgumentsAndEnvironment parseArgumentBlock(std::string_view block);
    static std::vector<std::string> parseArgumentsOnly(std::string_view block);

    static std::vector<std::string> detectSuspiciousEnvironmentFlags(const std::vector<std::string>& environment,
                                                                     bool isElectronExec);
    static bool isElectronBundleExecutable(const std::string& executablePath);
    static std::optional<std::string> executablePath(pid_t pid, const ProcessTable& table = ProcessTable::system());
    static std::string fastLastPathComponent(std::string_view path);
    // Oldest ancestor first, the direct parent last; at most six, never PID 0 or 1.
    std::vector<AncestorProcess> buildAncestry(pid_t startingFromPPID) const;
    static std::optional<std::string> detectSupplyChain(const std::string& actorName,
                                                        const std::vector<std::string>& actorArgs,
                                                        const std::vector<AncestorProcess>& ancestry);

    // --- process table and open files ----------------------------------------------------------
    // An activity counter as the stamp keeps it: folded to 31 bits, -1 when unreadable.
    static int32_t foldedActivityCounter(std::optional<uint64_t> counter) {
        return counter ? static_cast<int32_t>(*counter & 0x7fffffffu) : -1;
    }
    static std::optional<ProcessActivityStamp> queryActivityStamp(pid_t pid,
                                                                  const ProcessTable& table = ProcessTable::system());
    static std::vector<pid_t> listAllPIDs(const ProcessTable& table = ProcessTable::system());
    // Never PID 0 or 1, nor this application.
    static std::vector<pid_t> listUserPIDs(uint32_t uid, const ProcessTable& table = ProcessTable::system());
    static std::vector<pid_t> listChildPIDs(pid_t pid, const ProcessTable& table = ProcessTable::system());
    static std::optional<std::string> fileDescriptorPath(pid_t pid, int fd,
                                                         const ProcessTable& table = ProcessTable::system());
    static std::optional<std::string> currentWorkingDirectory(pid_t pid,
                                                              const ProcessTable& table = ProcessTable::system());
    static std::vector<std::string> openFilePaths(pid_t pid, const ProcessTable& table = ProcessTable::system());
    // The UTF-8 bytes of each path, plus a "/private" twin for paths under /var and /tmp.
    static std::vector<std::string> buildWatchedCPrefixes(const std::vector<std::string>& paths);
    // The open files and the connected local sockets' peer paths among the first 512
    // descriptors that lie at or under one of the prefixes. /proc lists descriptors without a
    // buffer to size, so the hint (the expected descriptor count) changes nothing.
    static std::vector<std::string> openCandidateVaultPaths(pid_t pid, uint32_t hintFDCount,
                                                            const std::vector<std::string>& cPrefixes,
                                                            const ProcessTable& table = ProcessTable::system());

    // --- SSH-agent sockets (the shared registry) -----------------------------------------------
    static void registerSSHAgentSocketPath(std::string_view path, std::string_view homeDirectory);
    static void unregisterSSHAgentSocketPath(std::string_view path, std::string_view homeDirectory);
    static std::vector<std::string> activeSSHAgentSocketPaths();
    static bool isSSHAgentSocketPath(std::string_view path, std::string_view homeDirectory);
    static std::vector<std::string> discoverActiveSSHAgentSockets(std::string_view homeDirectory,
                                                                  bool readAgentProcesses = true);

private:
    std::optional<ProcessInfoRecord> snapshot(pid_t pid, const ProcessBsdInfo& info, std::string executablePath,
                                              bool registerAgentSocket) const;

    CodeSignatureInspector& signatureInspector_;
    const ProcessTable& table_;
    SSHAgentSocketRegistry& agentSockets_;
    mutable AncestorCache ancestors_;
};

}  // namespace qb
