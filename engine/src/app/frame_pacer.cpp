/*
 * Turns frame indexes into absolute due times, waits for the current one, and moves the index past
 * slots already missed.
 */
#include "app/frame_pacer.h"

void FramePacer::restart(int fps) {
    fps_ = fps > 0 ? fps : 30;
    start_ = clock_.now();
    index_ = 0;
}

int64_t FramePacer::dueOf(int64_t index) const {
    double offset = static_cast<double>(ticksPerSecond()) * static_cast<double>(index) / fps_;
    return start_ + static_cast<int64_t>(offset);
}

FramePacer::Slot FramePacer::waitForSlot(bool precise) {
    Slot slot;
    slot.due = dueOf(index_);
    // The clock's sleep is a bounded absolute-deadline sleep followed by a
    // spin for the last part.
    if (clock_.now() < slot.due) {
        if (precise)
            clock_.sleepUntil(slot.due);
        else
            clock_.sleepUntilLoose(slot.due);
    }
    slot.start = clock_.now();
    // Integer division keeps whole intervals only: at 60 fps, waking 40 ms late gives 2, so two
    // slots are skipped and a smaller delay counts as none.
    int64_t late = (slot.start - slot.due) * fps_ / ticksPerSecond();
    if (late >= 1) {
        laggedTotal_ += late;
        index_ += late;
        slot.due = dueOf(index_);
        slot.late = late;
    }
    return slot;
}
