// The ranking widget's painting and data on their own: amounts, colour
// texts, and the rules that make different data paint the same picture
// (row count limits, designs by name).
#include "libs/common/json.h"
#include "compositor/rank_widget.h"
#include "compositor/text_paint.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

namespace {

// Ties go to the even neighbour, so 2.5 gives "2" while 3.5 gives "4". A value that rounds to zero
// from below loses its minus sign, NAN reads as "0", and 1e30 is held at 9.2e18, which still fits
// a signed 64-bit integer.
TEST(RankText, AmountsAreGroupedAndRoundedToEven) {
    struct Case {
        double x;
        const char* out;
    } cases[] = {{1234567.5, "1,234,568"}, {2.5, "2"},   {3.5, "4"},     {-1500, "-1,500"}, {0, "0"},
                 {999, "999"},             {1000, "1,000"}, {-0.4, "0"}, {NAN, "0"},       {1e30, "9,200,000,000,000,000,000"}};
    for (const Case& c : cases) EXPECT_EQ(formatGrouped(c.x), c.out) << c.x;
}

// The first character is dropped unseen, so "38c8ff" loses its 3 and reads as 0x8C8FF. Reading
// stops at the first character that is not a hex digit, which makes "#0x10" zero, and values too
// large for 32 signed bits stop at the nearest limit.
TEST(RankText, ColoursSkipTheFirstCharacterAndReadHex) {
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {{"#38c8ff", 0x38C8FF}, {"38c8ff", 0x8C8FF}, {"#", 0},          {"", 0},
                 {"# ff", 0xFF},        {"#-1", -1},        {"#12zz", 0x12},    {"#0x10", 0},
                 {"#FFFFFFFFFF", 0x7FFFFFFF}, {"#-FFFFFFFFFF", INT32_MIN}};
    for (const Case& c : cases) EXPECT_EQ(parseRankColor(c.text), c.value) << c.text;
}

// Goes through both reading and painting, so a limit applied in either step shows up in the bytes.
// Opacity is 1.0 to keep the fade out of comparisons, and the pixels are copied because the canvas
// dies on return.
std::vector<uint8_t> paint(const char* json, int w = 520, int h = 360) {
    TextureCanvas canvas;
    Result<> painted = paintRankWidget(canvas, w, h, readRankData(Json::parse(json)), 1.0);
    EXPECT_TRUE(painted) << painted.failure().reason;
    return std::vector<uint8_t>(canvas.pixels(), canvas.pixels() + canvas.byteSize());
}

TEST(RankPaint, CountsAreLimitedPerDesignAndUnknownDesignsAreGlass) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {R"({"count":0})", R"({"count":1})", true},
        {R"({"count":-7})", R"({"count":1})", true},
        {R"({"count":12})", R"({"count":10})", true},
        {R"({"count":4})", R"({"count":5})", false},
        {R"({"design":"mivora-strip","count":7})", R"({"design":"mivora-strip","count":5})", true},
        {R"({"design":"mivora-strip","count":4})", R"({"design":"mivora-strip","count":5})", false},
        {R"({"design":"mivora-podium","count":1})", R"({"design":"mivora-podium","count":9})", true},
        {R"({"design":""})", R"({"design":"mivora-glass"})", true},
        {R"({"design":"other"})", R"({})", true},
        {R"({"design":"mivora-podium"})", R"({})", false},
        // Rows beyond those shown change nothing; a missing row is drawn.
        {R"({"count":1,"rows":[{"name":"a"},{"name":"b"}]})", R"({"count":1,"rows":[{"name":"a"}]})", true},
        {R"({"count":2,"rows":[{"name":"a"},{"name":"b"}]})", R"({"count":2,"rows":[{"name":"a"}]})", false},
    };
    // The pairs expected to differ guard against a painter that ignores its input, which would
    // satisfy all the equal ones.
    for (const Case& c : cases) EXPECT_EQ(paint(c.a) == paint(c.b), c.same) << c.a << " / " << c.b;
}

TEST(RankPaint, AFadeScalesEveryPixel) {
    TextureCanvas canvas;
    RankData data = readRankData(Json::parse(R"({"title":"x","rows":[{"name":"a","amount":5}]})"));
    ASSERT_TRUE(paintRankWidget(canvas, 260, 180, data, 1.0));
    // The next paint reuses this canvas, so the full-opacity pixels must be copied first.
    std::vector<uint8_t> full(canvas.pixels(), canvas.pixels() + canvas.byteSize());
    ASSERT_TRUE(paintRankWidget(canvas, 260, 180, data, 0.25));
    // Starting at byte 3 and stepping whole pixels reads only alpha, at every 97th pixel. An alpha
    // of 255 should become 63.75, so 63 to 65 pass.
    for (size_t i = 3; i < full.size(); i += 4 * 97)
        EXPECT_NEAR(canvas.pixels()[i], full[i] * 0.25, 1.5) << i;
}

}  // namespace
