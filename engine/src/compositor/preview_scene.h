// What the preview's gestures do to the scene: the callbacks "preview.attach"
// installs (they run on the preview's window thread and take the scene's
// stateMutex alone), the hit test of a source's pixels and the events
// "source.selected", "source.context" and the preview's "source.transform".
#pragma once

#include "compositor/preview.h"
#include "compositor/scene.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class EventSink;

// The texels of a source's texture around a point that the hit test reads:
// [left, right) x [top, bottom), row 0 at the top.
struct PixelBox {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return right <= left || bottom <= top; }
};

// The box of texels under canvas point (x, y) with tolerance t (canvas
// units) for a picture of texW x texH drawn at `rect` with the crops and
// flips of `draw`; the radius is 1..80 texels a side.
PixelBox hitTestBox(int texW, int texH, const DrawSettings& draw, const Rect& rect, float x, float y, float t);

// Whether a source's picture is opaque enough near a point. The picture is
// a GL texture that only the render thread may read, so the question is
// put by the window thread and answered by the render thread at the start
// of its next frame.
class PixelProbe {
public:
    PixelProbe() = default;
    PixelProbe(const PixelProbe&) = delete;
    PixelProbe& operator=(const PixelProbe&) = delete;

    // Window thread: true when a texel of the box around the point has an
    // alpha above 24 (of 255). True as well when the answer does not come
    // within `timeout` or the probe is closed: an unreadable picture counts
    // as hit, so the source stays selectable.
    bool ask(const std::string& id, float x, float y, float t,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(250));

    // Render thread, caller holds the scene's stateMutex: answers every
    // question asked so far.
    void serve(Scene& scene);
    // Render thread at its end: answers what waits, refuses later questions
    // and frees the GL objects.
    void close();

    // The pixel test of one source (render thread, stateMutex held).
    bool sourceHit(const Source& s, float x, float y, float t);

private:
    struct Question {
        std::string id;
        float x = 0, y = 0, t = 0;
        bool answered = false;
        bool hit = true;
    };

    // mutex_ guards pending_, closed_ and each question's answer; a leaf
    // lock (the render thread takes it inside stateMutex, the window
    // thread alone).
    std::mutex mutex_;
    std::condition_variable answered_;
    std::vector<std::shared_ptr<Question>> pending_;
    bool closed_ = false;
    // Render thread only: the framebuffer a texture is attached to for
    // reading, and the texels read.
    uint32_t readFramebuffer_ = 0;
    std::vector<uint8_t> texels_;
};

// Window thread, each taking stateMutex.
bool hitTestSource(Scene& scene, PixelProbe& probe, const std::string& id, float x, float y, float t);
Preview::CropInfo cropInfoOf(Scene& scene, const std::string& id);

// The eight callbacks of "preview.attach" against this scene.
Preview::Callbacks makePreviewCallbacks(Scene& scene, PixelProbe& probe, EventSink& events);
