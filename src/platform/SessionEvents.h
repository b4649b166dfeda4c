#pragma once

#include <cstdint>
#include <functional>

namespace qb {

// Desktop events that only the application knows: waking from sleep and becoming the active
// application. Handlers run on the main thread.
class SessionEvents {
public:
    using Handler = std::function<void()>;
    using ObserverId = uint64_t;

    virtual ~SessionEvents() = default;
    virtual ObserverId observeWake(Handler handler) = 0;
    virtual ObserverId observeActivation(Handler handler) = 0;
    virtual void removeObserver(ObserverId observer) = 0;
};

}  // namespace qb
