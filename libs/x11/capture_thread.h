// The thread of one screen capture (a monitor or a window): it owns the
// grabber (and with it the X connection, which belongs to this thread),
// takes a picture whenever the grabber says the target changed, at most
// every half a canvas frame, and hands it to the render thread through the
// ScreenCapture it returns, which owns the thread: dropping it stops and
// joins the thread (the wait is at most the grab under way).
#pragma once

#include "libs/seams/screen_capture.h"

#include <functional>
#include <memory>
#include <string>

// What a capture thread drives; every call on the capture thread.
class ScreenGrabber {
public:
    virtual ~ScreenGrabber() = default;
    // Whether a new picture should be taken now (the target changed and
    // can be read).
    virtual bool changed() = 0;
    // One picture into `frame` (its buffer reused when the size matches).
    // False with an English reason ends the capture.
    virtual bool grab(BgraFrame& frame, std::string* reason) = 0;
    // The captured window no longer exists (ends the capture as closed).
    virtual bool gone() const { return false; }
    // The captured window is minimised.
    virtual bool minimized() const { return false; }
};

// The pointer's picture (XFixes, premultiplied) blended over a frame whose
// top-left corner is at originX, originY of the root; the pointer's spot is
// stored where asked.
struct _XDisplay;
void drawPointer(_XDisplay* d, int originX, int originY, BgraFrame& frame, int* pointerX, int* pointerY);

// Opens the grabber on the new thread (null with a reason: the capture
// ends at once). `name` names the target in the log ("monitor M1").
using GrabberOpener = std::function<std::unique_ptr<ScreenGrabber>(std::string* reason)>;
std::unique_ptr<ScreenCapture> startCaptureThread(std::string name, GrabberOpener open, int canvasFps);
