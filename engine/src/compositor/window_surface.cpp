/*
 * The window thread's surface passes to the render thread through one atomic pointer; each
 * exchange moves ownership, so a surface is destroyed once, by whoever got it out.
 */
#include "compositor/window_surface.h"

#include "compositor/gpu_device.h"

SurfaceHandOver::~SurfaceHandOver() { discard(); }

bool SurfaceHandOver::make(unsigned long window, std::string* reason) {
    Result<void*> s = gpuCreateWindowSurface(window);
    if (!s) {
        *reason = s.failure().reason;
        return false;
    }
    // A surface still waiting from an earlier call comes back from the exchange and is destroyed
    // here.
    if (void* old = surface_.exchange(*s)) gpuDestroyWindowSurface(old);
    return true;
}

void SurfaceHandOver::discard() {
    if (void* s = surface_.exchange(nullptr)) gpuDestroyWindowSurface(s);
}

bool WindowSurface::begin(SurfaceHandOver& from) {
    if (!surface_) surface_ = from.take();
    return surface_ && gpuBeginWindowFrame(surface_);
}

bool WindowSurface::present() { return surface_ && gpuPresentWindowFrame(surface_); }

void WindowSurface::release() {
    if (!surface_) return;
    gpuDestroyWindowSurface(surface_);
    surface_ = nullptr;
}
