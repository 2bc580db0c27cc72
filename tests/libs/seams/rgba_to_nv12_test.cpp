// The CPU NV12 conversion against exact BT.709 limited-range maths, for the
// vector and the portable kernel, and the row ranges that helper threads
// convert side by side.
#include "libs/seams/rgba_to_nv12.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct Restore {
    ~Restore() { rgbaToNv12AllowVector(true); }
};

// A random RGBA picture with `pad` spare bytes at the end of each row.
std::vector<uint8_t> noise(int w, int h, int pad, uint32_t seed) {
    std::vector<uint8_t> px((static_cast<size_t>(w) * 4 + pad) * h);
    for (auto& v : px) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<uint8_t>(seed >> 24);
    }
    return px;
}

std::vector<uint8_t> convert(const std::vector<uint8_t>& rgba, int w, int h, size_t stride) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3 / 2, 0xEE);
    rgbaToNv12Rows(rgba.data(), stride, w, h, out.data(), 0, h / 2);
    return out;
}

class RgbaToNv12 : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { rgbaToNv12AllowVector(GetParam()); }
    Restore restore;
};

TEST_P(RgbaToNv12, KnownColours) {
    struct Case {
        const char* name;
        uint8_t rgb[3];
        int y, u, v;
    };
    const Case cases[] = {
        {"black", {0, 0, 0}, 16, 128, 128},  {"white", {255, 255, 255}, 235, 128, 128},
        {"red", {255, 0, 0}, 63, 102, 240},  {"green", {0, 255, 0}, 173, 42, 26},
        {"blue", {0, 0, 255}, 32, 240, 118}, {"grey", {128, 128, 128}, 126, 128, 128},
    };
    for (const Case& c : cases) {
        const int w = 40, h = 4;  // two vector blocks and a portable tail
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
        for (size_t i = 0; i < px.size(); i += 4) {
            std::copy(c.rgb, c.rgb + 3, &px[i]);
            px[i + 3] = 255;
        }
        auto out = convert(px, w, h, w * 4);
        for (int i = 0; i < w * h; ++i) ASSERT_EQ(out[i], c.y) << c.name << " luma " << i;
        for (int i = w * h; i < w * h * 3 / 2; i += 2) {
            ASSERT_EQ(out[i], c.u) << c.name << " U " << i;
            ASSERT_EQ(out[i + 1], c.v) << c.name << " V " << i;
        }
    }
}

// Luma of each pixel and chroma of each 2x2 block's mean, within one code of
// the exact BT.709 values, on noise (neighbours as different as they can be); the
// width is not a multiple of the vector block and rows are padded.
TEST_P(RgbaToNv12, NoiseMatchesTheExactMaths) {
    const int w = 70, h = 6, pad = 12;
    const size_t stride = static_cast<size_t>(w) * 4 + pad;
    auto px = noise(w, h, pad, 7);
    auto out = convert(px, w, h, stride);
    auto at = [&](int x, int y, int c) { return static_cast<double>(px[stride * y + 4 * x + c]); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double e = 16 + 219.0 / 255 * (0.2126 * at(x, y, 0) + 0.7152 * at(x, y, 1) + 0.0722 * at(x, y, 2));
            ASSERT_NEAR(out[y * w + x], std::lround(e), 1) << x << "," << y;
        }
    for (int j = 0; j < h / 2; ++j)
        for (int i = 0; i < w / 2; ++i) {
            double m[3] = {0, 0, 0};
            for (int c = 0; c < 3; ++c)
                m[c] = (at(2 * i, 2 * j, c) + at(2 * i + 1, 2 * j, c) + at(2 * i, 2 * j + 1, c) +
                        at(2 * i + 1, 2 * j + 1, c)) / 4;
            double luma = 0.2126 * m[0] + 0.7152 * m[1] + 0.0722 * m[2];
            double u = 128 + 224.0 / 255 * (m[2] - luma) / 1.8556;
            double v = 128 + 224.0 / 255 * (m[0] - luma) / 1.5748;
            const uint8_t* uv = &out[static_cast<size_t>(w) * h + static_cast<size_t>(j) * w + 2 * i];
            ASSERT_NEAR(uv[0], std::lround(u), 1) << i << "," << j;
            ASSERT_NEAR(uv[1], std::lround(v), 1) << i << "," << j;
        }
}

// Converting the row pairs in separate ranges gives the whole conversion's
// bytes and leaves the other rows alone.
TEST_P(RgbaToNv12, RowRangesAreIndependent) {
    const int w = 48, h = 8;
    auto px = noise(w, h, 0, 99);
    auto whole = convert(px, w, h, w * 4);
    std::vector<uint8_t> parts(whole.size(), 0xEE);
    rgbaToNv12Rows(px.data(), w * 4, w, h, parts.data(), 1, 3);
    for (int y = 0; y < h; ++y) {
        bool inside = y >= 2 && y < 6;
        for (int x = 0; x < w; ++x)
            ASSERT_EQ(parts[y * w + x], inside ? whole[y * w + x] : 0xEE) << x << "," << y;
    }
    rgbaToNv12Rows(px.data(), w * 4, w, h, parts.data(), 0, 1);
    rgbaToNv12Rows(px.data(), w * 4, w, h, parts.data(), 3, 99);  // clamped to the picture
    EXPECT_EQ(parts, whole);
}

INSTANTIATE_TEST_SUITE_P(Kernels, RgbaToNv12, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Vector" : "Portable"; });

TEST(RgbaToNv12Kernels, VectorAndPortableGiveTheSameBytes) {
    Restore restore;
    if (!rgbaToNv12Vectorised()) GTEST_SKIP() << "no vector kernel on this processor";
    const int w = 134, h = 10;
    auto px = noise(w, h, 8, 3);
    auto vector = convert(px, w, h, w * 4 + 8);
    rgbaToNv12AllowVector(false);
    auto portable = convert(px, w, h, w * 4 + 8);
    EXPECT_EQ(vector, portable);
}

}  // namespace
