// The preview: the composed canvas shown inside the studio's window with a
// selection overlay, and the mouse gestures that select, move, resize and
// crop the sources of the active scene. This is the model and its drawing;
// the window itself (its thread, its EGL surface) sits behind
// PreviewWindowControl and feeds pointer events through handlePointer.
#pragma once

#include "compositor/gpu_device.h"
#include "compositor/preview_input.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One source of the active scene as the preview draws and edits it.
struct PreviewLayer {
    std::string id;
    Rect rect;  // canvas pixels
    bool locked = false;
    bool visible = true;
    bool widget = false;  // the source's type begins with "mivora-"
};

// A picture shown over the canvas in the preview only (a message card).
struct PreviewOverlay {
    Rect rect;             // canvas pixels
    uint32_t texture = 0;  // GL texture holding premultiplied RGBA
};

// What a left press drags until its release: nothing; a selection that
// stays put (locked, or picked through a transparent part); the whole
// rectangle; or one of its handles, the corners, then the edge middles.
enum class PreviewDrag { Nothing, Inert, Move, TopLeft, TopRight, BottomLeft, BottomRight, Top, Bottom, Left, Right };

// Where the canvas sat inside the window in the last presented frame; the
// pointer is mapped back to canvas units with it.
struct PreviewMapping {
    float offsetX = 0, offsetY = 0;  // window pixels
    float scale = 1;                 // window pixels per canvas pixel
    int canvasW = 1280, canvasH = 720;
};

// What the preview needs of its window. Implemented by the window layer;
// every method is called on the render thread, makeCurrent and present with
// the scene's stateMutex held (they must not take it).
class PreviewWindowControl {
public:
    virtual ~PreviewWindowControl() = default;
    // Moves and sizes the window (parent's client pixels; w and h already
    // 1..32767, x and y within 16 bits) on top of its siblings without
    // activating it. Asynchronous.
    virtual void setBounds(int x, int y, int w, int h) = 0;
    // Shows the window without activating it, or hides it. Asynchronous.
    virtual void setVisible(bool visible) = 0;
    // Makes the window's surface current with the engine's context (its
    // default framebuffer is then the window) and gives its client size.
    // False when there is nothing to draw on yet (retried on the next
    // present).
    virtual bool makeCurrent(int* width, int* height) = 0;
    // Presents what was drawn (never waiting for vertical sync) and makes
    // the engine's off-screen surface current again.
    virtual void present() = 0;
};

class Preview {
public:
    // The picture and crop of a source as a crop gesture needs them.
    struct CropInfo {
        bool valid = false;
        int32_t sourceWidth = 0, sourceHeight = 0;  // the picture in its own pixels
        float configCrop[4] = {};                   // l, t, r, b as stored in the scene
        float crop[4] = {};                         // effective: plus the "crop" filters
        bool flipH = false, flipV = false;
    };

    // Installed by "preview.attach"; each called on the window thread, never
    // while the preview's mutex is held. An empty one is skipped.
    struct Callbacks {
        std::function<void(const std::string& id, const Rect& rect)> move;
        std::function<void(const std::string& id, const Rect& rect)> transformEnd;
        std::function<CropInfo(const std::string& id)> cropInfo;
        std::function<void(const std::string& id, const Rect& rect, const std::array<float, 4>& crop)> crop;
        std::function<void(const std::string& id, const Rect& rect, const std::array<float, 4>& crop)> cropEnd;
        std::function<bool(const std::string& id, float x, float y, float tolerance)> hitTest;
        std::function<void(const std::string& id)> select;
        std::function<void(const std::string& id, int x, int y)> context;
    };

    // What one drawn frame works from, copied under the preview's mutex.
    struct Frame {
        PreviewMapping mapping;
        std::vector<PreviewLayer> layers;
        std::string selected;
    };

    Preview() = default;
    Preview(const Preview&) = delete;
    Preview& operator=(const Preview&) = delete;

    // "preview.config" "visible" (true until told otherwise) and whether the
    // window exists ("preview.attach" sets it once the window is up). Read by
    // the render loop to decide whether to present.
    std::atomic<bool> visible{true};
    std::atomic<bool> attached{false};

    // Any thread: replaces every callback at once.
    void setCallbacks(Callbacks callbacks);
    // Render thread: the window to forward bounds, visibility and frames
    // to; null detaches it. The control must outlive its attachment.
    void attachWindow(PreviewWindowControl* window);

    // Render thread. Bounds in the parent's client pixels, w and h raised to
    // at least 1, everything within the display server's 16-bit range; both
    // do nothing visible while no window is attached.
    void setBounds(int x, int y, int w, int h);
    void setVisible(bool show);

    // "source.select" (render thread) and the selection's readers.
    void setSelected(std::string id);
    std::string selected() const;
    // The layer list, bottom first. setLayers is called with the scene's
    // stateMutex held (lock order: stateMutex, then the preview's mutex).
    void setLayers(std::vector<PreviewLayer> layers);
    std::vector<PreviewLayer> layers() const;
    // "canvas.set": the canvas size the mapping works with until the next
    // frame is presented.
    void setCanvasSize(int w, int h);
    PreviewMapping mapping() const;

    // Window thread: one pointer event; answers the cursor to show.
    PreviewCursor handlePointer(const PreviewPointerEvent& ev);
    // The topmost visible layer at a canvas point whose hit test passes, else
    // the smallest one there; "" when none contains the point. Window thread.
    std::string pickSourceAt(float x, float y, float tolerance, bool includeLocked);

    // Render thread: the mapping of a W x H window for a canvas of cw x ch,
    // stored for the pointer, and a copy of what the frame draws.
    Frame takeFrame(int W, int H, int cw, int ch);
    // Render thread, caller holds the scene's stateMutex (the overlays'
    // textures belong to sources): draws one frame into the attached
    // window's surface and presents it. True when a frame was presented.
    bool present(const RenderTexture& canvas, int cw, int ch, const std::vector<PreviewOverlay>& overlays);

private:
    std::shared_ptr<const Callbacks> callbacks() const;
    // pickSourceAt, telling whether the pick passed its hit test.
    std::string pickAt(float x, float y, float tolerance, bool includeLocked, bool* passed);
    void leftDown(const PreviewPointerEvent& ev);
    void pointerMove(const PreviewPointerEvent& ev);
    void leftUp(const PreviewPointerEvent& ev);
    void rightUp(const PreviewPointerEvent& ev);
    PreviewCursor hoverCursor(float x, float y) const;

    // mutex_ guards layers_, selected_, mapping_ and the drag state; the
    // window thread holds it only for short reads and writes and never
    // while calling a callback. Lock order: the scene's stateMutex, then
    // this one; never the other way.
    mutable std::mutex mutex_;
    std::vector<PreviewLayer> layers_;
    std::string selected_;
    PreviewMapping mapping_;
    // The drag of a left press, from the press to its release.
    PreviewDrag dragMode_ = PreviewDrag::Nothing;
    float startX_ = 0, startY_ = 0;  // canvas units
    Rect startRect_;
    bool moved_ = false;
    bool pressedOnSelection_ = false;
    bool cropMode_ = false;
    CropInfo cropInfo_;
    std::array<float, 4> liveCrop_ = {};
    std::string dragId_;

    // Leaf lock: only held to swap or copy the pointer.
    mutable std::mutex callbacksMutex_;
    std::shared_ptr<const Callbacks> callbacks_;

    // Render thread only.
    PreviewWindowControl* window_ = nullptr;
};

// Draws one preview frame into `framebuffer` (0: the window's surface made
// current by PreviewWindowControl::makeCurrent) of W x H pixels: the canvas
// letterboxed on the background, the overlays, the outlines of the selected
// source and of widgets, and the handles of an unlocked selection. Rows go
// bottom-up as in a window's surface. Stores the mapping in the preview.
// Render thread.
void renderPreview(Preview& preview, const RenderTexture& canvas, int cw, int ch,
                   const std::vector<PreviewOverlay>& overlays, int W, int H, uint32_t framebuffer = 0);
