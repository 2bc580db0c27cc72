// The render loop's side of the encoder outputs: this frame's NV12 picture
// for each running output (render thread).
#pragma once

#include "libs/seams/nv12_frame.h"
#include "outputs/outputs.h"

#include <cstdint>
#include <functional>

// Feeds this frame's picture to the running outputs. grab converts and reads
// back the canvas (the picture of two frames earlier, or null); late is the
// number of skipped slots, which the outputs fill by repeating their last
// picture. samplesAt maps a frame stamp to the engine sample clock: the
// first picture of an output fixes the sample its sound starts at.
struct OutputFeed {
    Nv12Frame lastFrame;

    // False when no running output takes pictures (the caller then resets
    // the read-back ring).
    bool feed(Outputs& outputs, int64_t due, int64_t late,
              const std::function<Nv12Frame(int64_t due, int64_t* stamp)>& grab,
              const std::function<int64_t(int64_t)>& samplesAt);
    // No output needs pictures: forget the ring's contents and the last frame.
    void idle();
};
