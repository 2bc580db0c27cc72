// The bitrate rule of a native live stream, one check a second as the render
// loop's stats tick drives it (no clock of its own: each call is a second).
#include "outputs/bitrate_adapter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Step {
    int64_t backlog;
    int64_t skipped;  // running total
    int kbps;         // requested after the check
};

void run(BitrateAdapter& a, int fps, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("check " + std::to_string(i + 1));
        EXPECT_EQ(a.check(steps[i].backlog, steps[i].skipped, fps), steps[i].kbps);
    }
}

TEST(BitrateAdapterTest, CongestionLowersDownToTheFloor) {
    // Target 6000: halving stops at a quarter of the target.
    BitrateAdapter a(6000);
    EXPECT_EQ(a.floorKbps(), 1500);
    run(a, 30, {{76, 0, 3000}, {0, 5, 1500}, {200, 9, 1500}, {200, 9, 1500}});
    // Target 2000: never below 800.
    BitrateAdapter b(2000);
    run(b, 30, {{0, 1, 1000}, {0, 2, 800}, {90, 2, 800}});
}

TEST(BitrateAdapterTest, ModerateBacklogLowersBySevenTenths) {
    BitrateAdapter a(6000);
    // More than one second waiting, up to 2.5 s: 70 %.
    run(a, 30, {{31, 0, 4200}, {75, 0, 2940}, {76, 0, 1500}});
}

TEST(BitrateAdapterTest, RecoveryRaisesAfterFourHealthyChecksThenEveryTwo) {
    BitrateAdapter a(6000);
    run(a, 30, {{76, 0, 3000}});
    // A backlog of fps / 3 or less is healthy.
    run(a, 30, {{10, 0, 3000}, {0, 0, 3000}, {5, 0, 3000}, {10, 0, 3600}, {0, 0, 3600}, {0, 0, 4200}});
    // A backlog of exactly fps lowers nothing but restarts the count.
    run(a, 30, {{30, 0, 4200}, {0, 0, 4200}, {0, 0, 4200}, {0, 0, 4200}, {0, 0, 4800}});
    // The raise never passes the target, and at the target nothing changes.
    run(a, 30, {{0, 0, 4800}, {0, 0, 5400}, {0, 0, 5400}, {0, 0, 6000}, {0, 0, 6000}, {0, 0, 6000}});
    EXPECT_EQ(a.healthyChecks, 2);
}

TEST(BitrateAdapterTest, SmallTargetsRaiseByAtLeast250) {
    BitrateAdapter a(1200);
    run(a, 30, {{0, 3, 800}, {0, 3, 800}, {0, 3, 800}, {0, 3, 800}, {0, 3, 1050}, {0, 3, 1050}, {0, 3, 1200}});
}

TEST(BitrateAdapterTest, NoTargetChangesNothing) {
    BitrateAdapter a(0);
    run(a, 30, {{500, 10, 0}, {0, 10, 0}});
}

}  // namespace
