// AudioRing: a bounded FIFO of stereo float frames shared by one producer
// thread (capture, decoder, mixer) and one consumer (mixer, monitor).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

// Sound from other programs and from files enters the mixer through here:
// a sample that is not finite becomes silence and one beyond
// +-kMaxInputSample (+24 dBFS) is clamped, so no filter memory and no bus
// can fill with NaN or infinities. Returns `frames` itself when every
// sample is fine (the usual case, one scan), else the mended copy in scratch.
constexpr float kMaxInputSample = 16.0f;
const float* saneSamples(const float* frames, uint64_t n, std::vector<float>& scratch);

class AudioRing {
public:
    // A new ring holds nothing; its storage is allocated and zeroed here.
    explicit AudioRing(uint64_t capacityFrames);

    // Appends n frames (or n silent frames when `silence`). A full ring keeps
    // the newest frames: each frame that finds it full overwrites the oldest.
    void push(const float* frames, uint64_t n, bool silence = false);
    // Takes up to maxFrames of the oldest frames into out; returns how many.
    // *consumedBefore (when given) receives the consumed count before the take.
    uint64_t take(float* out, uint64_t maxFrames, uint64_t* consumedBefore = nullptr);
    // Drops the oldest frames so that at most keep remain; returns how many went.
    uint64_t trimTo(uint64_t keep);
    // Empties the ring and restarts its consumed count.
    void reset();

    uint64_t count();
    // Frames that left the ring since it was made or reset (read, trimmed or
    // overwritten): the stream position of the next frame to leave.
    uint64_t consumed();
    uint64_t capacity() const { return capacity_; }

private:
    void dropLocked(uint64_t n);

    // mutex_ guards everything below. A leaf lock: nothing else is taken
    // under it; the channel-list mutex may be held around it.
    std::mutex mutex_;
    std::vector<float> samples_;
    const uint64_t capacity_;
    uint64_t read_ = 0;
    uint64_t count_ = 0;
    uint64_t consumed_ = 0;
};
