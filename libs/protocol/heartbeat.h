// Heartbeats in shared memory: monotonic milliseconds (monotonicMs, or the
// Clock's ticks / 10,000), which every process of the machine shares.
#pragma once

#include "libs/common/clock.h"

#include <cstdint>

// A reader's request counts while its heartbeat is younger than this.
inline constexpr int64_t kReaderHeartbeatLimitMs = 1500;
// A writer counts as alive while its heartbeat is younger than this.
inline constexpr int64_t kWriterHeartbeatLimitMs = 500;

// Milliseconds of the clock, the unit of every heartbeat.
inline int64_t heartbeatNowMs(Clock& clock) { return clock.now() / 10000; }

// True when `beat` (written by the other side) is non-zero and now − beat <
// limit, the difference signed: a beat slightly in the future still counts.
// Any value a hostile or stale peer may leave is safe (no overflow).
inline bool heartbeatFresh(int64_t nowMs, int64_t beat, int64_t limitMs) {
    if (beat == 0) return false;
    int64_t age = 0;
    if (__builtin_sub_overflow(nowMs, beat, &age)) return false;
    return age < limitMs;
}
