// The alert's sound: a sound that could not be played is not tried again for a while, and the
// display's bell rings in its place every time.
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "views/alert/AlertSound.h"

namespace qb {
namespace {

struct SoundFixture {
    VirtualClock clock;
    bool plays = true;
    int tries = 0;
    int bells = 0;
    AlertSound sound{[this] {
                         ++tries;
                         return plays;
                     },
                     [this] { ++bells; }, clock};
};

TEST(AlertSoundTest, ASoundThatPlaysIsTriedEachTimeAndRingsNoBell) {
    SoundFixture f;
    for (int i = 0; i < 3; ++i) f.sound.play();
    EXPECT_EQ(f.tries, 3);
    EXPECT_EQ(f.bells, 0);
}

TEST(AlertSoundTest, AFailedSoundRingsTheBellAndIsTriedAgainOnlyAfterTheRetryTime) {
    SoundFixture f;
    f.plays = false;
    f.sound.play();
    EXPECT_EQ(f.tries, 1);
    EXPECT_EQ(f.bells, 1);

    // Within the retry time: the bell alone, one per play.
    f.clock.advance(AlertSound::kRetrySeconds - 1);
    f.sound.play();
    f.sound.play();
    EXPECT_EQ(f.tries, 1);
    EXPECT_EQ(f.bells, 3);

    // A device that came meanwhile is heard from the first play after it.
    f.plays = true;
    f.clock.advance(1);
    f.sound.play();
    EXPECT_EQ(f.tries, 2);
    EXPECT_EQ(f.bells, 3);
    f.sound.play();
    EXPECT_EQ(f.tries, 3);
}

}  // namespace
}  // namespace qb
