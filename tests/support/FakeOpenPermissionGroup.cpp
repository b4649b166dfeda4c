/*
 * Plays a permission group in memory: a test posts opens and process reports into a shared State,
 * and the reader's wait, read and answer calls take them out and record the verdicts. One mutex
 * guards the State, and one condition variable serves both directions, so posts wake the reader
 * and the reader's progress wakes a waiting test. wait only tells what is ready, while read
 * removes it. An open is traced by its descriptor number, which maps to the test's tag until the
 * answer comes.
 */
#include "support/FakeOpenPermissionGroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/DispatchQueue.h"

namespace qb::test {

void FakeOpenPermissionGroup::State::postOpen(const std::string& path, pid_t pid, int tag) {
    // Opened before the lock is taken, so a slow open does not hold up the reader. O_NONBLOCK
    // keeps a FIFO without a writer from blocking the test here.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    std::lock_guard guard(lock);
    // A failed open is queued all the same, with descriptor -1 and no tag.
    if (fd >= 0) tagsByFd[fd] = tag;
    queued.push_back(Event{fd, pid, true});
    changed.notify_all();
}

void FakeOpenPermissionGroup::State::postOpens(const std::string& path, pid_t pid, int firstTag, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) fds.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    std::lock_guard guard(lock);
    // The events go in under a single hold of the lock, so no read can come between them. With
    // firstTag 10 and count 3 the tags are 10, 11 and 12.
    for (int i = 0; i < count; ++i) {
        if (fds[i] >= 0) tagsByFd[fds[i]] = firstTag + i;
        queued.push_back(Event{fds[i], pid, true});
    }
    changed.notify_all();
}

void FakeOpenPermissionGroup::State::postExec(pid_t pid) {
    std::lock_guard guard(lock);
    execs.processes.push_back(pid);
    changed.notify_all();
}

void FakeOpenPermissionGroup::State::postFork(pid_t pid) {
    std::lock_guard guard(lock);
    execs.forked.push_back(pid);
    changed.notify_all();
}

void FakeOpenPermissionGroup::State::postExecsMissed() {
    std::lock_guard guard(lock);
    execs.missed = true;
    changed.notify_all();
}

// Nobody is notified, because no wait condition looks at these two fields. read copies them on
// each call, so the reader learns of them at its next read.
void FakeOpenPermissionGroup::State::removeExecSource() {
    std::lock_guard guard(lock);
    execs.watched = false;
    execs.sourceError = EPROTONOSUPPORT;
}

size_t FakeOpenPermissionGroup::State::waitCount() {
    std::lock_guard guard(lock);
    return waits;
}

bool FakeOpenPermissionGroup::State::waitForReaderWaits(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock);
    // The count only grows, so a number reached before this call returns true at once.
    return changed.wait_for(guard, timeout, [&] { return waits >= count; });
}

bool FakeOpenPermissionGroup::State::waitForReaderNice(int nice, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock);
    // Before the reader's first wait readerNice is empty, which equals no number, so the call
    // keeps waiting.
    return changed.wait_for(guard, timeout, [&] { return readerNice == nice; });
}

bool FakeOpenPermissionGroup::State::waitForAnswers(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, timeout, [&] { return answers.size() >= count; });
}

std::optional<bool> FakeOpenPermissionGroup::State::answerFor(int tag) {
    std::lock_guard guard(lock);
    // The first answer with the tag counts if several carry it.
    for (const auto& answer : answers)
        if (answer.tag == tag) return answer.allow;
    return std::nullopt;
}

std::vector<FakeOpenPermissionGroup::Answer> FakeOpenPermissionGroup::State::answersCopy() {
    std::lock_guard guard(lock);
    return answers;
}

bool FakeOpenPermissionGroup::State::isMarked(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    std::lock_guard guard(lock);
    // Device and inode are compared, so a marked object is found under any path that leads to it.
    return marked.count({st.st_dev, st.st_ino}) != 0;
}

int FakeOpenPermissionGroup::mark(int objectFd, bool) {
    struct stat st {};
    if (::fstat(objectFd, &st) != 0) return errno;
    std::lock_guard guard(state_->lock);
    // The set holds an object once however often it is marked, so a single unmark removes it.
    state_->marked.insert({st.st_dev, st.st_ino});
    return 0;
}

int FakeOpenPermissionGroup::unmark(int objectFd, bool) {
    struct stat st {};
    if (::fstat(objectFd, &st) != 0) return errno;
    std::lock_guard guard(state_->lock);
    state_->marked.erase({st.st_dev, st.st_ino});
    return 0;
}

FakeOpenPermissionGroup::Ready FakeOpenPermissionGroup::wait(int timeoutMs, bool watchGroup, bool watchExecs) {
    const int nice = currentThreadNice();
    std::unique_lock guard(state_->lock);
    state_->readerNice = nice;
    // Counted and announced before blocking, so a test can tell that the reader has come back from
    // its earlier work.
    ++state_->waits;
    state_->changed.notify_all();
    const auto eventsReady = [&] { return watchGroup && (!state_->queued.empty() || !state_->readErrors.empty()); };
    const auto execsReady = [&] {
        return watchExecs && (!state_->execs.processes.empty() || !state_->execs.forked.empty() || state_->execs.missed);
    };
    // A source the caller does not watch neither ends the wait nor shows up in the result, even if
    // it has something queued.
    const auto ready = [&] { return state_->woken || eventsReady() || execsReady(); };
    if (timeoutMs < 0)
        state_->changed.wait(guard, ready);
    else
        state_->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), ready);
    // One wait uses up the wake. Until then the flag stays set, so a wake sent while the reader is
    // busy elsewhere is not lost. After a wake or a timeout both results may be false.
    state_->woken = false;
    return Ready{.events = eventsReady(), .execs = execsReady()};
}

FakeOpenPermissionGroup::ReadResult FakeOpenPermissionGroup::read(bool events, bool execsReady, std::vector<Event>& out,
                                                                  Execs& execs) {
    std::lock_guard guard(state_->lock);
    // Begins with an empty report that still carries watched and sourceError, so these reach the
    // reader even when no reports are taken.
    execs = Execs{.processes = {},
                  .forked = {},
                  .missed = false,
                  .watched = state_->execs.watched,
                  .sourceError = state_->execs.sourceError};
    // One error goes out per read. Queued opens and process reports stay where they are for a
    // later read.
    if (events && !state_->readErrors.empty()) {
        const int error = state_->readErrors.front();
        state_->readErrors.erase(state_->readErrors.begin());
        state_->changed.notify_all();
        return ReadResult{.error = error, .unusableEvents = 0};
    }
    // As the real group: reports are taken with events, or when they came.
    const bool taken = execsReady || (events && !state_->queued.empty());
    // The queue may be emptied only now that taken has been worked out from it. The other way
    // round, reports that came along with opens would be left behind.
    if (events) {
        for (auto& event : state_->queued) out.push_back(event);
        state_->queued.clear();
    }
    if (taken) {
        execs = state_->execs;
        // Cleared one by one, because watched and sourceError describe the source itself and have
        // to survive the read.
        state_->execs.processes.clear();
        state_->execs.forked.clear();
        state_->execs.missed = false;
    }
    return {};
}

void FakeOpenPermissionGroup::wake() {
    std::lock_guard guard(state_->lock);
    state_->woken = true;
    state_->changed.notify_all();
}

int FakeOpenPermissionGroup::answer(int eventFd, bool allow) {
    std::lock_guard guard(state_->lock);
    const auto it = state_->tagsByFd.find(eventFd);
    state_->answers.push_back({it != state_->tagsByFd.end() ? it->second : -1, allow});
    // The tag goes with the answer, since the descriptor number can be reused by a later open. An
    // answer for an unknown descriptor is recorded under tag -1.
    if (it != state_->tagsByFd.end()) state_->tagsByFd.erase(it);
    state_->changed.notify_all();
    // The verdict is recorded even when an error is returned, so a test can have replies fail and
    // still see what was decided.
    return state_->replyError;
}

}  // namespace qb::test
