#include "compositor/window_surface.h"

#include "compositor/gpu_device.h"

bool WindowSurface::begin(unsigned long window, int w, int h, bool resized, std::string* reason) {
    if (surface_ && (resized || window != window_ || w != w_ || h != h_)) release();
    if (!surface_) {
        surface_ = gpuCreateWindowSurface(window, reason);
        if (!surface_) return false;
        window_ = window;
        w_ = w;
        h_ = h;
    }
    if (gpuBeginWindowFrame(surface_)) return true;
    *reason = "the window surface cannot be made current";
    release();
    return false;
}

bool WindowSurface::present() { return surface_ && gpuPresentWindowFrame(surface_); }

void WindowSurface::release() {
    if (!surface_) return;
    gpuDestroyWindowSurface(surface_);
    surface_ = nullptr;
    window_ = 0;
    w_ = h_ = 0;
}
