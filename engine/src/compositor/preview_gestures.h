// The geometry of the preview's mouse gestures, free of locks, windows and
// GPU: which handle a point is on, which layer a click picks, and the
// rectangle (and crop) a drag gives. Canvas units throughout; the caller
// converts window-pixel distances with the mapping's scale.
#pragma once

#include "compositor/preview.h"

#include <array>
#include <functional>
#include <string>
#include <vector>

// Window-pixel distances of the gestures (divided by the scale).
constexpr float kPreviewHitTolerancePx = 9;
constexpr float kPreviewDeadZonePx = 4;
constexpr float kPreviewSnapPx = 12;
// No resize makes a side shorter than this (canvas units).
constexpr float kPreviewMinSize = 16;

// Whether a drag is by one of the four corner handles, or by any of the
// eight handles.
bool isCornerHandle(PreviewDrag drag);
bool isHandle(PreviewDrag drag);

// The handle of `r` within `t` of the point (corners first, then the edge
// middles), or Nothing.
PreviewDrag hitHandle(const Rect& r, float x, float y, float t);
// Edges inclusive.
bool rectContains(const Rect& r, float x, float y);
// The sizing cursor of a handle; Arrow for anything else.
PreviewCursor cursorForHandle(PreviewDrag handle);

// A layer under the pointer, topmost first.
struct PickCandidate {
    std::string id;
    float area = 0;
};
// The visible layers containing the point, from the top of the list down;
// locked ones only when asked for.
std::vector<PickCandidate> pickCandidates(const std::vector<PreviewLayer>& layers, float x, float y,
                                          bool includeLocked);
// The first candidate whose hit test passes (the first of all without a
// test); when none passes, the smallest: walking from the top, a layer wins
// only with less than 0.98 times the area of the current choice. "" when
// there are no candidates. `passed` (optional) tells whether the pick
// passed its test (true without a test, false for "").
std::string choosePick(const std::vector<PickCandidate>& candidates,
                       const std::function<bool(const std::string&)>& hitTest, bool* passed = nullptr);

// The rectangle of a move (snapped to the canvas edges within `snap`, right
// and bottom winning) or a resize by a handle (corners keep the aspect ratio
// unless `freeAspect`), from the rectangle at the press and the pointer's
// travel since. Any other drag leaves the rectangle as it was.
Rect dragRect(PreviewDrag drag, const Rect& start, float dx, float dy, bool freeAspect, float snap, int canvasW,
              int canvasH);

// A crop by a handle: the rectangle follows the cropped edges.
struct CropDrag {
    Rect rect;
    std::array<float, 4> crop = {};  // configured l, t, r, b of the picture
};
CropDrag cropDrag(PreviewDrag handle, const Rect& start, float dx, float dy, const Preview::CropInfo& info);

// A crop value for the UI: the nearest whole number, halves away from zero.
float roundCrop(float v);
