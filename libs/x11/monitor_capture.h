// Capture of a monitor's rectangle of the X screen through MIT-SHM: one
// thread per capture with a connection of its own, the pictures handed to
// the render thread as CPU frames (ScreenCapture).
#pragma once

#include "libs/seams/screen_capture.h"
#include "libs/x11/capture_thread.h"
#include "libs/x11/monitors.h"

#include <memory>
#include <string>

// Takes pictures of one rectangle of the root window, on the thread that
// opened it (its X connection belongs to that thread). The capture thread's
// worker; benchmarks drive it directly.
class MonitorGrabber final : public ScreenGrabber {
public:
    MonitorGrabber();
    ~MonitorGrabber() override;  // detaches and frees the shared memory, closes the connection
    MonitorGrabber(const MonitorGrabber&) = delete;
    MonitorGrabber& operator=(const MonitorGrabber&) = delete;

    // Connects to $DISPLAY and sets up the shared-memory image of the
    // rectangle. False with an English reason.
    bool open(const MonitorInfo& monitor, bool cursor, std::string* reason);
    // Whether the screen may have changed since the last grab (drawing on
    // it, the pointer moved or changed shape when drawn in); always true
    // before the first grab and without the Damage extension.
    bool changed() override;
    // One picture into `frame` (its buffer reused when the size matches),
    // with the pointer drawn in when asked. False with a reason on any X
    // error: the rectangle left the screen, the server went away.
    bool grab(BgraFrame& frame, std::string* reason) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Starts capturing `monitor` on a thread of its own; never fails here: a
// set-up failure ends the capture on its thread (ScreenCapture::ended).
std::unique_ptr<ScreenCapture> startMonitorCapture(const MonitorInfo& monitor, bool cursor, int canvasFps);
