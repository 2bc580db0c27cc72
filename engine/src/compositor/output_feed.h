// The render loop's side of the encoder outputs: NV12 pictures for the
// running outputs, deletion of ended outputs and the bookkeeping of stream
// reconnection. Render thread only (the outputs' globals are its own).
#pragma once

#include "common/json.h"
#include "outputs/output.h"

#include <cstdint>
#include <functional>

// Feeds this frame's picture to the running outputs. grab converts and reads
// back the canvas (the picture of two frames earlier, or null); late is the
// number of skipped slots, which the outputs fill by repeating their last
// picture. samplesAt maps a frame stamp to the engine sample clock.
struct OutputFeed {
    Nv12Frame lastFrame;

    // False when no running output takes pictures (the caller then resets
    // the read-back ring).
    bool feed(int64_t due, int64_t late, const std::function<Nv12Frame(int64_t due, int64_t* stamp)>& grab,
              const std::function<int64_t(int64_t)>& samplesAt);
    // No output needs pictures: forget the ring's contents and the last frame.
    void idle();
};

// Ended outputs and stream reconnection, once per frame at time t0:
// deletes a record output that ended, deletes a stream output that ended and,
// when it dropped (state 4) while settings are kept, schedules a reconnect
// (at most 5, each 3 s after the drop), starts a due reconnect, and resets
// the count once the stream is live. startStreamFn starts a stream from the
// kept settings (startStream in the engine); events go to emitFn.
void reapOutputs(int64_t t0, int64_t frequency, const std::function<bool(const Json&)>& startStreamFn,
                 const std::function<void(const Json&)>& emitFn);

// The give-up text after the fifth failed reconnection.
extern const char* const kStreamGiveUpMessage;
