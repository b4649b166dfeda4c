#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/Pidfd.h"
#include "platform/ProcessTable.h"

namespace qb {

// The processes seen above inspected ones (shells, terminals, session managers), each held by a
// pidfd while it lives: the next child's ancestry reads again only what a live process can
// change, its program and its parent, not its whole stat. Where the kernel cannot tell a held
// process's parent, every ancestor is read afresh.
class AncestorCache {
public:
    static constexpr size_t kMaxHeld = 128;  // each keeps a pidfd open

    explicit AncestorCache(const ProcessTable& table);

    struct Ancestor {
        std::string executablePath;  // empty when unreadable
        std::string comm;            // read only where the path was unreadable or on first sight
        pid_t ppid = 0;
    };
    // The process at pid as an ancestor, and its parent; absent when it cannot be read.
    std::optional<Ancestor> read(pid_t pid);

private:
    std::optional<Ancestor> readHeld(pid_t pid, const ProcessHandle& handle) const;
    void hold(pid_t pid, ProcessHandle handle);

    const ProcessTable& table_;
    const bool holds_;
    std::mutex lock_;  // held_
    std::unordered_map<pid_t, ProcessHandle> held_;
};

}  // namespace qb
