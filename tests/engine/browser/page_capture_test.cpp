// The paced page-video mode on explicit times: every call is given the
// engine time it runs at, as the render and host threads do.
#include "browser/page_capture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

PagePicture picture(int tag) {
    PagePicture p;
    p.width = 1;
    p.height = 1;
    p.pixels = {uint8_t(tag), 0, 0, 255};
    return p;
}

int tagOf(const PagePicture& p) { return p.pixels.empty() ? -1 : p.pixels[0]; }

}  // namespace

TEST(PageCaptureTest, DirectModeShowsTheNewestPictureOnce) {
    ArrivalShift shift;
    PageCapture c(shift, "p");
    PagePicture out;
    EXPECT_FALSE(c.take(1000, 30, out));
    c.onPicture(picture(1), 1000);
    c.onPicture(picture(2), 1001);
    ASSERT_TRUE(c.take(1010, 30, out));
    EXPECT_EQ(tagOf(out), 2);
    EXPECT_FALSE(c.take(1043, 30, out)) << "taken already";
    uint32_t arrived = 0, drawn = 0;
    c.takeCounters(arrived, drawn);
    EXPECT_EQ(arrived, 2u);
    EXPECT_EQ(drawn, 1u);
    c.takeCounters(arrived, drawn);
    EXPECT_EQ(arrived + drawn, 0u);
}

TEST(PageCaptureTest, ThirtyFpsVideoOnSixtyFpsCanvasLocksThePhaseThenMovesSlowly) {
    ArrivalShift shift;
    PageCapture c(shift, "p");
    const double tick = 1000.0 / 60, v = 1000.0 / 30;
    c.setVideoTiming(v, 10.0, 0);
    PagePicture out;
    c.take(100, 60, out);
    auto s = c.snapshot();
    ASSERT_TRUE(s.paced);
    EXPECT_TRUE(s.phaseLocked);
    // The tick looks half the shorter interval after an expected frame.
    const double m = tick;
    double err = std::fmod(100 - s.displayOffsetMs - (4.0 + 10.0) - m / 2, m);
    if (err < 0) err += m;
    if (err > m / 2) err -= m;
    EXPECT_NEAR(err, 0, 1e-6);
    EXPECT_GE(s.displayOffsetMs, 1.0);
    // Later reports move the lock by at most 0.25 ms a tick.
    double before = s.displayOffsetMs;
    c.setVideoTiming(v, 15.0, 100);
    c.take(100 + tick, 60, out);
    EXPECT_NEAR(std::fabs(c.snapshot().displayOffsetMs - before), 0.25, 1e-9);
}

TEST(PageCaptureTest, NoLockWhenTheRatesAreNoWholeMultiples) {
    ArrivalShift shift;
    PageCapture c(shift, "p");
    c.setVideoTiming(40.0, 3.0, 0);  // 25 fps on 60: ratio 2.4
    PagePicture out;
    for (int i = 0; i < 5; ++i) c.take(100 + i * 1000.0 / 60, 60, out);
    auto s = c.snapshot();
    EXPECT_TRUE(s.paced);
    EXPECT_FALSE(s.phaseLocked);
    EXPECT_LE(s.displayOffsetMs, 1.0);
}

TEST(PageCaptureTest, PacedTicksShowTheNewestPictureThatArrivedBeforeTheOffsetAndCountPassedOver) {
    ArrivalShift shift;
    PageCapture c(shift, "p");
    const double tick = 1000.0 / 60;
    c.setVideoTiming(0, 0, 0);  // a video is about to start: paced, no interval
    PagePicture out;
    EXPECT_FALSE(c.take(0, 60, out));  // enters the mode
    ASSERT_TRUE(c.snapshot().paced);
    // Two pictures within one tick: the older can never be shown.
    c.onPicture(picture(1), 1.0);
    c.onPicture(picture(2), 5.0);
    EXPECT_LE(c.snapshot().queued, 1u);
    ASSERT_TRUE(c.take(tick, 60, out));
    EXPECT_EQ(tagOf(out), 2);
    // A picture that arrives less than the offset before the tick waits.
    c.onPicture(picture(3), 2 * tick - 0.5);
    EXPECT_FALSE(c.take(2 * tick, 60, out));
    ASSERT_TRUE(c.take(3 * tick, 60, out));
    EXPECT_EQ(tagOf(out), 3);
    // At most four pictures survive any pruning.
    for (int i = 0; i < 10; ++i) c.onPicture(picture(10 + i), 3 * tick + 20 * (i + 1));
    EXPECT_LE(c.snapshot().queued, 4u);
    // The mode lasts 3 s after a report without an interval, then hands the
    // newest queued picture on as the direct-mode picture.
    ASSERT_TRUE(c.take(3001, 60, out));
    EXPECT_FALSE(c.snapshot().paced);
    EXPECT_EQ(tagOf(out), 19);
}

TEST(PageCaptureTest, PassedOverFramesAreCountedWithAKnownInterval) {
    ArrivalShift shift;
    PageCapture c(shift, "p");
    const double tick = 1000.0 / 30, v = 1000.0 / 30;
    c.setVideoTiming(v, 0, 0);
    PagePicture out;
    c.take(0, 30, out);
    double now = 0;
    auto step = [&](double arrival) {
        c.onPicture(picture(1), arrival);
        now += tick;
        c.take(now, 30, out);
    };
    step(5);
    step(5 + tick);
    now += 2 * tick;  // two ticks with no picture, then one far later
    step(now - tick + 5);
    auto s = c.snapshot();
    EXPECT_EQ(s.newPictures, 3u);
    EXPECT_EQ(s.passedOver, 1u);
}

TEST(PageCaptureTest, ArrivalShiftLearnsFromTheTwelfthSteadyArrivalWithinItsLimits) {
    ArrivalShift shift;
    PageCapture c(shift, "p");
    const double v = 1000.0 / 30;
    c.setVideoTiming(v, 0, 0);
    PagePicture out;
    c.take(0, 30, out);
    // Every frame 3 ms after the reported phase (which holds the start-up shift of 4).
    const double phase = 4.0;
    for (int i = 0; i < 11; ++i) c.onPicture(picture(i), phase + 3 + i * v);
    EXPECT_DOUBLE_EQ(shift.value(), 4.0);
    c.onPicture(picture(11), phase + 3 + 11 * v);
    EXPECT_NEAR(shift.value(), 4.0 + 3 * 0.05, 1e-9);
    for (int i = 0; i < 10000; ++i) shift.learn(12 * 1000);
    EXPECT_DOUBLE_EQ(shift.value(), 25.0);
    // An unsteady stream teaches nothing.
    ArrivalShift other;
    PageCapture d(other, "q");
    d.setVideoTiming(v, 0, 0);
    d.take(0, 30, out);
    for (int i = 0; i < 12; ++i) d.onPicture(picture(i), (i == 6 ? 100 : 0) + i * v);
    EXPECT_DOUBLE_EQ(other.value(), 4.0);
}
