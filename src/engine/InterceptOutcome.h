#pragma once

#include <cstdint>
#include <ostream>

namespace qb {

// The result of a hold, resume or kill.
class InterceptOutcome {
public:
    enum class Kind { permissionDenied, held, stopped, resumed, processAlreadyExited, targetProcessRecycled };

    // Not sent: refused by our own rules (EPERM, 1) or by the kernel (its errno, never ESRCH).
    static InterceptOutcome permissionDenied(int32_t errorNumber) { return {Kind::permissionDenied, errorNumber}; }
    static InterceptOutcome held() { return {Kind::held, 0}; }
    static InterceptOutcome stopped() { return {Kind::stopped, 0}; }
    static InterceptOutcome resumed() { return {Kind::resumed, 0}; }
    static InterceptOutcome processAlreadyExited() { return {Kind::processAlreadyExited, 0}; }
    // The pid now belongs to another process than the one recorded or named; nothing sent.
    static InterceptOutcome targetProcessRecycled() { return {Kind::targetProcessRecycled, 0}; }

    Kind kind() const { return kind_; }
    int32_t errorNumber() const { return error_; }

    friend bool operator==(const InterceptOutcome& a, const InterceptOutcome& b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::permissionDenied || a.error_ == b.error_);
    }
    friend std::ostream& operator<<(std::ostream& out, const InterceptOutcome& outcome);

private:
    InterceptOutcome(Kind kind, int32_t error) : kind_(kind), error_(error) {}
    Kind kind_;
    int32_t error_;
};

}  // namespace qb
