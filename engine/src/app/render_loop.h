// The render thread: frame pacing, the queued commands, the frame of the
// compositor, the feed of the encoder outputs, and the slower cadences
// ("levels", stream reconnection, "stats").
#pragma once

#include "app/output_feed.h"
#include "app/stats.h"

#include <atomic>
#include <cstdint>

class AudioMixer;
class CommandQueue;
class Compositor;
class EventSink;
class Outputs;
class VirtualAudio;
class VirtualCamera;

// The virtual devices the render loop feeds once a frame.
struct VirtualDevices {
    VirtualCamera& camera;
    VirtualAudio& audio;
};

// Whether the preview is due at `now` (ticks of `frequency` a second) when
// it was last presented at `lastPresent`: once 95 % of one interval of
// `fps` has passed, so a preview rate that divides the canvas rate is kept
// despite jitter. Never at fps 0.
inline bool previewDue(int64_t now, int64_t lastPresent, int fps, int64_t frequency) {
    return fps > 0 && (now - lastPresent) * fps >= frequency * 95 / 100;
}

class RenderLoop {
public:
    RenderLoop(Compositor& compositor, Outputs& outputs, AudioMixer& audio, CommandQueue& commands,
               EventSink& events, VirtualDevices vdev)
        : compositor_(compositor), outputs_(outputs), audio_(audio), commands_(commands), events_(events),
          vdev_(vdev) {}

    // Thread body; returns when `running` is cleared, after stopping the
    // outputs and releasing the scene and the targets.
    void run(const std::atomic<bool>& running);

    const RenderLoopCounters& counters() const { return counters_; }

private:
    void shutDown();
    // Writes the camera's picture when a reader asks for one, then turns the
    // microphone on or off with the camera.
    void feedVirtualDevices(int64_t due);

    Compositor& compositor_;
    Outputs& outputs_;
    AudioMixer& audio_;
    CommandQueue& commands_;
    EventSink& events_;
    VirtualDevices vdev_;
    RenderLoopCounters counters_;
    StatsReport stats_;
    OutputFeed feed_;
};
