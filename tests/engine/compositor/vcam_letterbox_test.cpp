// Where the canvas lands in the camera's picture.
#include "compositor/vcam_readback.h"

#include <gtest/gtest.h>

TEST(VcamLetterbox, ContentSizeOffsetsAndClipRectangle) {
    struct Case {
        int W, H, w, h;
        int cw, ch, ox, oy;
        bool bars;
    };
    const Case cases[] = {
        {1920, 1080, 1280, 720, 1280, 720, 0, 0, false},   // same aspect: the full picture
        {1920, 1080, 640, 480, 640, 360, 0, 60, true},     // 16:9 into 4:3: bars above and below
        {1000, 562, 1280, 720, 1280, 720, 0, 0, false},    // 718 rows would leave 2: no bars
        {1280, 720, 720, 1280, 720, 404, 0, 438, true},    // landscape into portrait
        {720, 1280, 1280, 720, 404, 720, 438, 0, true},    // portrait into landscape: bars left and right
        {1280, 720, 2, 2, 2, 2, 0, 0, false},              // the smallest picture
    };
    for (const Case& c : cases) {
        const VcamLetterbox b = vcamLetterbox(c.W, c.H, c.w, c.h);
        SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " into " << c.w << "x" << c.h);
        EXPECT_EQ(b.cw, c.cw);
        EXPECT_EQ(b.ch, c.ch);
        EXPECT_EQ(b.ox, c.ox);
        EXPECT_EQ(b.oy, c.oy);
        EXPECT_EQ(b.bars(), c.bars);
        EXPECT_EQ(b.cw % 2 + b.ch % 2 + b.ox % 2 + b.oy % 2, 0);
        EXPECT_FLOAT_EQ(b.left, float(c.ox) / c.w * 2 - 1);
        EXPECT_FLOAT_EQ(b.top, 1 - float(c.oy) / c.h * 2);
        EXPECT_FLOAT_EQ(b.right, float(c.ox + c.cw) / c.w * 2 - 1);
        EXPECT_FLOAT_EQ(b.bottom, 1 - float(c.oy + c.ch) / c.h * 2);
    }
}
