// Frame pacing of the render loop on an injectable clock: due times come
// from the frame index, so errors never accumulate, and a frame that starts
// whole intervals late skips those slots instead of rendering them.
#pragma once

#include "libs/common/clock.h"

#include <cstdint>

class FramePacer {
public:
    explicit FramePacer(Clock& clock) : clock_(clock) {}

    // Starts a new run of slots at this rate: the first slot is due now.
    void restart(int fps);
    int fps() const { return fps_; }

    // The slot being waited for: due time, the moment the frame started and
    // the number of whole slots it was late (those are skipped).
    struct Slot {
        int64_t due = 0;
        int64_t start = 0;
        int64_t late = 0;
    };

    // Waits (absolute-deadline sleep, then spin) for the next slot and
    // accounts for lateness. Without `precise` (nothing takes the frame at
    // its time) the wait may end a little late and spins no CPU.
    Slot waitForSlot(bool precise = true);
    // Ends the frame: the next slot is the following index.
    void frameDone() { ++index_; }

    int64_t dueOf(int64_t index) const;
    int64_t index() const { return index_; }
    int64_t laggedTotal() const { return laggedTotal_; }

private:
    Clock& clock_;
    int fps_ = 30;
    int64_t start_ = 0;
    int64_t index_ = 0;
    int64_t laggedTotal_ = 0;
};
