#pragma once

#include <sys/types.h>

#include <atomic>

#include "platform/Descriptor.h"
#include "platform/OpenPermissionGroup.h"

namespace qb {

// One permission event of a group, shared by every part that still reads its descriptor. The
// first answer goes to the kernel, later ones are dropped; the descriptor is closed when the
// last holder lets go, after an answer went (one never given is an allow then), so its number
// cannot become another event's while any holder still reads it. The group outlives its events.
class PermissionEvent {
public:
    // Adopts the event's descriptor.
    PermissionEvent(OpenPermissionGroup& group, const OpenPermissionGroup::Event& event)
        : group_(group), fd_(event.fd), pid_(event.pid), isOpen_(event.isOpen) {}
    ~PermissionEvent() {
        if (claim()) (void)send(true);
    }
    PermissionEvent(const PermissionEvent&) = delete;
    PermissionEvent& operator=(const PermissionEvent&) = delete;

    // For reading what it names (its status, its path, a mark on it); valid while held.
    int descriptor() const { return fd_.get(); }
    pid_t pid() const { return pid_; }
    bool isOpen() const { return isOpen_; }
    // True for the one caller that may answer the event; it then sends the answer.
    bool claim() { return !answered_.exchange(true); }
    // After a successful claim: 0, or the errno of the write that failed.
    int send(bool allow) { return group_.answer(fd_.get(), allow); }

private:
    OpenPermissionGroup& group_;
    const Descriptor fd_;
    const pid_t pid_;
    const bool isOpen_;
    std::atomic<bool> answered_{false};
};

}  // namespace qb
