// The camera program's picture copies: size changes by nearest neighbour
// (never cropped), the flat standby colour, the standby picture's cover
// scaling and colours.
#include "vcam/nv12_picture.h"

#include <gtest/gtest.h>

namespace {

// A w x h NV12 picture whose luma is the column (x) and whose chroma pairs
// carry the row of their chroma block (U) and the pair's index (V).
std::vector<uint8_t> pattern(int w, int h) {
    std::vector<uint8_t> p(size_t(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p[size_t(y) * w + x] = uint8_t(x * 10 + y);
    for (int i = 0; i < h / 2; ++i)
        for (int j = 0; j < w / 2; ++j) {
            p[size_t(w) * h + size_t(i) * w + 2 * j] = uint8_t(100 + i);
            p[size_t(w) * h + size_t(i) * w + 2 * j + 1] = uint8_t(200 + j);
        }
    return p;
}

}  // namespace

TEST(CopyNv12, SameSizeIsACopyAndOtherSizesTakeTheNearestSample) {
    const auto src = pattern(8, 4);
    std::vector<uint8_t> same(src.size());
    copyNv12(src.data(), 8, 4, same.data(), 8, 4);
    EXPECT_EQ(same, src);

    // Half the size: every other row and column, the whole picture kept.
    std::vector<uint8_t> half(4 * 2 * 3 / 2);
    copyNv12(src.data(), 8, 4, half.data(), 4, 2);
    EXPECT_EQ(half[0], src[0]);
    EXPECT_EQ(half[3], src[6]);           // column 3 of 4 takes column 6 of 8
    EXPECT_EQ(half[4 + 3], src[2 * 8 + 6]);  // row 1 takes row 2
    EXPECT_EQ(half[8], 100);               // chroma row 0, pair 0
    EXPECT_EQ(half[9], 200);
    EXPECT_EQ(half[10], 100);              // pair 1 takes pair 2
    EXPECT_EQ(half[11], 202);

    // Twice the size: each sample repeated.
    std::vector<uint8_t> twice(16 * 8 * 3 / 2);
    copyNv12(src.data(), 8, 4, twice.data(), 16, 8);
    EXPECT_EQ(twice[16 * 7 + 15], src[8 * 3 + 7]);
    EXPECT_EQ(twice[16 * 8 + 16 * 3 + 14], 101);
    EXPECT_EQ(twice[16 * 8 + 16 * 3 + 15], 203);
}

TEST(CopyNv12, NoPictureGivesTheFlatStandbyColour) {
    std::vector<uint8_t> out(4 * 4 * 3 / 2, 0);
    copyNv12(nullptr, 0, 0, out.data(), 4, 4);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], kStandbyY);
    for (int i = 16; i < 24; i += 2) {
        EXPECT_EQ(out[i], kStandbyU);
        EXPECT_EQ(out[i + 1], kStandbyV);
    }
}

TEST(StandbyPicture, CoversTheFrameAndConvertsWithLimitedRange) {
    // A 4 x 2 image: left half white, right half black (BGRA), into 2 x 2:
    // cover scaling keeps the middle two columns, one white and one black.
    std::vector<uint8_t> img(4 * 2 * 4, 0);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c) img[(y * 4 + x) * 4 + c] = x < 2 ? 255 : 0;
    for (int i = 3; i < int(img.size()); i += 4) img[i] = 255;
    const auto nv12 = standbyFromBgra(img.data(), 4, 2, 2, 2);
    ASSERT_EQ(nv12.size(), 6u);
    EXPECT_NEAR(nv12[0], 235, 1);  // white
    EXPECT_NEAR(nv12[1], 16, 1);   // black
    EXPECT_NEAR(nv12[4], 128, 1);
    EXPECT_NEAR(nv12[5], 128, 1);
    EXPECT_TRUE(standbyFromBgra(nullptr, 0, 0, 2, 2).empty());
    EXPECT_TRUE(loadStandbyPicture("/nonexistent", 2, 2).empty());
}
