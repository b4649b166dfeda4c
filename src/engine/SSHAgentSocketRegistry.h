#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ProcessTable.h"

namespace qb {

// The socket paths known to be SSH agents, the well-known agent socket locations, and the
// discovery of the current user's live agent sockets. ProcessInspector's static agent-socket
// functions use the shared registry.
class SSHAgentSocketRegistry {
public:
    // What discovery needs to know of the application itself.
    struct Environment {
        uid_t uid = 0;                         // the real user id
        std::string homeDirectory;             // the current user's home folder
        std::optional<std::string> authSock;   // the application's own SSH_AUTH_SOCK
        std::string tempFolder = "/tmp";
    };
    using EnvironmentSource = std::function<Environment()>;

    explicit SSHAgentSocketRegistry(const ProcessTable& table = ProcessTable::system(),
                                    EnvironmentSource environment = currentEnvironment);
    static SSHAgentSocketRegistry& shared();
    static Environment currentEnvironment();

    // Normalised with the home folder; empty and relative paths are ignored. More than 64
    // paths empty the set before the insert.
    void registerPath(std::string_view path, std::string_view homeDirectory);
    void unregisterPath(std::string_view path, std::string_view homeDirectory);
    std::vector<std::string> activePaths() const;
    bool isAgentSocketPath(std::string_view path, std::string_view homeDirectory) const;
    // The same answer for a path that normalisation leaves as it is.
    bool isNormalizedAgentSocketPath(std::string_view normalizedPath) const;
    // The uid whose sockets count as the user's own.
    uid_t currentUid() const;

    // For the user's own home: the fixed candidates, the own SSH_AUTH_SOCK, the agents in the
    // temporary folder, the sockets of the user's ssh-agent and gpg-agent processes (unless
    // `readAgentProcesses` is false: no agent has started since the last look) and the listening
    // sockets that look like agents, merged into the set, which is returned whole.
    // For any other home: the fixed candidates that are the user's sockets, set untouched.
    std::vector<std::string> discover(std::string_view homeDirectory, bool readAgentProcesses = true);

    // The well-known agent socket shapes, on a normalised path.
    static bool matchesAgentSocketPattern(std::string_view normalizedPath);

private:
    const ProcessTable& table_;
    EnvironmentSource environment_;
    mutable std::mutex lock_;
    std::set<std::string, std::less<>> paths_;
};

}  // namespace qb
