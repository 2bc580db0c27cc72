/*
 * Turns pointer positions and drag distances into handles, picks, rectangles and crops, as pure
 * calculations without state or locks. A press goes through hitHandle and rectContains, or through
 * pickCandidates and then choosePick when it misses the selection. Each later move calls dragRect
 * or cropDrag with the rectangle at the press and the total distance since then, so results depend
 * on the current pointer position and not on the path taken. Distances and tolerances are in
 * canvas units, so callers divide window pixels by the preview's scale first.
 */
#include "compositor/preview_gestures.h"

#include <algorithm>
#include <cmath>

namespace {

bool near(float a, float b, float t) { return std::fabs(a - b) <= t; }

using enum PreviewDrag;

// A corner answers true to one horizontal and one vertical test, so code that handles the two axes
// separately covers corners without cases of their own.
bool movesLeft(PreviewDrag h) { return h == TopLeft || h == BottomLeft || h == Left; }
bool movesRight(PreviewDrag h) { return h == TopRight || h == BottomRight || h == Right; }
bool movesTop(PreviewDrag h) { return h == TopLeft || h == TopRight || h == Top; }
bool movesBottom(PreviewDrag h) { return h == BottomLeft || h == BottomRight || h == Bottom; }

// The values index the crop arrays, which are stored as l, t, r, b; the order must not change.
enum CropEdge { kCropLeft = 0, kCropTop = 1, kCropRight = 2, kCropBottom = 3 };

}  // namespace

bool isCornerHandle(PreviewDrag drag) {
    return drag == TopLeft || drag == TopRight || drag == BottomLeft || drag == BottomRight;
}

bool isHandle(PreviewDrag drag) {
    return isCornerHandle(drag) || drag == Top || drag == Bottom || drag == Left || drag == Right;
}

// Corners are tested first, so they win over edge middles when a small rectangle makes the zones
// overlap. Edges react only near their middle: for a 100 x 50 rectangle at the origin and t = 5,
// (52, 3) is Top but (30, 0) is Nothing.
PreviewDrag hitHandle(const Rect& r, float x, float y, float t) {
    const float L = r.x, T = r.y, R = r.x + r.w, B = r.y + r.h;
    const float CX = r.x + r.w / 2, CY = r.y + r.h / 2;
    if (near(x, L, t) && near(y, T, t)) return TopLeft;
    if (near(x, R, t) && near(y, T, t)) return TopRight;
    if (near(x, L, t) && near(y, B, t)) return BottomLeft;
    if (near(x, R, t) && near(y, B, t)) return BottomRight;
    if (near(x, CX, t) && near(y, T, t)) return Top;
    if (near(x, CX, t) && near(y, B, t)) return Bottom;
    if (near(y, CY, t) && near(x, L, t)) return Left;
    if (near(y, CY, t) && near(x, R, t)) return Right;
    return Nothing;
}

bool rectContains(const Rect& r, float x, float y) {
    return x >= r.x && x <= r.x + r.w && y >= r.y && y <= r.y + r.h;
}

PreviewCursor cursorForHandle(PreviewDrag handle) {
    switch (handle) {
    case TopLeft:
    case BottomRight: return PreviewCursor::SizeNwSe;
    case TopRight:
    case BottomLeft: return PreviewCursor::SizeNeSw;
    case Top:
    case Bottom: return PreviewCursor::SizeNs;
    case Left:
    case Right: return PreviewCursor::SizeWe;
    default: return PreviewCursor::Arrow;
    }
}

std::vector<PickCandidate> pickCandidates(const std::vector<PreviewLayer>& layers, float x, float y,
                                          bool includeLocked) {
    std::vector<PickCandidate> out;
    // Layers are stored bottom first, so walking backwards puts the topmost candidate at the
    // front, which choosePick relies on.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        if (!it->visible || (it->locked && !includeLocked) || !rectContains(it->rect, x, y)) continue;
        out.push_back(PickCandidate{it->id, it->rect.w * it->rect.h});
    }
    return out;
}

// Without a hit test the topmost candidate counts as passed; with one, the first that passes wins.
// passed may be null, and it ends up false for an empty list or when every test fails.
std::string choosePick(const std::vector<PickCandidate>& candidates,
                       const std::function<bool(const std::string&)>& hitTest, bool* passed) {
    bool ignored;
    if (!passed) passed = &ignored;
    *passed = false;
    if (candidates.empty()) return std::string();
    *passed = true;
    if (!hitTest) return candidates.front().id;
    for (const PickCandidate& c : candidates)
        if (hitTest(c.id)) return c.id;
    *passed = false;
    // Nothing opaque under the pointer: the smallest layer there, so a
    // small transparent picture over a large one can still be reached. The
    // 2 % margin keeps equal-sized layers on the topmost one.
    const PickCandidate* best = &candidates.front();
    // With a best area of 10000, a layer of 9900 does not replace it (the limit is 9800), but one
    // of 5000 does.
    for (const PickCandidate& c : candidates)
        if (c.area < best->area * 0.98f) best = &c;
    return best->id;
}

Rect dragRect(PreviewDrag drag, const Rect& start, float dx, float dy, bool freeAspect, float snap, int canvasW,
              int canvasH) {
    const float X = start.x, Y = start.y, W = start.w, H = start.h;
    Rect r = start;
    if (drag == Move) {
        r.x = X + dx;
        r.y = Y + dy;
        // Snapping changes the position, not the size. As r.x comes from the start rectangle each
        // time, the source leaves the edge again once the pointer has gone far enough.
        if (std::fabs(r.x) < snap) r.x = 0;
        if (std::fabs(r.y) < snap) r.y = 0;
        // Tested after the left and top snaps so they win when both apply.
        if (std::fabs(r.x + W - canvasW) < snap) r.x = canvasW - W;
        if (std::fabs(r.y + H - canvasH) < snap) r.y = canvasH - H;
        return r;
    }
    const bool left = movesLeft(drag), top = movesTop(drag);
    if (isCornerHandle(drag)) {
        float minW = kPreviewMinSize;
        const bool keepAspect = !freeAspect && W > 0 && H > 0;
        if (keepAspect) {
            // The height follows the width, so the width stops where the
            // height reaches the minimum; a picture already thinner than
            // that can grow but not shrink.
            minW = std::max(kPreviewMinSize, std::min(kPreviewMinSize * W / H, W));
        }
        // Unless the aspect is free, only dx counts and dy is ignored. The minimum also stops the
        // width from turning negative when a handle is pulled past the opposite side.
        r.w = std::max(left ? W - dx : W + dx, minW);
        if (freeAspect)
            r.h = std::max(top ? H - dy : H + dy, kPreviewMinSize);
        else if (keepAspect)
            r.h = r.w / (W / H);
        else
            r.h = r.w;  // no ratio to keep
        // Keeps the opposite edge in place, using the limited width: X = 100, W = 200 and dx = 50
        // give a width of 150 and x = 150, so the right edge stays at 300.
        if (left) r.x = X + W - r.w;
        if (top) r.y = Y + H - r.h;
        return r;
    }
    switch (drag) {
    case Left:
        r.w = std::max(W - dx, kPreviewMinSize);
        r.x = X + W - r.w;
        break;
    case Right: r.w = std::max(W + dx, kPreviewMinSize); break;
    case Top:
        r.h = std::max(H - dy, kPreviewMinSize);
        r.y = Y + H - r.h;
        break;
    case Bottom: r.h = std::max(H + dy, kPreviewMinSize); break;
    default: break;
    }
    return r;
}

CropDrag cropDrag(PreviewDrag handle, const Rect& start, float dx, float dy, const Preview::CropInfo& info) {
    CropDrag out;
    out.rect = start;
    std::copy(std::begin(info.configCrop), std::end(info.configCrop), out.crop.begin());
    // The visible size uses the effective crop, filters included, while the drag changes only the
    // stored crop. The floor of 1 keeps kx and ky above zero, as they are divisors below.
    const float VW = std::max(info.sourceWidth - info.crop[kCropLeft] - info.crop[kCropRight], 1.0f);
    const float VH = std::max(info.sourceHeight - info.crop[kCropTop] - info.crop[kCropBottom], 1.0f);
    const float kx = VW / std::max(start.w, 1.0f);  // picture pixels per canvas unit
    const float ky = VH / std::max(start.h, 1.0f);
    // The change of the crop of `edge`, limited so at least 4 pixels stay
    // visible and the crop never goes below zero.
    auto apply = [&](int edge, float change, float visible) {
        // With 100 pixels visible, a change of 120 becomes 96. With a stored crop of 30, a change
        // of -50 becomes -30, which leaves a crop of 0.
        if (change > visible - 4)
            change = visible - 4;
        else
            change = std::max(change, -info.configCrop[edge]);
        out.crop[edge] = info.configCrop[edge] + change;
        return change;
    };
    // A flipped picture shows its right edge on the left of the rectangle
    // (and its bottom at the top).
    if (movesLeft(handle)) {
        // The rectangle follows the limited change, so it stops when the crop does and the picture
        // keeps its scale. With kx = 2, dx = 10 crops 20 pixels and moves the left edge by 10
        // units.
        float c = apply(info.flipH ? kCropRight : kCropLeft, kx * dx, VW);
        out.rect.x += c / kx;
        out.rect.w -= c / kx;
    } else if (movesRight(handle)) {
        // Negated because pulling the right edge inwards gives a negative dx but must increase the
        // crop; x stays, only the width changes.
        float c = apply(info.flipH ? kCropLeft : kCropRight, -kx * dx, VW);
        out.rect.w -= c / kx;
    }
    if (movesTop(handle)) {
        float c = apply(info.flipV ? kCropBottom : kCropTop, ky * dy, VH);
        out.rect.y += c / ky;
        out.rect.h -= c / ky;
    } else if (movesBottom(handle)) {
        float c = apply(info.flipV ? kCropTop : kCropBottom, -ky * dy, VH);
        out.rect.h -= c / ky;
    }
    return out;
}

// Halves go away from zero, so 2.5 becomes 3.
float roundCrop(float v) { return std::round(v); }
