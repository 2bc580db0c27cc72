// A running capture (a monitor, a window; a page drawn from its screencast
// frames implements it as well), as the render thread sees it: pictures
// made on the capture's own thread and handed over as CPU frames, which the
// render thread uploads. Tests put a fake behind it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One captured picture: BGRA, alpha 255, rows packed, row 0 at the top. The
// buffer is owned by whoever holds the frame; copyLatestFrame swaps buffers,
// so the caller's previous one goes back to the capture's pool.
struct BgraFrame {
    std::vector<uint8_t> pixels;  // width * height * 4
    int width = 0;
    int height = 0;
};

class ScreenCapture {
public:
    // Stops the capture. One with a thread of its own joins it: the thread
    // is woken from its wait, so the render thread that drops a source waits
    // at most for the picture under way.
    virtual ~ScreenCapture() = default;

    // Render thread. The newest picture not handed over yet, swapped into
    // `frame`; false when none arrived since the last call. `tickStamp` is
    // the render tick's time (engine ticks) for a backend that paces its
    // pictures to the ticks (page video); screens are given 0 and ignore it.
    virtual bool copyLatestFrame(BgraFrame& frame, int64_t tickStamp) = 0;
    // Any thread. The capture ended on its own (an X error, a lost server,
    // a failed set-up); `reason` (English) says why. Nothing is captured
    // any more; the owner drops it and starts anew.
    virtual bool ended(std::string* reason) const = 0;
    // Any thread. The captured window was destroyed (the capture has ended
    // or is ending); false for targets that are no window.
    virtual bool targetWindowGone() const { return false; }
    // Any thread. The captured window is minimised (iconic, or hidden by
    // the window manager); it delivers no pictures meanwhile.
    virtual bool targetWindowMinimized() const { return false; }
    // Render thread. Pictures captured and pictures handed over since the
    // last call; both are reset.
    virtual void takeFrameCounters(uint32_t* arrived, uint32_t* copied) = 0;
    // Any thread. The canvas rate: pictures are taken at most every half a
    // canvas frame.
    virtual void setCanvasFps(int fps) = 0;
};

// Half a canvas frame in 100 ns units, the division truncating; rates
// below 10 count as 10.
int64_t captureUpdateInterval(int canvasFps);
