#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/OpenPermissionGroup.h"

namespace qb::test {

// A permission group the test feeds: each event is a real descriptor of a real file (so the
// bridge can fstat it) opened by the test, on behalf of a pid the test names.
// Answers are kept by the tag each event was posted with.
class FakeOpenPermissionGroup final : public OpenPermissionGroup {
public:
    struct Answer {
        int tag;
        bool allow;
    };

    // Shared between the test and the group the bridge owns.
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<Event> queued;
        std::map<int, int> tagsByFd;
        std::vector<Answer> answers;
        std::set<std::pair<dev_t, ino_t>> marked;
        bool woken = false;
        Execs execs{.processes = {}, .forked = {}, .missed = false, .watched = true, .sourceError = 0};  // the next wait's
        int replyError = 0;  // the errno every answer reports
        std::vector<int> readErrors;  // what the next waits report, one each, ahead of any event
        size_t waits = 0;             // how often the reader came to wait
        std::optional<int> readerNice;  // the reader's nice as it last came to wait for events

        // Opens the file and posts an open by `pid`.
        void postOpen(const std::string& path, pid_t pid, int tag);
        // Posts `count` opens by `pid` at once, tagged from `firstTag` on: one read gets them all.
        void postOpens(const std::string& path, pid_t pid, int firstTag, int count);
        // Reports that `pid` started a new program, or that reports were lost; either wakes the
        // reader, and the opens posted after it come in the same wait or a later one.
        void postExec(pid_t pid);
        void postFork(pid_t pid);
        void postExecsMissed();
        // A group without a source of exec reports (set before the bridge starts).
        void removeExecSource();
        size_t waitCount();
        // Waits until the reader came to wait `count` times in all; false on timeout.
        bool waitForReaderWaits(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
        // Waits until the reader comes to wait for events at this nice; false on timeout.
        bool waitForReaderNice(int nice, std::chrono::milliseconds timeout = std::chrono::seconds(10));
        // Waits until `count` answers came; false on timeout.
        bool waitForAnswers(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
        std::optional<bool> answerFor(int tag);
        std::vector<Answer> answersCopy();
        bool isMarked(const std::string& path);
    };

    explicit FakeOpenPermissionGroup(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // A group opener for EndpointSecurityBridge::Options.
    static auto opener(std::shared_ptr<State> state) {
        return [state](int& error) -> std::unique_ptr<OpenPermissionGroup> {
            error = 0;
            return std::make_unique<FakeOpenPermissionGroup>(state);
        };
    }

    int mark(int objectFd, bool folder) override;
    int unmark(int objectFd, bool folder) override;
    Ready wait(int timeoutMs, bool watchGroup, bool watchExecs) override;
    ReadResult read(bool events, bool execsReady, std::vector<Event>& out, Execs& execs) override;
    void wake() override;
    int answer(int eventFd, bool allow) override;

private:
    std::shared_ptr<State> state_;
};

}  // namespace qb::test
