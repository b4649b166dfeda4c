#pragma once

#include <mutex>

#include "platform/Date.h"

namespace qb {

// Wall time for timestamps and expiries, monotonic time for spacing work.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;
    // Seconds on a monotonic clock; only differences carry meaning.
    virtual double uptime() const = 0;
};

class SystemClock final : public Clock {
public:
    Date now() const override;
    double uptime() const override;
    static SystemClock& shared();
};

// Time that moves only when a test moves it; both readings advance together.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(Date start = Date::fromReference(800000000.0), double uptime = 1000.0);
    Date now() const override;
    double uptime() const override;
    void advance(double seconds);
    void setNow(Date date);

private:
    mutable std::mutex lock_;
    Date now_;
    double uptime_;
};

}  // namespace qb
