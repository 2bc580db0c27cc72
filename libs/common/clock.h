// Clocks. The engine clock counts 100 ns ticks of CLOCK_MONOTONIC, so every
// figure given in performance-counter units holds literally.
#pragma once

#include <cstdint>

int64_t qpcNow();
int64_t qpcFrequency();  // 10,000,000
double ticksToMs(int64_t ticks);
double epochMs();  // wall-clock milliseconds since 1970 with 0.1 us resolution
uint64_t tickCountMs();  // monotonic milliseconds (heartbeats)

// Time source of timing logic (pacing, retries, debounce), so tests can run
// it on a fake clock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t now() = 0;  // ticks of qpcFrequency()
    // Sleeps until the absolute tick value (returns at once when past).
    virtual void sleepUntil(int64_t ticks) = 0;
};

Clock& systemClock();

// Sleeps on CLOCK_MONOTONIC until about 1 ms before the deadline, then spins.
void sleepUntilTicks(int64_t deadline);
