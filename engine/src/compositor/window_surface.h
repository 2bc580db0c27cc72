// The EGL window surface of one X window on the engine's EGL display.
//
// The surface is made on the window's own thread, right after the window and
// before anyone else can destroy it: Mesa's software rasteriser crashes when
// a surface is made for a window that no longer exists, while presenting to
// a window that went away after its surface was made is harmless. A child
// window can vanish with its parent at any moment, so a surface is made once
// per window and never again (EGL follows the window's size by itself).
// The render thread adopts it, draws, presents and releases it.
#pragma once

#include <atomic>
#include <string>

// A surface made on a window thread, waiting for the render thread.
class SurfaceHandOver {
public:
    ~SurfaceHandOver();  // destroys a surface nobody took
    // Window thread: makes the surface for `window`; false (reason logged by
    // the caller) when EGL cannot.
    bool make(unsigned long window, std::string* reason);
    // Render thread: takes the surface made (null when there is none).
    void* take() { return surface_.exchange(nullptr); }
    // Any thread: destroys a surface nobody took.
    void discard();

private:
    std::atomic<void*> surface_{nullptr};
};

// Render thread only.
class WindowSurface {
public:
    WindowSurface() = default;
    ~WindowSurface() { release(); }
    WindowSurface(const WindowSurface&) = delete;
    WindowSurface& operator=(const WindowSurface&) = delete;

    // Takes the surface waiting in `from` when this one has none; then makes
    // it current (framebuffer 0, swap interval 0). False when there is no
    // surface or it cannot be made current.
    bool begin(SurfaceHandOver& from);
    // Presents the frame begun, never waiting for the monitor, and binds the
    // context to no surface again.
    bool present();
    void release();
    bool exists() const { return surface_ != nullptr; }

private:
    void* surface_ = nullptr;
};
