// The render thread: frame pacing, the queued commands, the tick and the
// composition of the canvas, the feed of the encoder outputs, and the
// slower cadences ("levels", stream reconnection).
#pragma once

#include "common/json.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Thread body; returns when engineRunning is cleared.
void renderLoop();

// Counters of the loop, read and reset once a second by the stats report
// (render thread only).
struct RenderLoopCounters {
    int64_t laggedTotal = 0;      // frame slots skipped since start
    int64_t laggedLastSec = 0;    // since the last report
    int64_t ticksSinceStats = 0;  // frames rendered since the last report
    int64_t previewPresents = 0;  // preview presents since the last report
    std::vector<double> frameTimes;  // work time of each frame (ms) since the last report
    uint32_t tickCounter = 0;     // frames since start (wraps), the sources' cadence
};
extern RenderLoopCounters renderCounters;

// "snapshot" of the canvas: answered after this frame's composition, so the
// picture holds every command that came before it (render thread).
void queueCanvasSnapshot(const Json& cmd);

// Swaps the whole command queue out (one short lock) and runs each command
// in arrival order without the lock; commands queued meanwhile wait for the
// next frame. Returns how many ran.
size_t runQueuedCommands(const std::function<void(const Json&)>& run);
