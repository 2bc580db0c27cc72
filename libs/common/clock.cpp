/*
 * Reads the system clocks in 100 ns units and waits for absolute deadlines. A precise wait sleeps
 * to a margin before the deadline and spins the rest; both kinds of sleep report their lateness to
 * a margin kept per thread, so the threads need no lock. The system Clock only forwards to these
 * functions.
 */
#include "libs/common/clock.h"

#include <ctime>
#include <errno.h>

int64_t monotonicTicks() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

int64_t ticksPerSecond() { return 10000000; }

double ticksToMs(int64_t ticks) { return static_cast<double>(ticks) * 1000.0 / static_cast<double>(ticksPerSecond()); }

double epochMs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Whole 100 ns units are summed as integers first, so the only rounding happens in the
    // conversion to double.
    uint64_t units = static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec / 100);
    return static_cast<double>(units) / 10000.0;
}

uint64_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

// The floor applies only here; the stored estimate may fall to 0.
int64_t SpinMargin::margin() const { return estimate_ < kMinSpin ? kMinSpin : estimate_; }

void SpinMargin::observe(int64_t wanted, int64_t woke) {
    const int64_t late = woke - wanted;
    // Steps grow with the estimate, so the first millisecond is unlearned
    // within a couple of seconds.
    const int64_t step = estimate_ / 64 > kStep ? estimate_ / 64 : kStep;
    // From 10000 the step is 156: an earlier wake lowers the estimate to 9844, a later one raises
    // it by 1404 until the cap cuts it back.
    estimate_ += late > estimate_ ? 9 * step : -step;
    estimate_ = estimate_ < 0 ? 0 : estimate_ > kMaxSpin ? kMaxSpin : estimate_;
}

namespace {
thread_local SpinMargin spin;

void sleepTo(int64_t wake) {
    timespec ts{static_cast<time_t>(wake / 10000000), static_cast<long>((wake % 10000000) * 100)};
    // The wake time is absolute, so resuming after a signal does not lengthen the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}
}  // namespace

void sleepUntilTicks(int64_t deadline) {
    const int64_t margin = spin.margin();
    // With less than the margin left there is no sleep and nothing is learned; a deadline already
    // past returns at once.
    if (deadline - monotonicTicks() > margin) {
        const int64_t wake = deadline - margin;
        sleepTo(wake);
        spin.observe(wake, monotonicTicks());
    }
    while (monotonicTicks() < deadline) {
    }
}

void sleepUntilTicksLoose(int64_t deadline) {
    if (deadline <= monotonicTicks()) return;
    sleepTo(deadline);
    spin.observe(deadline, monotonicTicks());
}

namespace {
class SystemClock final : public Clock {
public:
    int64_t now() override { return monotonicTicks(); }
    void sleepUntil(int64_t ticks) override { sleepUntilTicks(ticks); }
    void sleepUntilLoose(int64_t ticks) override { sleepUntilTicksLoose(ticks); }
};
}  // namespace

Clock& systemClock() {
    static SystemClock clock;  // stateless: one for the process
    return clock;
}
