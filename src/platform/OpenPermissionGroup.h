#pragma once

#include <sys/types.h>

#include <memory>
#include <vector>

namespace qb {

// A fanotify permission group (FAN_CLASS_CONTENT, FAN_OPEN_PERM): every
// open of a marked object waits until the group answers it. Marks are inode marks placed by
// descriptor; a folder's mark also covers the opens of its direct children (and of its
// sub-folders themselves). Behind an interface so that what runs on it can be tested with a
// fake group where the machine gives no permission events. The group also reports which processes
// started a new program, so that what is known of a pid can be forgotten before its next open.
class OpenPermissionGroup {
public:
    struct Event {
        int fd = -1;       // the opened object; answered through answer(), then closed by its holder
        pid_t pid = 0;     // 0 outside our pid namespace
        bool isOpen = false;  // an open; any other permission event only needs its answer
    };

    virtual ~OpenPermissionGroup() = default;

    // Marks the object the descriptor names (a regular file, or a folder with its children); an
    // O_PATH descriptor will do.
    // Each returns 0 or the errno of the failed mark.
    virtual int mark(int objectFd, bool folder) = 0;
    virtual int unmark(int objectFd, bool folder) = 0;
    // The processes that started a new program (execve) since the last wait: a pid there no
    // longer runs what it ran when it was last looked at; and the new processes forks made.
    struct Execs {
        std::vector<pid_t> processes;  // their tgids
        std::vector<pid_t> forked;     // the new processes' tgids
        bool missed = false;   // some reports were lost: any process may have started a new program
        bool watched = false;  // the group has a source of exec reports; without one none come
        int sourceError = 0;   // without one: the errno of its failure
    };
    // What went wrong in one read.
    struct ReadResult {
        int error = 0;              // errno of a failed read of the events (never EINTR or EAGAIN)
        size_t unusableEvents = 0;  // events that could not be read as such: refused and closed here
    };
    // What ended a wait.
    struct Ready {
        bool events = false;  // events are queued
        bool execs = false;   // exec reports came
    };
    // Waits until events are queued (with `watchGroup`), exec reports came (with `watchExecs`),
    // wake() was called or timeoutMs passed (-1: no limit). Reads nothing.
    virtual Ready wait(int timeoutMs, bool watchGroup, bool watchExecs) = 0;
    // Without waiting: with `events`, appends the events queued now; sets every field of
    // `execs`, which then holds every exec that happened before any of those events was queued
    // (and may hold later ones). Exec reports are taken with events read, or with `execsReady`.
    // Callers that read at the same time must take turns: what one read is its own to handle
    // before the next reads.
    virtual ReadResult read(bool events, bool execsReady, std::vector<Event>& out, Execs& execs) = 0;
    virtual void wake() = 0;

    // A thread's own wait for the group's events, beside the reader's wait: many may wait at
    // once, and queued events end the wait of one of them, not of every one.
    class Waiter {
    public:
        virtual ~Waiter() = default;
        // True when events ended it; false after wake().
        virtual bool wait() = 0;
        virtual void wake() = 0;
        // False for a waiter that only wake() ends.
        virtual bool watchesEvents() const = 0;
    };
    // The Linux group's waiters watch its events; the default one is wakeOnlyWaiter().
    virtual std::unique_ptr<Waiter> newWaiter();
    static std::unique_ptr<Waiter> wakeOnlyWaiter();
    // Answers the event; its descriptor stays open for its holder to close, only after this (an
    // event descriptor closed unanswered would leave the opener waiting, and its number is the
    // next event's once closed). 0 or the write's errno.
    virtual int answer(int eventFd, bool allow) = 0;

    // The Linux group; nullptr with `error` set to the errno of the refusal.
    static std::unique_ptr<OpenPermissionGroup> openLinux(int& error);
};

}  // namespace qb
