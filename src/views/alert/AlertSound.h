#pragma once

namespace qb {

// The desktop's warning sound ("dialog-warning" of the sound theme), or the display's bell where
// no sound can be played.
void playAlertSound();

}  // namespace qb
