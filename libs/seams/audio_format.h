// The engine's sound format and the one-shot clips played over it.
#pragma once

#include <cstdint>
#include <vector>

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr int kBlockFrames = 480;  // one mixer block: 10 ms

// A one-shot sound: interleaved stereo floats at 48 kHz, immutable once
// made, shared by pointer.
struct PcmClip {
    std::vector<float> samples;
    int64_t frames() const { return static_cast<int64_t>(samples.size() / 2); }
};
