/*
 * Gives wall time and monotonic seconds, either from the system's clocks or from two stored
 * readings. The stored pair is guarded by one mutex, so an advance moves both without another
 * thread seeing one of them half changed.
 */
#include "platform/Clock.h"

#include <chrono>

namespace qb {

Date SystemClock::now() const {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return Date::fromUnix(std::chrono::duration<double>(since).count());
}

double SystemClock::uptime() const {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

SystemClock& SystemClock::shared() {
    static SystemClock clock;
    return clock;
}

VirtualClock::VirtualClock(Date start, double uptime) : now_(start), uptime_(uptime) {}

Date VirtualClock::now() const {
    std::lock_guard guard(lock_);
    return now_;
}

double VirtualClock::uptime() const {
    std::lock_guard guard(lock_);
    return uptime_;
}

void VirtualClock::advance(double seconds) {
    std::lock_guard guard(lock_);
    now_ = now_.adding(seconds);
    uptime_ += seconds;
}

// Only the wall reading jumps; uptime stays, as when a user resets the clock.
void VirtualClock::setNow(Date date) {
    std::lock_guard guard(lock_);
    now_ = date;
}

}  // namespace qb
