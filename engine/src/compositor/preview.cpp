// The preview's model: layers, selection, mapping and the drag state of
// the mouse gestures (window thread), and the frame hand-off to the render
// thread.
#include "compositor/preview.h"

#include "compositor/preview_gestures.h"

#include <algorithm>
#include <cmath>

namespace {

// Returns a pointer into the vector itself, so it is good only while mutex_ stays held: setLayers
// may replace the whole list as soon as the lock is released. Null when no layer has the id, which
// callers must expect, because ids outlive list updates.
PreviewLayer* findLayer(std::vector<PreviewLayer>& layers, const std::string& id) {
    for (PreviewLayer& l : layers)
        if (l.id == id) return &l;
    return nullptr;
}

// A pick and whether its hit test passed (true without a test).
struct Pick {
    std::string id;
    bool passed = false;
};

}  // namespace

// The new set is built before the lock is taken, so the lock covers little more than the pointer
// swap. A gesture that already copied the old pointer goes on with the old set until it drops its
// copy.
void Preview::setCallbacks(Callbacks callbacks) {
    auto next = std::make_shared<const Callbacks>(std::move(callbacks));
    std::lock_guard<std::mutex> lock(callbacksMutex_);
    callbacks_ = std::move(next);
}

// The result is never null: until a set is installed, one shared empty set stands in. Callers
// therefore test the single functions only, and their copy keeps the set alive while it runs, even
// if another thread installs a new one.
std::shared_ptr<const Preview::Callbacks> Preview::callbacks() const {
    std::lock_guard<std::mutex> lock(callbacksMutex_);
    if (callbacks_) return callbacks_;
    static const auto none = std::make_shared<const Callbacks>();
    return none;
}

void Preview::attachWindow(PreviewWindowControl* window) { window_ = window; }

void Preview::setBounds(int x, int y, int w, int h) {
    // Window positions and sizes are 16-bit on the display server.
    constexpr int kMax = 32767;
    // For example, x = -40000 becomes -32768, and a width of 0 becomes 1.
    if (window_)
        window_->setBounds(std::clamp(x, -kMax - 1, kMax), std::clamp(y, -kMax - 1, kMax), std::clamp(w, 1, kMax),
                           std::clamp(h, 1, kMax));
}

void Preview::setVisible(bool show) {
    if (window_) window_->setVisible(show);
}

void Preview::setSelected(std::string id) {
    std::lock_guard<std::mutex> lock(mutex_);
    selected_ = std::move(id);
}

std::string Preview::selected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return selected_;
}

// May arrive in the middle of a drag and then replaces the rectangle the drag last wrote. The drag
// survives because it remembers the layer's id and starting rectangle, not a pointer into the
// list.
void Preview::setLayers(std::vector<PreviewLayer> layers) {
    std::lock_guard<std::mutex> lock(mutex_);
    layers_ = std::move(layers);
}

std::vector<PreviewLayer> Preview::layers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return layers_;
}

// Scale and offsets stay those of the last frame, so pointer positions still match the picture on
// screen; takeFrame then recomputes everything together.
void Preview::setCanvasSize(int w, int h) {
    std::lock_guard<std::mutex> lock(mutex_);
    mapping_.canvasW = w;
    mapping_.canvasH = h;
}

PreviewMapping Preview::mapping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mapping_;
}

Preview::Frame Preview::takeFrame(int W, int H, int cw, int ch) {
    // Sizes of at least 1 keep the scale above zero, which matters because the pointer code
    // divides by it.
    W = std::max(W, 1);
    H = std::max(H, 1);
    PreviewMapping m;
    m.canvasW = std::max(cw, 1);
    m.canvasH = std::max(ch, 1);
    // The smaller ratio makes the whole canvas fit, and the rest is split evenly into bars. A 1920
    // x 1080 canvas in a 960 x 600 window gets min(0.556, 0.5) = 0.5, so it covers 960 x 540 with
    // offsetX 0 and offsetY 30.
    m.scale = std::min(static_cast<float>(H) / m.canvasH, static_cast<float>(W) / m.canvasW);
    m.offsetX = (W - m.canvasW * m.scale) / 2;
    m.offsetY = (H - m.canvasH * m.scale) / 2;
    // One lock covers storing the mapping and copying the layers and selection, so a frame cannot
    // mix the states before and after a pointer event.
    std::lock_guard<std::mutex> lock(mutex_);
    mapping_ = m;
    return Frame{m, layers_, selected_};
}

// makeCurrent has to come first: it supplies the window size and makes framebuffer 0 mean the
// window. When it fails nothing is drawn and present is not called.
bool Preview::present(const RenderTexture& canvas, int cw, int ch, const std::vector<PreviewOverlay>& overlays) {
    int W = 0, H = 0;
    if (!window_ || !window_->makeCurrent(&W, &H)) return false;
    renderPreview(*this, canvas, cw, ch, overlays, W, H, 0);
    window_->present();
    return true;
}

// Pointer events (window thread) ------------------------------------------

std::string Preview::pickSourceAt(float x, float y, float tolerance, bool includeLocked) {
    return pickAt(x, y, tolerance, includeLocked, nullptr);
}

// Works in two steps: the layers under the point are copied under the mutex, then the hit tests
// run without it, as callbacks must. The caller must not hold mutex_, which is not recursive.
std::string Preview::pickAt(float x, float y, float tolerance, bool includeLocked, bool* passed) {
    std::vector<PickCandidate> candidates;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        candidates = pickCandidates(layers_, x, y, includeLocked);
    }
    auto cb = callbacks();
    std::function<bool(const std::string&)> test;
    if (cb->hitTest) test = [&](const std::string& id) { return cb->hitTest(id, x, y, tolerance); };
    return choosePick(candidates, test, passed);
}

PreviewCursor Preview::handlePointer(const PreviewPointerEvent& ev) {
    switch (ev.kind) {
    case PreviewPointerEvent::Kind::LeftDown: leftDown(ev); break;
    case PreviewPointerEvent::Kind::Move: pointerMove(ev); break;
    case PreviewPointerEvent::Kind::LeftUp: leftUp(ev); break;
    case PreviewPointerEvent::Kind::RightUp: rightUp(ev); break;
    }
    // The cursor is worked out after the event has been handled, so a press shows its gesture's
    // cursor at once and a release already shows the hover cursor.
    std::lock_guard<std::mutex> lock(mutex_);
    // While dragging, the cursor of the gesture stays whatever the pointer
    // passes over.
    if (dragMode_ == PreviewDrag::Move) return PreviewCursor::Move;
    if (isHandle(dragMode_)) return cursorForHandle(dragMode_);
    if (dragMode_ == PreviewDrag::Inert) return PreviewCursor::Arrow;
    const float x = static_cast<float>((ev.x - mapping_.offsetX) / mapping_.scale);
    const float y = static_cast<float>((ev.y - mapping_.offsetY) / mapping_.scale);
    return hoverCursor(x, y);
}

PreviewCursor Preview::hoverCursor(float x, float y) const {
    // Caller holds mutex_.
    for (const PreviewLayer& l : layers_) {
        if (l.id != selected_) continue;
        if (l.locked) return PreviewCursor::Arrow;
        // Handles are tested before the inside because their tolerance zone reaches over both
        // sides of the border. Dividing by the scale keeps that zone the same size in window
        // pixels at every zoom.
        PreviewDrag handle = hitHandle(l.rect, x, y, kPreviewHitTolerancePx / mapping_.scale);
        if (handle != PreviewDrag::Nothing) return cursorForHandle(handle);
        return rectContains(l.rect, x, y) ? PreviewCursor::Move : PreviewCursor::Arrow;
    }
    return PreviewCursor::Arrow;
}

// Runs in stages with the mutex released between them: try the current selection, else pick
// another source, then perhaps turn a handle drag into a crop. The locals mode and pressedId carry
// the result from stage to stage.
void Preview::leftDown(const PreviewPointerEvent& ev) {
    float x, y, tol;
    PreviewDrag mode;
    std::string pressedId;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Window to canvas units, the inverse of takeFrame's mapping: with scale 0.5 and offsetY
        // 30, a pointer at y = 300 lies at canvas y = 540.
        x = static_cast<float>((ev.x - mapping_.offsetX) / mapping_.scale);
        y = static_cast<float>((ev.y - mapping_.offsetY) / mapping_.scale);
        tol = kPreviewHitTolerancePx / mapping_.scale;
        dragMode_ = PreviewDrag::Nothing;
        moved_ = pressedOnSelection_ = cropMode_ = false;
        PreviewLayer* sel = selected_.empty() ? nullptr : findLayer(layers_, selected_);
        if (sel && sel->visible) {
            if (sel->locked) {
                if (rectContains(sel->rect, x, y)) {
                    dragMode_ = PreviewDrag::Inert;
                    pressedOnSelection_ = true;
                }
            } else {
                // The selection gets the press even where another source covers it, so a covered
                // source can still be dragged. leftUp makes up for this by picking again after a
                // plain click.
                dragMode_ = hitHandle(sel->rect, x, y, tol);
                if (dragMode_ == PreviewDrag::Nothing && rectContains(sel->rect, x, y)) {
                    dragMode_ = PreviewDrag::Move;
                    pressedOnSelection_ = true;
                }
                if (dragMode_ != PreviewDrag::Nothing) {
                    // Moves are computed from this rectangle and the press point, not from the
                    // previous move, so snapping and limits do not add up over a drag.
                    dragId_ = sel->id;
                    startRect_ = sel->rect;
                }
            }
        }
        startX_ = x;
        startY_ = y;
        pressedId = selected_;
        mode = dragMode_;
    }
    auto cb = callbacks();
    if (mode == PreviewDrag::Nothing) {
        // Not on the selection: pick what lies under the pointer. A pick
        // that fails its hit test (a transparent part) is selected but
        // cannot be dragged.
        Pick pick;
        // Must run before the lock below, since pickAt takes mutex_ itself. The list may change in
        // between, hence the new lookup; if the layer has gone, the drag mode stays Nothing.
        pick.id = pickAt(x, y, tol, false, &pick.passed);
        std::lock_guard<std::mutex> lock(mutex_);
        selected_ = pick.id;
        PreviewLayer* l = pick.id.empty() ? nullptr : findLayer(layers_, pick.id);
        if (l) {
            dragMode_ = pick.passed ? PreviewDrag::Move : PreviewDrag::Inert;
            dragId_ = l->id;
            startRect_ = l->rect;
        }
        pressedId = pick.id;
        mode = dragMode_;
    }
    // A fresh pick yields Move, Inert or Nothing, so a crop can start only from a handle of the
    // source that was selected before the press.
    if (ev.alt && cb->cropInfo && isHandle(mode)) {
        std::string id;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            id = dragId_;
        }
        CropInfo info = cb->cropInfo(id);
        if (info.valid) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The mutex was free during cropInfo, so the crop is armed only if the drag mode is
            // still the one seen before the call.
            if (dragMode_ == mode) {
                cropMode_ = true;
                cropInfo_ = info;
                std::copy(std::begin(info.configCrop), std::end(info.configCrop), liveCrop_.begin());
            }
        }
    }
    // Every press reports the selection, an empty one included.
    if (cb->select) cb->select(pressedId);
}

void Preview::pointerMove(const PreviewPointerEvent& ev) {
    std::string id;
    Rect rect;
    std::array<float, 4> crop = {};
    bool cropping;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (dragMode_ == PreviewDrag::Nothing) return;  // hover: the cursor is all
        const float x = static_cast<float>((ev.x - mapping_.offsetX) / mapping_.scale);
        const float y = static_cast<float>((ev.y - mapping_.offsetY) / mapping_.scale);
        const float dx = x - startX_, dy = y - startY_;
        const float deadZone = kPreviewDeadZonePx / mapping_.scale;
        // The press counts as a click while both distances are below the dead zone. Once moved_ is
        // set the test is skipped, so dragging back to the start does not stick. At scale 0.5 the
        // zone is twice as large in canvas units.
        if (!moved_ && std::fabs(dx) < deadZone && std::fabs(dy) < deadZone) return;
        moved_ = true;
        // Comes after moved_ is set, so pulling at an inert selection is not taken for a click on
        // release.
        if (dragMode_ == PreviewDrag::Inert) return;
        if (cropMode_) {
            CropDrag c = cropDrag(dragMode_, startRect_, dx, dy, cropInfo_);
            rect = c.rect;
            liveCrop_ = c.crop;
        } else {
            rect = dragRect(dragMode_, startRect_, dx, dy, ev.shift, kPreviewSnapPx / mapping_.scale,
                            mapping_.canvasW, mapping_.canvasH);
        }
        // Written into the list at once, so the next frame shows the drag without waiting for
        // setLayers, and leftUp can read the final rectangle from here.
        if (PreviewLayer* l = findLayer(layers_, dragId_)) l->rect = rect;
        id = dragId_;
        crop = liveCrop_;
        cropping = cropMode_;
    }
    auto cb = callbacks();
    if (cropping) {
        if (cb->crop) cb->crop(id, rect, crop);
    } else if (cb->move) {
        cb->move(id, rect);
    }
}

void Preview::leftUp(const PreviewPointerEvent&) {
    auto cb = callbacks();
    std::unique_lock<std::mutex> lock(mutex_);
    if (dragMode_ == PreviewDrag::Nothing) return;
    if (!moved_) {
        // A click: no transform. A click on the selection re-picks, so the
        // source lying on top of the selected one can be reached.
        dragMode_ = PreviewDrag::Nothing;
        cropMode_ = false;
        // Set only by a press inside the rectangle of the source already selected. A click that
        // has just selected something, or one on a handle, ends here and does not pick again.
        if (!pressedOnSelection_) return;
        const float sx = startX_, sy = startY_, tol = kPreviewHitTolerancePx / mapping_.scale;
        // pickAt locks mutex_ itself, so it has to be released here. The pick uses the press
        // point, not the slightly different release point.
        lock.unlock();
        bool passed = false;
        std::string pick = pickAt(sx, sy, tol, false, &passed);
        // A transparent hit is not enough to take the selection away from the current source.
        if (pick.empty() || !passed) return;
        lock.lock();
        if (pick == selected_) return;
        selected_ = pick;
        lock.unlock();
        if (cb->select) cb->select(pick);
        return;
    }
    const PreviewDrag mode = dragMode_;
    dragMode_ = PreviewDrag::Nothing;
    if (mode == PreviewDrag::Inert) {
        cropMode_ = false;
        return;
    }
    // Everything the closing callback needs is copied before the unlock. The rectangle is the one
    // from the last move; the position of the release event is not used.
    const std::string id = dragId_;
    Rect rect;
    if (PreviewLayer* l = findLayer(layers_, id)) rect = l->rect;
    const bool cropped = cropMode_;
    const std::array<float, 4> crop = liveCrop_;
    cropMode_ = false;
    lock.unlock();
    if (cropped) {
        if (cb->cropEnd) cb->cropEnd(id, rect, crop);
    } else if (cb->transformEnd) {
        cb->transformEnd(id, rect);
    }
}

// A visible selection under the pointer keeps the menu even when it is locked or covered;
// otherwise the topmost fitting source is selected first.
void Preview::rightUp(const PreviewPointerEvent& ev) {
    float x, y, tol;
    std::string contextId;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        x = static_cast<float>((ev.x - mapping_.offsetX) / mapping_.scale);
        y = static_cast<float>((ev.y - mapping_.offsetY) / mapping_.scale);
        tol = kPreviewHitTolerancePx / mapping_.scale;
        PreviewLayer* sel = selected_.empty() ? nullptr : findLayer(layers_, selected_);
        if (sel && sel->visible && rectContains(sel->rect, x, y)) contextId = selected_;
    }
    if (contextId.empty()) {
        // Locked sources have a menu too (to unlock them).
        contextId = pickSourceAt(x, y, tol, true);
        if (!contextId.empty()) setSelected(contextId);
    }
    auto cb = callbacks();
    // The selection is reported before the menu is requested. On an empty spot context still runs,
    // with an empty id, and the selection is left as it was.
    if (!contextId.empty() && cb->select) cb->select(contextId);
    if (cb->context) cb->context(contextId, ev.parentX, ev.parentY);
}
