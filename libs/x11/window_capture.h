// Capture of one top-level window through the Composite extension: the
// window is redirected off screen (automatically, so it still shows on the
// screen), its pixmap read through MIT-SHM whenever Damage reports drawing,
// on a thread of its own (capture_thread.h).
#pragma once

#include "libs/seams/screen_capture.h"
#include "libs/x11/capture_thread.h"

#include <memory>
#include <string>

// The largest side of a window picture; a larger window delivers no
// picture until it shrinks again (it would need a buffer of gigabytes).
constexpr int kMaxWindowSide = 8192;

class WindowGrabber final : public ScreenGrabber {
public:
    WindowGrabber();
    ~WindowGrabber() override;
    WindowGrabber(const WindowGrabber&) = delete;
    WindowGrabber& operator=(const WindowGrabber&) = delete;

    // `window` is the client window of the inventory. With `clientArea` off
    // the window manager's frame around it (the ancestor below the root) is
    // captured instead, with its decorations. False with an English reason;
    // gone() tells whether the window no longer exists.
    bool open(unsigned long window, bool cursor, bool clientArea, std::string* reason);
    bool changed() override;
    bool grab(BgraFrame& frame, std::string* reason) override;
    bool gone() const override;
    bool minimized() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::unique_ptr<ScreenCapture> startWindowCapture(unsigned long window, bool cursor, bool clientArea, int canvasFps);
