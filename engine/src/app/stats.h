// The engine's health report: the "stats" event once a second, and the
// automatic lowering of the preview rate when the render thread keeps
// falling behind. Render thread.
#pragma once

#include "libs/common/json.h"

#include <atomic>
#include <cstdint>
#include <vector>

class EventSink;
struct CanvasConfig;

// Nearest rank of a sorted list: the element at trunc((n - 1) q + 0.5),
// at most the last; 0 for an empty list.
double percentile(const std::vector<double>& sorted, double q);

// User plus system time of this process, in 100 ns units; 0 when unknown.
int64_t processCpuTime();
// Resident memory of this process in MiB; 0 when unknown.
double processMemoryMB();

// Three reports in a row with at least 2 skipped frame slots each, while
// the preview runs above 10 presents a second, lower it to 10; a report
// without such lag starts the count again. It never raises the rate.
class DegradeRule {
public:
    // One report; true when this report lowered the preview (exchanged
    // into previewFps atomically).
    bool report(int64_t laggedLastSec, std::atomic<int>& previewFps);
    bool degraded() const { return degraded_; }  // stays set once set
    int strikes() const { return strikes_; }

private:
    int strikes_ = 0;
    bool degraded_ = false;
};

// Counters of the render loop, read and reset once a second by the stats
// report (render thread only).
struct RenderLoopCounters {
    int64_t laggedTotal = 0;      // frame slots skipped since start
    int64_t laggedLastSec = 0;    // since the last report
    int64_t ticksSinceStats = 0;  // frames rendered since the last report
    int64_t previewPresents = 0;  // preview presents since the last report
    std::vector<double> frameTimes;  // work time of each frame (ms) since the last report
    uint32_t tickCounter = 0;     // frames since start (wraps), the sources' cadence
};

// The once-a-second "stats" event (render thread).
class StatsReport {
public:
    StatsReport();
    // Builds and emits "stats" (and "autoDegrade" when the rule fires), then
    // resets the per-second counters. The first report covers the time since
    // `start` and reports "cpu" 0. outputs and audio are the subsystems'
    // parts of the report, alerts the alerts runtime's, vcam and vaudio
    // the virtual devices'.
    void emit(EventSink& events, int64_t now, RenderLoopCounters& counters, CanvasConfig& canvas, Json outputs,
              Json audio, Json alerts, Json vcam, Json vaudio);
    void start(int64_t now) { last_ = now; }
    int64_t last() const { return last_; }

private:
    DegradeRule degradeRule_;
    int64_t last_ = 0;
    int64_t lastCpu_ = 0;
    // Frame times of the closing second, swapped in from the loop's list so
    // that neither side allocates on the steady path.
    std::vector<double> sorted_;
};
