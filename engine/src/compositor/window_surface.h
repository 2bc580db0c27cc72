// The EGL window surface of one X window on the engine's EGL display: made
// on the first present, made again when the window's size changed, released
// by its owner. Render thread only.
#pragma once

#include <string>

class WindowSurface {
public:
    WindowSurface() = default;
    ~WindowSurface() { release(); }
    WindowSurface(const WindowSurface&) = delete;
    WindowSurface& operator=(const WindowSurface&) = delete;

    // Makes the surface current (framebuffer 0, swap interval 0) for a
    // frame of w x h pixels, first making it for `window`, or making it again when the window, the
    // size or `resized` says the old one is stale. False with the reason
    // when no surface can be made (tried again on the next frame).
    bool begin(unsigned long window, int w, int h, bool resized, std::string* reason);
    // Presents the frame begun; never waits for the monitor.
    bool present();
    void release();
    bool exists() const { return surface_ != nullptr; }

private:
    void* surface_ = nullptr;
    unsigned long window_ = 0;
    int w_ = 0, h_ = 0;
};
