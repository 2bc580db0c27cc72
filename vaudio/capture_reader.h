// The microphone program's capture loop: it reads the engine's program sound
// from the microphone's shared block at a position that follows the
// engine's sample clock, delayed by the published delay, and hands out
// buffers of a fixed number of frames at the real-time rate. Without a live
// writer (no block, the engine gone or switched off) the buffers are silent
// and still come at the real-time rate on the reader's own clock, so a
// program recording the microphone never starves. One thread.
#pragma once

#include "libs/common/clock.h"
#include "libs/protocol/shm_object.h"
#include "libs/protocol/vaudio_shm.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class VaudioCapture {
public:
    struct Options {
        std::string name;         // the block's name (vaudioShmNameFromEnv)
        int framesPerBuffer = 480;  // clamped to 240..4800
    };
    // One buffer: 2 x frames interleaved stereo floats; discontinuity after
    // a resync (the first buffer, a new engine, a delay change, a drift).
    // False ends the cycle's deliveries (the consumer cannot take more now).
    using Deliver = std::function<bool(const float* interleaved, int frames, bool discontinuity)>;

    VaudioCapture(Clock& clock, Options options);

    // One cycle at the clock's now: opens the block when due (at most once a
    // second), refreshes the reader heartbeat, follows the writer's identity
    // and delay, and delivers every buffer that is due. Returns how many.
    int cycle(const Deliver& deliver);
    // The next cycle starts over one buffer behind the target.
    void requestResync() { synced_ = false; }

    bool mapped() const { return view_ != nullptr; }
    bool live() const { return live_; }
    int32_t delayMs() const { return delayMs_; }
    int64_t position() const { return t_; }
    int framesPerBuffer() const { return frames_; }

private:
    void openIfDue(int64_t nowMs);
    void closeBlock();

    Clock& clock_;
    Options options_;
    int frames_;
    const int64_t freq_;
    const int64_t start_;
    ShmMapping mapping_;
    VaudioShmHeader* view_ = nullptr;
    bool attempted_ = false;
    int64_t lastAttemptMs_ = 0;
    uint64_t identity_ = 0;
    bool hasIdentity_ = false;
    int64_t origin_;
    int32_t delayMs_ = 80;
    bool synced_ = false;
    bool discontinuity_ = true;
    bool live_ = false;
    bool enabled_ = false;
    int64_t t_ = 0;
    std::vector<float> buffer_;
};
