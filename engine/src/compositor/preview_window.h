// The preview's window: a child of the studio's window (or a top-level
// window of its own when no parent is given) on a window thread that lives
// as long as the engine. The thread turns pointer events into
// PreviewPointerEvents for the preview's gestures and shows the cursor they
// answer; the render thread draws into the window's EGL surface.
#pragma once

#include "compositor/preview.h"
#include "compositor/preview_input.h"
#include "compositor/window_surface.h"
#include "compositor/window_thread.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>

class PreviewWindow final : public PreviewWindowControl {
public:
    // Called on the window thread for every pointer event; answers the
    // cursor to show.
    using PointerHandler = std::function<PreviewCursor(const PreviewPointerEvent&)>;

    // `waitMs`: how long start() waits for the window (5 s; tests shorten it).
    explicit PreviewWindow(PointerHandler onPointer, int waitMs = 5000);
    ~PreviewWindow() override;  // shutDown()
    PreviewWindow(const PreviewWindow&) = delete;
    PreviewWindow& operator=(const PreviewWindow&) = delete;

    // Render thread: makes the window, a child of `parent` (an X window id)
    // or top-level when it is 0, and waits at most 5 s for it. The first call
    // starts the window thread; it is never started twice. A later call
    // while no window exists waits again for a creation still under way
    // (a thread that came up late keeps its window), or asks the same thread
    // to try again with the new parent. True when the window exists.
    bool start(unsigned long parent);
    bool exists() const { return window_.load() != 0; }
    unsigned long window() const { return window_.load(); }

    // Render thread; asynchronous (done on the window thread). Bounds in the
    // parent's client pixels, width and height at least 1; the window goes
    // on top of its siblings. Showing never activates the window.
    void setBounds(int x, int y, int w, int h) override;
    void setVisible(bool visible) override;
    // Render thread: makes the window's surface current (framebuffer 0) and
    // gives its client size; false when there is nothing to draw on
    // ("preview swapchain failed" is logged each time).
    bool makeCurrent(int* width, int* height) override;
    // Presents what was drawn, never waiting for the monitor, and binds the
    // context to no surface again.
    void present() override;

    // End of the render thread: releases the surface, destroys the window
    // and ends its thread.
    void shutDown();

private:
    void create(_XDisplay* d, unsigned long parent, const std::shared_ptr<ReadyLatch>& ready);
    void onEvent(_XDisplay* d, _XEvent& e);
    void pointer(_XDisplay* d, const PreviewPointerEvent& ev);

    const PointerHandler onPointer_;
    const int waitMs_;
    WindowThread thread_;
    // Render thread: the creation under way or last finished.
    std::shared_ptr<ReadyLatch> pending_;
    SurfaceHandOver madeSurface_;  // made by the window thread with the window
    WindowSurface surface_;        // render thread
    unsigned long surfaceWindow_ = 0;  // render thread: the window surface_ belongs to
    // Written by the window thread, read by the render thread.
    std::atomic<unsigned long> window_{0};
    std::atomic<int> width_{0}, height_{0};
    // Window thread only.
    unsigned long parent_ = 0;
    bool topLevel_ = false;
    unsigned long wmDelete_ = 0;
    PreviewCursor cursor_ = PreviewCursor::Arrow;
    std::array<unsigned long, 6> cursors_{};  // X cursors by PreviewCursor, made on first use
    bool grabbed_ = false;
};
