#include "libs/common/clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Feeds `rounds` repetitions of a pattern of wake-up lateness (ticks).
int64_t settle(const std::vector<int64_t>& pattern, int rounds = 400) {
    SpinMargin spin;
    for (int r = 0; r < rounds; ++r)
        for (int64_t late : pattern) spin.observe(1000, 1000 + late);
    return spin.margin();
}

}  // namespace

TEST(SpinMargin, FollowsTheNinetiethPercentileOfTheWakeUpLateness) {
    EXPECT_EQ(SpinMargin().margin(), SpinMargin::kMaxSpin) << "nothing learned yet: the safe margin";
    // Steady 200 us wakes: the margin settles there.
    int64_t steady = settle({2000});
    EXPECT_GE(steady, 1500);
    EXPECT_LE(steady, 2500);
    // Quick wakes with a rare 4 ms stall (1 in 20): the stalls do not set
    // the margin.
    std::vector<int64_t> mostlyQuick(19, 400);
    mostlyQuick.push_back(40000);
    EXPECT_LE(settle(mostlyQuick), 2000);
    // Wakes that are early or on time: the floor.
    EXPECT_EQ(settle({-300, 0}), SpinMargin::kMinSpin);
    // Always very late: the cap.
    EXPECT_EQ(settle({100000}), SpinMargin::kMaxSpin);
}
