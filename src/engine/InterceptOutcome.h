#pragma once

#include <cstdint>

namespace qb {

// What became of one attempt to hold, resume or kill a process.
struct InterceptOutcome {
    enum class Kind { permissionDenied, held, stopped, resumed, processAlreadyExited, targetProcessRecycled };

    Kind kind = Kind::permissionDenied;
    int32_t errorNumber = 0;  // only for `permissionDenied`

    static InterceptOutcome permissionDenied(int32_t errorNumber) { return {Kind::permissionDenied, errorNumber}; }
    static InterceptOutcome held() { return {Kind::held, 0}; }
    static InterceptOutcome stopped() { return {Kind::stopped, 0}; }
    static InterceptOutcome resumed() { return {Kind::resumed, 0}; }
    static InterceptOutcome processAlreadyExited() { return {Kind::processAlreadyExited, 0}; }
    static InterceptOutcome targetProcessRecycled() { return {Kind::targetProcessRecycled, 0}; }

    friend bool operator==(const InterceptOutcome&, const InterceptOutcome&) = default;
};

}  // namespace qb
