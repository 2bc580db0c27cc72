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
    int64_t start = qpcNow();
    bool ended = waitWhileBusy(
        busy->pid(),
        [&](int ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return qpcNow() - start > 2 * qpcFrequency();
        },
        500);
    EXPECT_TRUE(ended) << "a working child was given up on";

    start = qpcNow();
    ended = waitWhileBusy(
        idle->pid(),
        [&](int ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return qpcNow() - start > 20 * qpcFrequency();
        },
        500);
    EXPECT_FALSE(ended);
    EXPECT_LT(qpcNow() - start, 10 * qpcFrequency());
    busy->kill();
    idle->kill();
}
