// Signals and measurements shared by the audio tests.
#pragma once

#include "libs/common/clock.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace audiotest {

// Interleaved stereo sine, both sides equal.
inline std::vector<float> sine(double hz, double amplitude, int frames) {
    std::vector<float> s(2 * size_t(frames));
    for (int i = 0; i < frames; ++i) s[2 * i] = s[2 * i + 1] = float(amplitude * std::sin(2 * M_PI * hz * i / 48000.0));
    return s;
}

inline std::vector<float> constant(float left, float right, int frames) {
    std::vector<float> s(2 * size_t(frames));
    for (int i = 0; i < frames; ++i) {
        s[2 * i] = left;
        s[2 * i + 1] = right;
    }
    return s;
}

// RMS of the left side over frames [from, to).
inline double rmsLeft(const std::vector<float>& s, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(s[2 * i]) * s[2 * i];
    return std::sqrt(sum / double(to - from));
}

inline double toDb(double ratio) { return 20 * std::log10(ratio); }

// A clock that moves only when told to (or when slept on).
class FakeClock final : public Clock {
public:
    explicit FakeClock(int64_t start = 1000000000) : now_(start) {}
    int64_t now() override { return now_; }
    void sleepUntil(int64_t ticks) override {
        if (ticks > now_) now_ = ticks;
    }
    void advanceMs(double ms) { now_ += int64_t(ms * 10000); }
    // Ticks of the given sample count (exact for multiples of 3 samples).
    void advanceSamples(int64_t samples) { now_ += samples * 10000000 / 48000; }

private:
    int64_t now_;
};

}  // namespace audiotest
