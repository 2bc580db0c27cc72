// The engine's health report: the "stats" event once a second, and the
// automatic lowering of the preview rate when the render thread keeps
// falling behind. Render thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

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

// Builds and emits "stats" (and "autoDegrade" when the rule fires), then
// resets the per-second counters. last: the time of the previous report
// (the loop's start before the first); lastCpu: processCpuTime at the
// previous report (0 before the first, which reports "cpu" 0). Both are
// moved on to now.
void emitStats(int64_t now, int64_t& last, int64_t& lastCpu);
