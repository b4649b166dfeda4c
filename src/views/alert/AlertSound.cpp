#include "views/alert/AlertSound.h"

#include <canberra.h>

#include <utility>

namespace qb {
namespace {

// One context for the process, made on first use; none when the library cannot make one.
ca_context* soundContext() {
    static ca_context* context = [] {
        ca_context* made = nullptr;
        if (ca_context_create(&made) != CA_SUCCESS) return static_cast<ca_context*>(nullptr);
        ca_context_change_props(made, CA_PROP_APPLICATION_NAME, "Quellbarrow", CA_PROP_APPLICATION_ID,
                                "pro.quellbarrow", nullptr);
        return made;
    }();
    return context;
}

}  // namespace

AlertSound::AlertSound(std::function<bool()> play, std::function<void()> bell, const Clock& clock)
    : play_(std::move(play)), bell_(std::move(bell)), clock_(clock) {}

void AlertSound::play() {
    const double now = clock_.uptime();
    if (failedAt_ && now - *failedAt_ < kRetrySeconds) {
        bell_();
        return;
    }
    if (play_()) {
        failedAt_.reset();
        return;
    }
    failedAt_ = now;
    bell_();
}

bool AlertSound::playThemeSound() {
    ca_context* context = soundContext();
    // "volatile": a sound server keeps the decoded sample for the next play.
    return context && ca_context_play(context, 0, CA_PROP_EVENT_ID, "dialog-warning", CA_PROP_EVENT_DESCRIPTION,
                                      "Quellbarrow critical alert", CA_PROP_CANBERRA_CACHE_CONTROL, "volatile",
                                      nullptr) == CA_SUCCESS;
}

}  // namespace qb
