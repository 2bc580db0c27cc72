// The destructor's patience with ffmpeg, on real processes: one that keeps
// working is waited for past the idle limit, one that sits still is given
// up on once the limit has passed.
#include "libs/common/clock.h"
#include "libs/common/process.h"
#include "outputs/child_activity.h"

#include <gtest/gtest.h>
#include <thread>

TEST(ChildActivityTest, ABusyChildIsWaitedForAndAnIdleOneGivenUp) {
    auto busy = ChildProcess::spawn({"sh", "-c", "while :; do echo x; done > /dev/null"}, {});
    auto idle = ChildProcess::spawn({"sleep", "30"}, {});
    ASSERT_TRUE(busy && idle);

    // The busy child "ends" after 2 s; the idle limit is 0.5 s.
    int64_t start = monotonicTicks();
    bool ended = waitWhileBusy(
        busy->pid(),
        [&](int ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return monotonicTicks() - start > 2 * ticksPerSecond();
        },
        500);
    EXPECT_TRUE(ended) << "a working child was given up on";

    start = monotonicTicks();
    ended = waitWhileBusy(
        idle->pid(),
        [&](int ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return monotonicTicks() - start > 20 * ticksPerSecond();
        },
        500);
    EXPECT_FALSE(ended);
    EXPECT_LT(monotonicTicks() - start, 10 * ticksPerSecond());
    busy->kill();
    idle->kill();
}
