// Encoder outputs: one ffmpeg child per recording or stream, fed NV12
// pictures by the render thread and program sound by the mixer.
#pragma once

#include "libs/common/failure.h"
#include "libs/common/json.h"
#include "libs/seams/audio_services.h"
#include "libs/seams/nv12_frame.h"
#include "libs/seams/video_format.h"
#include "outputs/output_lifecycle.h"
#include "outputs/output_settings.h"
#include "outputs/output_state.h"
#include "outputs/output_timings.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class EventSink;

class Output : public AudioOutputSink {
public:
    // name: "record" or "stream". Events go to `events`; the output is a
    // sink of `sound` while its encoder runs; `timings` bound the waits for
    // an encoder that does not respond.
    Output(std::string name, EventSink& events, AudioSinkHost& sound, OutputTimings timings = {});
    ~Output() override;  // stops, waits for the encoder (blocks; an idle one is killed)

    // Starts the encoder child (render thread). A failure is already logged;
    // its userMessage is the Arabic text for the user.
    Result<> start(const OutputSettings& settings, const OutputFormat& format);
    // Asks the running encoder to finish; the final state follows later.
    void stop();
    // Suspends the encoder child for ms (test command); a thread of the
    // output's resumes it.
    void freeze(int ms);
    // Render thread: one picture for the video pipe (dropped with its sound
    // when the queue is full).
    void pushFrame(const Nv12Frame& frame);
    // Render thread, native encoding: one picture standing for `repeats`
    // frame periods, for the encode thread (what finds no room is dropped
    // with its sound).
    void pushNative(const Nv12Frame& frame, int repeats);
    // Render thread, once a second: bitrate adaptation (native streams only).
    void adaptBitrate();
    Json stats();

    // Mixer thread, under the mixer's sinks mutex. Keeps the sinks' real-time
    // contract: takes no lock at all (reads atomics, then hands the block to
    // the queues' lock-free pending ring and raises the audio writer's wake
    // word), no allocation, no I/O, no call into the audio engine.
    void onAudio(const float* interleaved, int frames, int64_t startSample) override;

    const std::string& name() const { return name_; }
    // Between a start and its end (the watcher's), stop included.
    bool running() const { return lifecycle.running(); }
    OutputState state() const { return lifecycle.state(); }

    // Where the output is (output_lifecycle.h): read by the render loop,
    // moved on by the output itself (tests move it by hand).
    OutputLifecycle lifecycle;
    bool native = false;                // the engine encodes (NVENC); fixed by start()
    std::atomic<int64_t> startSample{-1};  // set once by the render loop with an exchange
    // A stream's encoder reported progress: it reached its server. Not a
    // state of the lifecycle: it may come after a stop was asked (ffmpeg
    // still drains) and is reported whenever it comes, and it holds to the
    // end: the queue's length and the reconnection count follow it.
    std::atomic<bool> live{false};

private:
    struct Impl;
    std::string name_;
    std::unique_ptr<Impl> impl_;
};
