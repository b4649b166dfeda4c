#include "engine/AncestorCache.h"

#include <unistd.h>

#include <utility>

namespace qb {

namespace {

// Whether the kernel tells the parent of a process held by a pidfd: asked once, of our own.
bool tellsHeldParents(const ProcessTable& table) {
    const ProcessHandle own = adoptProcessHandle(pidfdOpen(::getpid()));
    return own && table.heldProcess(*own).has_value();
}

}  // namespace

AncestorCache::AncestorCache(const ProcessTable& table) : table_(table), holds_(tellsHeldParents(table)) {}

std::optional<AncestorCache::Ancestor> AncestorCache::readHeld(pid_t pid, const ProcessHandle& handle) const {
    auto path = table_.executablePath(pid);
    if (!path || path->empty()) return std::nullopt;  // its short name is in its stat
    // Asked after the path: while the held process is not reaped, its pid named it then.
    const auto held = table_.heldProcess(*handle);
    if (!held) return std::nullopt;
    return Ancestor{.executablePath = std::move(*path), .comm = {}, .ppid = held->ppid};
}

std::optional<AncestorCache::Ancestor> AncestorCache::read(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    ProcessHandle held;
    if (holds_) {
        std::lock_guard guard(lock_);
        if (const auto it = held_.find(pid); it != held_.end()) held = it->second;
    }
    if (held) {
        if (auto ancestor = readHeld(pid, held)) return ancestor;
        std::lock_guard guard(lock_);
        if (const auto it = held_.find(pid); it != held_.end() && it->second == held) held_.erase(it);
    }
    // First sight, or the process held there has ended or its program is out of our sight.
    const auto info = table_.statInfo(pid);
    if (!info) return std::nullopt;
    Ancestor ancestor{.executablePath = table_.executablePath(pid).value_or(std::string()),
                      .comm = info->comm,
                      .ppid = info->ppid};
    // Held only where the next look can do without the stat: its program must be readable (not
    // so for another user's process without the right to trace it). Whatever it holds, a later
    // look reads by pid only while that held process is alive, so at that pid.
    if (holds_ && !ancestor.executablePath.empty()) {
        ProcessHandle handle = adoptProcessHandle(pidfdOpen(pid));
        if (handle && table_.heldProcess(*handle)) hold(pid, std::move(handle));
    }
    return ancestor;
}

void AncestorCache::hold(pid_t pid, ProcessHandle handle) {
    std::lock_guard guard(lock_);
    if (held_.size() >= kMaxHeld) {
        std::erase_if(held_, [](const auto& entry) { return pidfdHasExited(*entry.second); });
        if (held_.size() >= kMaxHeld) held_.clear();
    }
    held_.insert_or_assign(pid, std::move(handle));
}

}  // namespace qb
