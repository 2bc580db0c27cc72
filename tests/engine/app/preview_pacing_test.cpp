// When the render loop presents the preview: at the preview's rate, with
// 5 % of slack so a rate that divides the canvas rate keeps its cadence.
#include "app/render_loop.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kFrequency = 10000000;

// Presents in the third second of canvas frames at `canvasFps`, paced
// exactly (the first frame always presents).
int presentsPerSecond(int canvasFps, int previewFps) {
    int64_t last = 0;
    int presents = 0;
    for (int n = 0; n < 3 * canvasFps; ++n) {
        const int64_t now = 1000 * kFrequency + kFrequency * n / canvasFps;
        if (previewDue(now, last, previewFps, kFrequency)) {
            presents += n >= 2 * canvasFps;
            last = now;
        }
    }
    return presents;
}

TEST(PreviewPacing, PresentsAtThePreviewRate) {
    struct Case {
        int canvasFps, previewFps, presents;
    } cases[] = {
        {60, 30, 30},  // every other frame
        {30, 30, 30},
        {30, 60, 30},  // never more than the canvas
        {60, 10, 10},
        {60, 0, 0},
        {30, 1, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(presentsPerSecond(c.canvasFps, c.previewFps), c.presents) << c.canvasFps << "/" << c.previewFps;
}

TEST(PreviewPacing, DueAt95PercentOfTheInterval) {
    // 30 per second: 333,333 ticks; due from 316,667 on.
    EXPECT_FALSE(previewDue(316666, 0, 30, kFrequency));
    EXPECT_TRUE(previewDue(316667, 0, 30, kFrequency));
    EXPECT_FALSE(previewDue(1000, 1000, 60, kFrequency));
    EXPECT_FALSE(previewDue(INT64_C(1) << 50, 0, 0, kFrequency));
}

}  // namespace
