// Encoder outputs: one ffmpeg child per recording or stream, fed NV12
// pictures by the render thread and program sound by the mixer.
#pragma once

#include "audio/audio_engine.h"
#include "common/json.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One NV12 picture of the output size with packed rows: the luma plane, then
// the interleaved U,V plane. Shared read-only between the render thread and
// the outputs' writer threads.
using Nv12Frame = std::shared_ptr<const std::vector<uint8_t>>;

class Output : public AudioOutputSink {
public:
    explicit Output(std::string name);  // "record" or "stream"
    ~Output() override;                  // stops, waits for the encoder (blocks)

    // Starts the encoder child; false with an Arabic reason for the user.
    bool start(const Json& settings, int width, int height, int fps, std::string& error);
    // Asks the running encoder to finish; the final state follows later.
    void stop();
    // Suspends the encoder child for ms on a thread of its own (test command).
    void freeze(int ms);
    // Render thread: one picture for the video pipe (dropped with its sound
    // when the queue is full).
    void pushFrame(const Nv12Frame& frame);
    // Render thread, once a second: bitrate adaptation (native streams only).
    void adaptBitrate();
    Json stats();

    // Mixer thread, under the mixer's sinks mutex. Keeps the sinks' real-time
    // contract: takes no lock at all (reads atomics, then hands the block to
    // the queues' lock-free pending ring and raises the audio writer's wake
    // word), no allocation, no I/O, no call into the audio engine.
    void onAudio(const float* interleaved, int frames, int64_t startSample) override;

    const std::string& name() const { return name_; }

    // Read by the render loop.
    std::atomic<bool> running{false};
    std::atomic<int> state{0};          // 0 stopped by the user, 1 starting, 2 running, 3 stopping, 4 ended
    bool native = false;                // encodes on the native NVENC path (never on this platform)
    std::atomic<int64_t> startSample{-1};  // set once by the render loop with an exchange
    std::atomic<bool> live{false};      // a stream's encoder reported progress

private:
    struct Impl;
    std::string name_;
    std::unique_ptr<Impl> impl_;
};

// Engine-wide outputs and the stream reconnection state (render thread only).
extern std::unique_ptr<Output> recordOutput;
extern std::unique_ptr<Output> streamOutput;
extern Json lastStreamStart;
extern int streamRetryCount;
extern int64_t streamRetryAt;

// Replaces the stream output with a new one started from the command at the
// canvas's output size and rate; emits "stream.state" "connecting", or
// "error" with the reason (and drops the output). Returns whether it started.
bool startStream(const Json& cmd);

// Bodies of the dispatcher's "record.start", "record.stop", "stream.start"
// and "stream.stop" (render thread).
void recordStartCommand(const Json& cmd);
void recordStopCommand(const Json& cmd);
void streamStartCommand(const Json& cmd);
void streamStopCommand(const Json& cmd);
