// The projector: the program canvas in a window of its own, full screen on a
// chosen monitor or in an ordinary window, opened and closed by the UI
// ("projector.open", "projector.close") and reported with
// "projector.state". One window thread per opening runs the window's event
// loop; the render thread opens, closes and presents.
#pragma once

#include "compositor/window_surface.h"
#include "compositor/window_thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class EventSink;

// Where a projector window goes (computed on its window thread).
struct ProjectorGeometry {
    int x = 0, y = 0, w = 0, h = 0;
    bool fullscreen = false;  // the rectangle is a monitor's, without a frame
};

struct ScreenRect {
    int x = 0, y = 0, w = 0, h = 0;
};

// The windowed projector: the canvas scaled to 0.8 of the work area (never
// above its own size), its outer top-left corner 60 pixels into the work
// area. Full screen: the monitor's rectangle, the index clamped to the list;
// windowed when the list is empty.
ProjectorGeometry projectorGeometry(bool fullscreen, int monitor, const std::vector<ScreenRect>& monitors,
                                    const ScreenRect& workArea, int canvasW, int canvasH);

class Projector {
public:
    explicit Projector(EventSink& events);
    ~Projector();  // close()
    Projector(const Projector&) = delete;
    Projector& operator=(const Projector&) = delete;

    // Render thread. Closes an open projector first ("open":false), joins
    // an earlier window thread, starts a new one and waits at most 5 s for
    // its window. True when the window is open.
    bool open(bool fullscreen, int monitor, int canvasW, int canvasH);
    // Render thread, after the reply to "projector.open": "projector.state"
    // with "open":true, unless the window has closed since.
    void reportOpened();
    // Render thread: closes the window ("open":false comes from its
    // thread), joins the thread and releases the surface. Nothing when no
    // projector is open.
    void close();
    // Render thread, once a frame: the canvas letterboxed on black.
    void render(uint32_t canvasTexture, int canvasW, int canvasH);

    bool isOpen() const { return open_.load(); }

private:
    void onEvent(_XDisplay* d, _XEvent& e);
    void createWindow(_XDisplay* d, bool fullscreen, int monitor, int canvasW, int canvasH,
                      const std::shared_ptr<ReadyLatch>& ready);

    EventSink& events_;
    std::unique_ptr<WindowThread> thread_;
    SurfaceHandOver madeSurface_;  // made by the window thread with the window
    WindowSurface surface_;        // render thread
    // The window and its size: written by the window thread, read by the
    // render thread.
    std::atomic<unsigned long> window_{0};
    std::atomic<int> width_{0}, height_{0};
    // Guards open_ changes together with "projector.state", so "open":true
    // never follows the "open":false of the same window. A leaf lock.
    std::mutex stateMutex_;
    std::atomic<bool> open_{false};
    bool fullscreen_ = false;  // the mode asked for at the last opening (render thread)
    bool takeFocus_ = false;  // no window manager gives the window the keyboard (window thread)
    unsigned long wmDelete_ = 0;  // the WM_DELETE_WINDOW atom (window thread)
    bool surfaceFailed_ = false;  // logged for this opening (render thread)
};
