// Clocks. The engine clock counts 100 ns ticks of CLOCK_MONOTONIC: every
// duration and time stamp of the engine is in these ticks.
#pragma once

#include <cstdint>

int64_t monotonicTicks();
int64_t ticksPerSecond();  // 10,000,000
double ticksToMs(int64_t ticks);
double epochMs();  // wall-clock milliseconds since 1970 with 0.1 us resolution
uint64_t monotonicMs();  // monotonic milliseconds (heartbeats)

// Time source of timing logic (pacing, retries, debounce), so tests can run
// it on a fake clock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t now() = 0;  // ticks of ticksPerSecond()
    // Sleeps until the absolute tick value (returns at once when past).
    virtual void sleepUntil(int64_t ticks) = 0;
    // The same for a wait nobody times closely: it may end a little late,
    // and costs no spinning.
    virtual void sleepUntilLoose(int64_t ticks) { sleepUntil(ticks); }
};

Clock& systemClock();

// How long before a deadline a sleep must end so that a short spin meets
// the deadline: an estimate of the 90th percentile of how late the thread's
// absolute sleeps wake (a stochastic quantile: up 9 steps for a wake later
// than the estimate, down 1 for one that is not). Rare long stalls of a
// loaded machine do not pull it up to the cap, as a maximum would; a slot
// met a little late costs nothing, since frames are stamped with their due
// time. Between kMinSpin and kMaxSpin ticks.
class SpinMargin {
public:
    static constexpr int64_t kMinSpin = 300;    // 30 us
    static constexpr int64_t kMaxSpin = 10000;  // 1 ms: the margin before anything is learned
    static constexpr int64_t kStep = 50;        // 5 us, the smallest step
    int64_t margin() const;
    // A sleep that was to end at `wanted` ended at `woke`.
    void observe(int64_t wanted, int64_t woke);

private:
    int64_t estimate_ = kMaxSpin;
};

// Sleeps on CLOCK_MONOTONIC until the calling thread's spin margin before
// the deadline, then spins.
void sleepUntilTicks(int64_t deadline);
// Sleeps on CLOCK_MONOTONIC until the deadline, without a spin; the
// lateness still teaches the thread's spin margin.
void sleepUntilTicksLoose(int64_t deadline);
