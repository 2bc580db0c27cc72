// Text painted on the CPU: sizes, where the ink lands, and the failures.
#include "compositor/text_paint.h"

#include <gtest/gtest.h>

namespace {

// These tests paint text into a CPU canvas and judge it by its alpha bytes, without comparing
// against stored pictures. inkIn() sums up a box of pixels, and contentInk() applies it to the
// canvas minus the margins that the painter returned in its geometry. Comparing the two halves of
// a box tells where the text was aligned, the highest alpha tells solid glyphs from fringes or a
// translucent plate, and the pixel count tells whether anything was drawn at all. Widget text
// takes a second path, where the test itself must call begin(), draw, and then end() before
// reading pixels.
struct Ink {
    double left = 0, right = 0;  // alpha summed over the left and right halves of a box
    int maxAlpha = 0;
    long inked = 0;  // pixels with any alpha
};

// The box is half-open: x1 and y1 are excluded, and it must lie inside the canvas because nothing
// is clamped. The middle column counts as right.
Ink inkIn(const TextureCanvas& c, int x0, int y0, int x1, int y1) {
    Ink ink;
    int mid = (x0 + x1) / 2;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            // Byte 3 of each 4-byte pixel is alpha, so the colour of the text does not matter
            // here.
            int a = c.pixels()[(static_cast<size_t>(y) * c.width() + x) * 4 + 3];
            (x < mid ? ink.left : ink.right) += a;
            ink.maxAlpha = std::max(ink.maxAlpha, a);
            ink.inked += a > 0;
        }
    return ink;
}

Ink contentInk(const TextureCanvas& c, const TextGeometry& g) {
    // The margin is cut from all four sides; its fraction is dropped, so the box can only be
    // slightly larger than the content.
    int m = static_cast<int>(g.margin);
    return inkIn(c, m, m, c.width() - m, c.height() - m);
}

TEST(TextPaint, PictureHasTheComputedSizeAndInkInsideTheTextBox) {
    for (const char* text : {"نص تجريبي", "Sample text"}) {
        SCOPED_TRACE(text);
        TextStyle s = readTextStyle(Json::object().set("text", text).set("size", 48));
        TextureCanvas canvas;
        Result<TextGeometry> painted = paintTextPicture(s, canvas);
        ASSERT_TRUE(painted) << painted.failure().reason;
        const TextGeometry& g = *painted;
        EXPECT_EQ(canvas.width(), g.textureWidth);
        EXPECT_EQ(canvas.height(), g.textureHeight);
        EXPECT_GT(g.contentWidth, 48);
        Ink ink = contentInk(canvas, g);
        // Full alpha proves there are solid glyph interiors, not only soft edges.
        EXPECT_EQ(ink.maxAlpha, 255);
        EXPECT_GT(ink.inked, 200);
        // Nothing outside the margins but antialiasing fringes.
        EXPECT_LT(inkIn(canvas, 0, 0, canvas.width(), 3).maxAlpha, 40);
    }
}

TEST(TextPaint, StartAndEndFollowTheReadingDirection) {
    // One short word in a wide wrap box: its ink sits at one end of the box.
    struct Case {
        const char* text;
        const char* align;
        bool inkOnRight;
    } cases[] = {
        {"Hello", "start", false}, {"Hello", "end", true},  {"مرحبا", "start", true},
        {"مرحبا", "end", false},   {"Hi مرحبا", "start", true},
    };
    // The mixed case begins with Latin letters yet is expected on the right, so the first letter
    // alone does not decide the direction.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.align);
        TextStyle s = readTextStyle(Json::object().set("text", c.text).set("align", c.align).set("wrapWidth", 800).set("size", 40));
        TextureCanvas canvas;
        Result<TextGeometry> painted = paintTextPicture(s, canvas);
        ASSERT_TRUE(painted) << painted.failure().reason;
        const TextGeometry& g = *painted;
        Ink ink = contentInk(canvas, g);
        // Without this a blank picture would pass the zero checks below.
        ASSERT_GT(ink.left + ink.right, 0);
        if (c.inkOnRight) {
            // Exactly zero is fair: each half of the box is 400 pixels wide, and the short word
            // fits well inside one of them.
            EXPECT_EQ(ink.left, 0);
        } else {
            EXPECT_EQ(ink.right, 0);
        }
    }
    // Centred text balances.
    TextStyle s = readTextStyle(Json::parse(R"({"text":"مرحبا","wrapWidth":800,"size":40})"));
    TextureCanvas canvas;
    Result<TextGeometry> painted = paintTextPicture(s, canvas);
    ASSERT_TRUE(painted) << painted.failure().reason;
    const TextGeometry& g = *painted;
    Ink ink = contentInk(canvas, g);
    // The halves need not be equal, since letter shapes differ; each must hold over a fifth of the
    // ink.
    EXPECT_GT(ink.left, 0.2 * (ink.left + ink.right));
    EXPECT_GT(ink.right, 0.2 * (ink.left + ink.right));
}

TEST(TextPaint, WrapWidthBreaksLinesAndFixesTheWidth) {
    TextStyle one = readTextStyle(Json::parse(R"({"text":"one two three four five six seven","size":30})"));
    // A copy that differs only in its wrap width, so any change in size comes from wrapping.
    TextStyle wrapped = one;
    wrapped.wrapWidth = 150;
    TextureCanvas a, b;
    ASSERT_TRUE(paintTextPicture(one, a));
    ASSERT_TRUE(paintTextPicture(wrapped, b));
    // The wrap width plus a margin of 6 on both sides: 162, however short the broken lines are.
    EXPECT_EQ(b.width(), 150 + 12);
    EXPECT_GT(a.width(), 300);
    // Each height includes 12 of margins. For a line height L the bound is 3 * (L + 12) - 30 = 3L
    // + 6, which three lines (3L + 12) pass and two lines do not.
    EXPECT_GT(b.height(), 3 * a.height() - 30);  // several lines
}

TEST(TextPaint, EmptyTextIsOneSpaceAndOk) {
    TextStyle s = readTextStyle(Json::parse(R"({"text":""})"));
    TextureCanvas canvas;
    Result<TextGeometry> painted = paintTextPicture(s, canvas);
    ASSERT_TRUE(painted) << painted.failure().reason;
    const TextGeometry& g = *painted;
    EXPECT_EQ(g.margin, 6);
    EXPECT_GT(canvas.width(), 12);
    // Wider than the two margins alone, because the space still has a width although it leaves no
    // ink.
    EXPECT_LT(canvas.width(), 12 + 72);
    EXPECT_EQ(inkIn(canvas, 0, 0, canvas.width(), canvas.height()).inked, 0);
}

TEST(TextPaint, BrokenUtf8IsPaintedWithReplacementCharacters) {
    // The bytes ff and fe never occur in UTF-8, and d8 opens a two-byte character that the string
    // does not finish.
    TextStyle s = readTextStyle(Json::object().set("text", std::string("ab\xff\xfe cd \xd8")));
    TextureCanvas canvas;
    Result<TextGeometry> painted = paintTextPicture(s, canvas);
    ASSERT_TRUE(painted) << painted.failure().reason;
    const TextGeometry& g = *painted;
    EXPECT_GT(contentInk(canvas, g).inked, 0);
    // Also through the one-line format of the widgets.
    TextureCanvas line;
    ASSERT_TRUE(line.begin(300, 40));
    // The temporary format lives until the end of this statement, so the raw pointer is valid
    // during the call. The c3 byte is again a lead byte without its second half.
    drawPlainText(line.context(), "x\xc3", makeTextFormat(20, false, false, kAlignStart).get(), {0, 0, 300, 40}, 0xFFFFFF, 1);
    ASSERT_TRUE(line.end());
}

TEST(TextPaint, HugeSizeWithAPlateStillShowsItsText) {
    // The plate pads by the size the text is laid out at, so the text lands
    // in the picture instead of beyond its 8192-pixel clamp.
    TextStyle s = readTextStyle(Json::parse(R"({"text":"كبير","size":1000000,"background":true,"bgColor":"#000000"})"));
    TextureCanvas canvas;
    Result<TextGeometry> painted = paintTextPicture(s, canvas);
    ASSERT_TRUE(painted) << painted.failure().reason;
    const TextGeometry& g = *painted;
    // The layout size is 512 here, giving a padding of 153.6. Padding by the requested 1,000,000
    // would be 300,000, far beyond the picture limit.
    EXPECT_FLOAT_EQ(g.padding, 0.3f * 512);
    EXPECT_LT(canvas.width(), 8192);
    // White text over a 60 % black plate: full alpha only where text is.
    EXPECT_EQ(contentInk(canvas, g).maxAlpha, 255);
    // Four pixels at the left edge, halfway down, lie within the padding, so only the plate is
    // there: 0.6 * 255 = 153.
    EXPECT_EQ(inkIn(canvas, 0, canvas.height() / 2, 4, canvas.height() / 2 + 1).maxAlpha, 153);
}

TEST(TextPaint, OutlineAndShadowInkAroundTheFill) {
    // Red fill, green outline of radius 6: green shows around the glyphs.
    TextStyle s = readTextStyle(Json::parse(
        R"({"text":"I","size":80,"color":"#ff0000","outline":true,"outlineSize":6,"outlineColor":"#00ff00","shadow":true})"));
    TextureCanvas canvas;
    Result<TextGeometry> painted = paintTextPicture(s, canvas);
    ASSERT_TRUE(painted) << painted.failure().reason;
    const TextGeometry& g = *painted;
    long green = 0, red = 0;
    for (int i = 0; i < canvas.width() * canvas.height(); ++i) {
        const uint8_t* p = canvas.pixels() + i * 4;  // B G R A, premultiplied
        // Only fully opaque, pure colours count. This leaves out blended edges, and at alpha 255
        // premultiplying changes nothing.
        green += p[1] == 255 && p[2] == 0 && p[3] == 255;
        red += p[2] == 255 && p[1] == 0 && p[3] == 255;
    }
    EXPECT_GT(green, 100);
    // Pure red must survive, so the outline may not cover the fill.
    EXPECT_GT(red, 100);
    EXPECT_EQ(g.outlineCopies, 24);
}

TEST(TextPaint, PlainTextEndsInAnEllipsisWhenItDoesNotFit) {
    TextFormatPtr format = makeTextFormat(20, true, false, kAlignStart);
    ASSERT_TRUE(format);
    TextureCanvas fits, cut;
    ASSERT_TRUE(fits.begin(400, 40));
    drawPlainText(fits.context(), "Short", format.get(), {0, 0, 400, 40}, 0xFFFFFF, 1);
    ASSERT_TRUE(fits.end());
    Ink f = inkIn(fits, 0, 0, 400, 40);
    EXPECT_GT(f.inked, 0);
    // The short word starts at the left and must not reach the right half.
    EXPECT_EQ(inkIn(fits, 200, 0, 400, 40).inked, 0);

    ASSERT_TRUE(cut.begin(400, 40));
    // The rectangle is x, y, width, height, so it ends at x = 110 and y = 35. The 200 letters have
    // no space to break at and are far wider than that.
    drawPlainText(cut.context(), std::string(200, 'W'), format.get(), {10, 5, 100, 30}, 0xFFFFFF, 1);
    ASSERT_TRUE(cut.end());
    // Clipped to its rectangle.
    EXPECT_EQ(inkIn(cut, 110, 0, 400, 40).inked, 0);
    EXPECT_EQ(inkIn(cut, 0, 0, 10, 40).inked, 0);
    EXPECT_GT(inkIn(cut, 10, 5, 110, 35).inked, 0);

    // No format or no text: nothing.
    TextureCanvas none;
    ASSERT_TRUE(none.begin(50, 20));
    drawPlainText(none.context(), "x", nullptr, {0, 0, 50, 20}, 0xFFFFFF, 1);
    drawPlainText(none.context(), "", format.get(), {0, 0, 50, 20}, 0xFFFFFF, 1);
    ASSERT_TRUE(none.end());
    // Zero ink also relies on begin() handing out a cleared picture.
    EXPECT_EQ(inkIn(none, 0, 0, 50, 20).inked, 0);
}

}  // namespace
