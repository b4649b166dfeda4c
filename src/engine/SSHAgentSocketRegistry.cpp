/*
 * Keeps a set of normalised socket paths and answers whether a path belongs to an SSH agent. Paths
 * enter through registration or through discovery, and a lookup tries the set first and the
 * well-known shapes second. Discovery gathers its finds in a local set and takes the lock just for
 * the final merge, so lookups are not held up while folders and processes are scanned. Since both
 * sides of a comparison are strings, callers must pass the same home folder when registering,
 * removing and asking.
 */
#include "platform/FileSystem.h"
#include "platform/PathHandle.h"
#include "engine/SSHAgentSocketRegistry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/PolicyEngine.h"
#include "engine/TextMatch.h"
#include "platform/UserDirectories.h"

namespace qb {

using namespace text;

namespace {

// The size is tested before the insert, so registration can bring the set to 65 paths; the next
// one then empties it and leaves a single path. Discovery merges without this bound.
constexpr size_t kRegistrationBound = 64;
constexpr size_t kAgentDescriptorLimit = 128;

// A folder that cannot be listed counts as empty, so discovery simply goes on with its other
// sources.
std::vector<std::string> listFolder(const std::string& folder) {
    return folderEntryNames(folder).value_or(std::vector<std::string>{});
}

// An ssh-agent socket wherever its temporary folder lies: ".../ssh-XXXX/agent.NNN".
bool hasSshAgentShape(std::string_view path) {
    const size_t slash = path.rfind('/');
    // A slash at position 0 leaves no parent folder to test, and the search below would start
    // before the text.
    if (slash == std::string_view::npos || slash == 0) return false;
    const size_t parentSlash = path.rfind('/', slash - 1);
    if (parentSlash == std::string_view::npos) return false;
    // For "/var/x/ssh-AB/agent.12" the two parts compared are "agent.12" and "ssh-AB".
    return startsWith(path.substr(slash + 1), "agent.") &&
           startsWith(path.substr(parentSlash + 1, slash - parentSlash - 1), "ssh-");
}

}  // namespace

SSHAgentSocketRegistry::SSHAgentSocketRegistry(const ProcessTable& table, EnvironmentSource environment)
    : table_(table), environment_(std::move(environment)) {}

// Built on first use and shared from then on, with the system process table and the current
// environment as defaults.
SSHAgentSocketRegistry& SSHAgentSocketRegistry::shared() {
    static SSHAgentSocketRegistry instance;
    return instance;
}

// An empty SSH_AUTH_SOCK is treated like an unset one. Discovery calls its environment source on
// each run, so a changed variable is seen the next time.
SSHAgentSocketRegistry::Environment SSHAgentSocketRegistry::currentEnvironment() {
    Environment env;
    env.uid = ::getuid();
    env.homeDirectory = UserDirectories::homeDirectory();
    if (const char* sock = std::getenv("SSH_AUTH_SOCK"); sock && *sock) env.authSock = sock;
    return env;
}

uid_t SSHAgentSocketRegistry::currentUid() const { return environment_().uid; }

void SSHAgentSocketRegistry::registerPath(std::string_view path, std::string_view homeDirectory) {
    std::string normalized = PolicyEngine::normalizePath(path, homeDirectory);
    if (normalized.empty() || normalized[0] != '/') return;
    std::lock_guard guard(lock_);
    if (paths_.size() > kRegistrationBound) paths_.clear();
    paths_.insert(std::move(normalized));
}

// The path is normalised as in registerPath, otherwise another spelling of the same socket would
// stay in the set. Removing an unknown path does nothing.
void SSHAgentSocketRegistry::unregisterPath(std::string_view path, std::string_view homeDirectory) {
    const std::string normalized = PolicyEngine::normalizePath(path, homeDirectory);
    std::lock_guard guard(lock_);
    paths_.erase(normalized);
}

std::vector<std::string> SSHAgentSocketRegistry::activePaths() const {
    std::lock_guard guard(lock_);
    return {paths_.begin(), paths_.end()};
}

// Judges the text alone: no file is looked at, so a match does not mean that the socket exists or
// who owns it.
bool SSHAgentSocketRegistry::matchesAgentSocketPattern(std::string_view p) {
    if (startsWith(p, "/tmp/com.apple.launchd.") && endsWith(p, "/Listeners")) return true;
    if ((startsWith(p, "/tmp/ssh-") || contains(p, "/T/ssh-")) && contains(p, "/agent.")) return true;
    if (endsWith(p, "/S.gpg-agent.ssh")) return true;
    if (endsWith(p, "/.1password/agent.sock")) return true;
    if (endsWith(p, "/2BUA8C4S2C.com.1password/t/agent.sock")) return true;
    return endsWith(p, "/com.kestrovane.Secretive.SecretAgent/Data/socket.ssh");
}

bool SSHAgentSocketRegistry::isAgentSocketPath(std::string_view path, std::string_view homeDirectory) const {
    return isNormalizedAgentSocketPath(PolicyEngine::normalizePath(path, homeDirectory));
}

// The set comes first, so a registered socket counts wherever it lies. The lock is released before
// the shapes are tested, as they need no shared state.
bool SSHAgentSocketRegistry::isNormalizedAgentSocketPath(std::string_view normalized) const {
    if (normalized.empty()) return false;
    {
        std::lock_guard guard(lock_);
        if (paths_.find(normalized) != paths_.end()) return true;
    }
    return matchesAgentSocketPattern(normalized);
}

// Returns the finds alone for another user's home, and the whole merged set for the user's own.
std::vector<std::string> SSHAgentSocketRegistry::discover(std::string_view homeDirectory, bool readAgentProcesses) {
    const Environment env = environment_();
    const std::string home = PolicyEngine::normalizePath(homeDirectory, homeDirectory);
    const bool ownHome = home == PolicyEngine::normalizePath(env.homeDirectory, env.homeDirectory);

    std::set<std::string> finds;
    // A socket file of the current user, looked at without following a final link.
    auto considerSocketFile = [&](const std::string& path) {
        const std::string normalized = PolicyEngine::normalizePath(path, home);
        if (normalized.empty()) return false;
        auto status = fileStatus(path, LinkPolicy::refuse);
        // If the path as given cannot be looked up, its normalised spelling gets a second try.
        if (!status) status = fileStatus(normalized, LinkPolicy::refuse);
        // Ordinary files, links and sockets of other users are turned away here, so a matching
        // name is not enough.
        if (!status || !S_ISSOCK(status->st_mode) || status->st_uid != env.uid) return false;
        finds.insert(normalized);
        return true;
    };

    for (const char* leaf : {"/.gnupg/S.gpg-agent.ssh", "/.1password/agent.sock",
                             "/Library/Group Containers/2BUA8C4S2C.com.1password/t/agent.sock",
                             "/Library/Containers/com.kestrovane.Secretive.SecretAgent/Data/socket.ssh"})
        considerSocketFile(home + leaf);

    // The sources below describe the current user's session and say nothing about another home.
    if (!ownHome) return {finds.begin(), finds.end()};

    if (env.authSock && !env.authSock->empty()) considerSocketFile(*env.authSock);

    const std::string& tmp = env.tempFolder;
    for (const auto& name : listFolder(tmp)) {
        if (startsWith(name, "com.apple.launchd.")) {
            considerSocketFile(tmp + "/" + name + "/Listeners");
        } else if (startsWith(name, "ssh-")) {
            for (const auto& child : listFolder(tmp + "/" + name))
                if (startsWith(child, "agent.")) considerSocketFile(tmp + "/" + name + "/" + child);
        }
    }

    // The agents' own listening sockets, where their descriptors can be read (ssh-agent makes
    // itself undumpable, which hides them from its own user).
    for (pid_t pid : readAgentProcesses ? table_.listAllPIDs() : std::vector<pid_t>{}) {
        // Process 1 and anything below it are not user agents.
        if (pid < 2) continue;
        // The name first: it costs half of what the owner does.
        const auto named = table_.statInfo(pid);
        if (!named || (named->comm != "gpg-agent" && named->comm != "ssh-agent")) continue;
        const auto info = table_.bsdInfo(pid);
        if (!info || info->uid != env.uid) continue;
        const bool gpg = info->comm == "gpg-agent";
        // The name is tested again because the two lookups happen at different moments and the pid
        // may have passed to another process in between.
        if (!gpg && info->comm != "ssh-agent") continue;
        const auto descriptors = table_.descriptors(pid, kAgentDescriptorLimit);
        if (!descriptors) continue;
        for (const auto& d : *descriptors) {
            if (d.kind != DescriptorKind::socket) continue;
            const auto socket = table_.unixSocket(d.socketInode);
            // A socket with a peer is one end of a connection, and one without a path cannot be
            // reached by name; neither is the agent's listening address.
            if (!socket || socket->peerInode != 0 || socket->path.empty()) continue;
            // Of gpg-agent's sockets just the SSH one counts: "S.gpg-agent.ssh" is kept,
            // "S.gpg-agent" is not.
            if (gpg && !endsWith(socket->path, ".ssh")) continue;
            // The owner was settled through the process, so the path is added without
            // considerSocketFile's look at the file.
            std::string normalized = PolicyEngine::normalizePath(socket->path, home);
            if (!normalized.empty()) finds.insert(std::move(normalized));
        }
    }

    // Listening sockets of the current user that have an agent's shape, wherever they lie.
    for (const auto& listening : table_.listeningUnixSockets()) {
        // The shape is tested on the normalised path, while the file check gets the path as the
        // table reported it and normalises it itself.
        const std::string normalized = PolicyEngine::normalizePath(listening.path, home);
        if (matchesAgentSocketPattern(normalized) || hasSshAgentShape(normalized)) considerSocketFile(listening.path);
    }

    // Merging keeps the paths registered earlier, and copying the result under the same lock makes
    // it one consistent state.
    std::lock_guard guard(lock_);
    paths_.insert(finds.begin(), finds.end());
    return {paths_.begin(), paths_.end()};
}

}  // namespace qb
