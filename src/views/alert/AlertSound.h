#pragma once

#include <functional>
#include <optional>

#include "platform/Clock.h"

namespace qb {

// The alert's sound: the desktop's warning sound ("dialog-warning" of the sound theme), or the
// display's bell where no sound can be played. A sound that could not be played is not tried
// again for kRetrySeconds: each try looks it up in the theme, decodes it and opens the device,
// and fails alike until the machine changes. Used on the main thread.
class AlertSound {
public:
    // `play` plays the sound, false where it cannot; `bell` rings the display's bell.
    AlertSound(std::function<bool()> play, std::function<void()> bell, const Clock& clock);

    void play();

    // The theme's warning sound through libcanberra; a sound server keeps it after the first play.
    static bool playThemeSound();

    static constexpr double kRetrySeconds = 30.0;

private:
    std::function<bool()> play_;
    std::function<void()> bell_;
    const Clock& clock_;
    std::optional<double> failedAt_;  // uptime of the last failed play
};

}  // namespace qb
