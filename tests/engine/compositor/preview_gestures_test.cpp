// The geometry of the preview's gestures on its own: handles, picking, the
// rectangle of a move or resize, crops, rounding.
#include "compositor/preview_gestures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// EXPECT_FLOAT_EQ allows a difference of 4 units in the last place, which the expected values with
// divisions need: they may round differently from the code under test.
void expectRect(const Rect& r, float x, float y, float w, float h) {
    EXPECT_FLOAT_EQ(r.x, x);
    EXPECT_FLOAT_EQ(r.y, y);
    EXPECT_FLOAT_EQ(r.w, w);
    EXPECT_FLOAT_EQ(r.h, h);
}

// The tolerance of 9 applies to each axis by itself, so a handle's zone is a square: (309, 91) is
// 9 away from the corner (300, 100) both ways and hits, though its straight distance is about
// 12.7. Where zones overlap, the order of the tests decides and not the distance: (9, 9) in the 10
// x 10 rectangle is 1 from the bottom-right corner but still gives TopLeft.
TEST(PreviewGestures, HandlesAreFoundCornersFirstThenEdgeMiddles) {
    using enum PreviewDrag;
    struct Case {
        Rect r;
        float x, y;
        PreviewDrag handle;
    } cases[] = {
        {{100, 100, 200, 100}, 100, 100, TopLeft},
        {{100, 100, 200, 100}, 309, 91, TopRight},  // the tolerance is inclusive
        {{100, 100, 200, 100}, 100, 200, BottomLeft},
        {{100, 100, 200, 100}, 300, 200, BottomRight},
        {{100, 100, 200, 100}, 200, 100, Top},
        {{100, 100, 200, 100}, 200, 200, Bottom},
        {{100, 100, 200, 100}, 100, 150, Left},
        {{100, 100, 200, 100}, 300, 150, Right},
        {{100, 100, 200, 100}, 200, 150, Nothing},  // the centre has no handle
        {{100, 100, 200, 100}, 309.5f, 150, Nothing},
        // A small rectangle where the zones overlap: the first test wins.
        {{0, 0, 10, 10}, 5, 0, TopLeft},  // top-left before top middle
        {{0, 0, 10, 10}, 9, 9, TopLeft},  // top-left before bottom-right
        {{0, 0, 10, 10}, 9.5f, 9.5f, BottomRight},
        {{0, 0, 4, 40}, 4, 20, Left},  // left middle before right middle
    };
    for (const Case& c : cases)
        EXPECT_EQ(hitHandle(c.r, c.x, c.y, 9), c.handle) << c.x << "," << c.y;
}

TEST(PreviewGestures, PickTakesTheTopmostHitElseTheSmallestLayer) {
    // Listed from the bottom layer to the top one. The first two flags are locked and visible: a
    // hidden layer is not picked, a locked one just when the caller lets locked layers count.
    std::vector<PreviewLayer> layers = {
        {"bg", {0, 0, 1280, 720}, false, true, false},
        {"mid", {100, 100, 400, 400}, false, true, false},
        {"small", {150, 150, 100, 100}, false, true, false},
        {"hidden", {0, 0, 1280, 720}, false, false, false},
        {"locked", {190, 190, 20, 20}, true, true, false},
        {"overlay", {0, 0, 1280, 720}, false, true, false},
    };
    auto pick = [&](float x, float y, bool locked, std::function<bool(const std::string&)> test) {
        return choosePick(pickCandidates(layers, x, y, locked), test);
    };
    auto passes = [](std::vector<std::string> ids) {
        // Copies `ids`, because the returned lambda outlives the parameter of `passes`.
        return [ids](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    };
    // Without a test the topmost candidate wins outright; the size of the layers plays no part.
    EXPECT_EQ(pick(200, 200, false, nullptr), "overlay");
    EXPECT_EQ(pick(200, 200, false, passes({"mid", "bg"})), "mid");
    // When no candidate passes, area decides: small has 100 x 100 = 10000 against 160000 for mid.
    // With locked layers counted, the 20 x 20 layer wins with 400.
    EXPECT_EQ(pick(200, 200, false, passes({})), "small");
    EXPECT_EQ(pick(200, 200, true, passes({})), "locked");  // smaller still, when locked ones count
    EXPECT_EQ(pick(200, 200, true, passes({"locked", "bg"})), "locked");
    EXPECT_EQ(pick(250, 250, false, passes({})), "small");  // the edge belongs to the layer
    EXPECT_EQ(pick(1281, 200, false, nullptr), "");

    // Within 2 % of the area the upper layer stays the choice.
    std::vector<PreviewLayer> similar = {
        {"lower", {0, 0, 99, 100}, false, true, false},
        {"upper", {0, 0, 100, 100}, false, true, false},
    };
    EXPECT_EQ(choosePick(pickCandidates(similar, 50, 50, false), passes({})), "upper");
    // A width of 99 gave 9900, 1 % below the upper layer's 10000, too little to beat it. A width
    // of 97 gives 9700, 3 % below, so the lower layer now counts as smaller.
    similar[0].rect.w = 97;
    EXPECT_EQ(choosePick(pickCandidates(similar, 50, 50, false), passes({})), "lower");

    // Starts as true so that the first check proves choosePick writes false even for an empty
    // list. The flag tells a layer that passed the test from one chosen by area alone.
    bool passed = true;
    EXPECT_EQ(choosePick({}, nullptr, &passed), "");
    EXPECT_FALSE(passed);
    choosePick(pickCandidates(layers, 200, 200, false), passes({}), &passed);
    EXPECT_FALSE(passed);
    choosePick(pickCandidates(layers, 200, 200, false), passes({"bg"}), &passed);
    EXPECT_TRUE(passed);
}

// Snapping is strict: an edge must be less than `snap` away, so 11 snaps at a limit of 12 and 12
// does not. The right and bottom edges have the last word: the 1270 wide rectangle moved by 5 is
// close to both sides and ends at x = 1280 - 1270 = 10, not at 0.
TEST(PreviewGestures, MoveSnapsToTheCanvasEdgesWithRightAndBottomWinning) {
    struct Case {
        Rect start;
        float dx, dy, snap;
        float x, y;
    } cases[] = {
        {{100, 100, 200, 100}, -89, 0, 12, 0, 100},      // x 11: within 12
        {{100, 100, 200, 100}, -88, 0, 12, 12, 100},     // x 12: not
        {{100, 100, 200, 100}, 0, -95, 12, 100, 0},
        {{1000, 100, 200, 100}, 75, 0, 12, 1080, 100},   // right edge 5 short
        {{100, 600, 200, 100}, 0, 9, 12, 100, 620},      // bottom edge 11 below
        {{0, 0, 1280, 720}, 5, -5, 12, 0, 0},            // as large as the canvas
        {{0, 0, 1270, 720}, 5, 0, 12, 10, 0},            // left snap, then right wins
        {{100, 100, 200, 100}, -80, 0, 24, 0, 100},      // a zoomed-out preview snaps from further
        {{100, 100, 200, 100}, 37.5f, 12.25f, 12, 137.5f, 112.25f},
    };
    for (const Case& c : cases) {
        Rect r = dragRect(PreviewDrag::Move, c.start, c.dx, c.dy, false, c.snap, 1280, 720);
        // A snap shifts the rectangle and must leave its size alone, hence the start's width and
        // height.
        expectRect(r, c.x, c.y, c.start.w, c.start.h);
    }
}

// Without shift a corner takes its width from dx and its height from the ratio, ignoring dy.
// TopLeft with dx -160 gives 320 + 160 = 480 wide and 480 * 180 / 320 = 270 high; the fixed corner
// (420, 280) then puts the origin at (-60, 10). With shift, dy sets the height and each side stops
// at 16 by itself.
TEST(PreviewGestures, ResizeByHandles) {
    const Rect s{100, 100, 320, 180};
    using enum PreviewDrag;
    struct Case {
        PreviewDrag drag;
        float dx, dy;
        bool shift;
        Rect want;
    } cases[] = {
        // Corners keep the aspect ratio and the opposite corner.
        {TopLeft, -160, 0, false, {-60, 10, 480, 270}},
        {BottomRight, 32, 999, false, {100, 100, 352, 198}},
        {TopRight, 32, 0, false, {100, 82, 352, 198}},
        {BottomLeft, 32, 0, false, {132, 100, 288, 162}},
        // Shrunk to the end: the height stops at 16, the ratio holds.
        {BottomRight, -1000, 0, false, {100, 100, 16 * 320.0f / 180, 16}},
        {TopLeft, 1000, 1000, false, {420 - 16 * 320.0f / 180, 264, 16 * 320.0f / 180, 16}},
        // Shift frees the height.
        {BottomRight, 10, -500, true, {100, 100, 330, 16}},
        {TopRight, 10, -20, true, {100, 80, 330, 200}},
        {TopLeft, 1000, 1000, true, {404, 264, 16, 16}},
        // Edges move one side only.
        {Left, 1000, 50, false, {404, 100, 16, 180}},
        {Right, -1000, 50, false, {100, 100, 16, 180}},
        {Top, 20, 50, false, {100, 150, 320, 130}},
        {Bottom, 20, 10, false, {100, 100, 320, 190}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "drag " << static_cast<int>(c.drag) << " dx " << c.dx << " dy " << c.dy);
        // No snapping for a resize, even next to the canvas edges.
        Rect r = dragRect(c.drag, s, c.dx, c.dy, c.shift, 500, 1280, 720);
        expectRect(r, c.want.x, c.want.y, c.want.w, c.want.h);
    }
}

TEST(PreviewGestures, CornerResizeOfDegenerateRectanglesStaysFinite) {
    // A picture thinner than the minimum can grow but not shrink further.
    Rect line = dragRect(PreviewDrag::BottomRight, Rect{0, 0, 1280, 8}, -500, 0, false, 12, 1280, 720);
    // The start is already below the 16 minimum, so its own height of 8 acts as the floor; forcing
    // 16 here would make the picture jump to twice its size.
    expectRect(line, 0, 0, 1280, 8);
    Rect wider = dragRect(PreviewDrag::BottomRight, Rect{0, 0, 1280, 8}, 128, 0, false, 12, 1280, 720);
    // The width grows by 1408 / 1280 = 1.1 and the height follows to 8 * 1.1 = 8.8, which is not
    // lifted to 16.
    expectRect(wider, 0, 0, 1408, 8.8f);
    // No ratio to keep: the height follows the width.
    expectRect(dragRect(PreviewDrag::BottomRight, Rect{0, 0, 0, 50}, 40, 0, false, 12, 1280, 720), 0, 0, 40, 40);
    // A side of zero leaves no usable ratio, so the result is a square of the new width: 50 + 10 =
    // 60.
    expectRect(dragRect(PreviewDrag::BottomRight, Rect{0, 0, 50, 0}, 10, 0, false, 12, 1280, 720), 0, 0, 60, 60);
}

// Crops are in picture pixels, ordered left, top, right, bottom, while dx and dy are in canvas
// units. The dragged edge moves on the canvas, but a flip sends the crop to the opposite side of
// the picture. The result is the configured crop, without the part a filter adds.
TEST(PreviewGestures, CropFollowsTheFlipsAndItsLimits) {
    Preview::CropInfo plain;
    plain.valid = true;
    plain.sourceWidth = 1000;
    plain.sourceHeight = 500;
    Preview::CropInfo flipped = plain;
    flipped.flipH = flipped.flipV = true;
    Preview::CropInfo filtered = plain;  // 10 configured, 20 more from a "crop" filter
    filtered.configCrop[0] = 10;
    filtered.crop[0] = 30;
    // For `filtered` the scale differs: 1000 - 30 = 970 pixels are shown over 500 units, 1.94 per
    // unit. Just the 10 configured pixels can be given back, so the left edge moves out by 10 /
    // 1.94, about 5.15 units, however far the drag goes.
    const Rect s{0, 0, 500, 250};  // 2 picture pixels per canvas unit

    using enum PreviewDrag;
    struct Case {
        const char* name;
        // Refers to the locals above, so changing one of them after the table is built would
        // change its cases too.
        const Preview::CropInfo& info;
        PreviewDrag handle;
        float dx, dy;
        std::array<float, 4> crop;
        Rect rect;
    } cases[] = {
        {"left edge", plain, Left, 50, 0, {100, 0, 0, 0}, {50, 0, 450, 250}},
        {"left edge flipped crops the right", flipped, Left, 50, 0, {0, 0, 100, 0}, {50, 0, 450, 250}},
        {"right edge flipped crops the left", flipped, Right, -25, 0, {50, 0, 0, 0}, {0, 0, 475, 250}},
        {"top-left flipped crops right and bottom", flipped, TopLeft, 10, 20, {0, 0, 20, 40},
         {10, 20, 490, 230}},
        {"bottom edge", plain, Bottom, 0, -30, {0, 0, 0, 60}, {0, 0, 500, 220}},
        {"four pixels stay", plain, Left, 1000, 0, {996, 0, 0, 0}, {498, 0, 2, 250}},
        {"never below zero", plain, Right, 100, 0, {0, 0, 0, 0}, {0, 0, 500, 250}},
        {"uncrops down to zero", filtered, Left, -100, 0, {0, 0, 0, 0},
         {-10 / (970 / 500.0f), 0, 500 + 10 / (970 / 500.0f), 250}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CropDrag d = cropDrag(c.handle, s, c.dx, c.dy, c.info);
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(d.crop[i], c.crop[i]) << i;
        expectRect(d.rect, c.rect.x, c.rect.y, c.rect.w, c.rect.h);
    }
}

TEST(PreviewGestures, CropValuesRoundHalvesAwayFromZero) {
    // 2.5 and 0.5 rule out rounding to even, which would give 2 and 0; -2.5 rules out floor(x +
    // 0.5), which would give -2.
    const float cases[][2] = {{2.5f, 3}, {1.5f, 2}, {0.5f, 1}, {2.49f, 2}, {-2.5f, -3}, {7, 7}, {0.49f, 0}};
    for (const auto& c : cases) EXPECT_EQ(roundCrop(c[0]), c[1]) << c[0];
}

TEST(PreviewGestures, CursorsOfTheHandles) {
    using enum PreviewDrag;
    // Opposite handles resize along the same line and so share a cursor. Move keeps the plain
    // arrow, like the two values that resize nothing.
    const std::pair<PreviewDrag, PreviewCursor> cases[] = {
        {Nothing, PreviewCursor::Arrow},        {Inert, PreviewCursor::Arrow},
        {Move, PreviewCursor::Arrow},           {TopLeft, PreviewCursor::SizeNwSe},
        {TopRight, PreviewCursor::SizeNeSw},    {BottomLeft, PreviewCursor::SizeNeSw},
        {BottomRight, PreviewCursor::SizeNwSe}, {Top, PreviewCursor::SizeNs},
        {Bottom, PreviewCursor::SizeNs},        {Left, PreviewCursor::SizeWe},
        {Right, PreviewCursor::SizeWe},
    };
    for (const auto& [drag, cursor] : cases) EXPECT_EQ(cursorForHandle(drag), cursor) << static_cast<int>(drag);
}

}  // namespace
