#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qb::test {

// A gate a test opens while another thread (a handler) waits at it; the wait gives up after a few
// seconds, so a failing test ends instead of hanging.
class Gate {
public:
    void open() {
        std::lock_guard guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    void waitOpen() {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, std::chrono::seconds(5), [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

}  // namespace qb::test
