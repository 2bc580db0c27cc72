// The render thread: frame pacing, the queued commands, the frame of the
// compositor, the feed of the encoder outputs, and the slower cadences
// ("levels", stream reconnection, "stats").
#pragma once

#include "app/output_feed.h"
#include "app/stats.h"

#include <atomic>

class AudioMixer;
class CommandQueue;
class Compositor;
class EventSink;
class Outputs;

class RenderLoop {
public:
    RenderLoop(Compositor& compositor, Outputs& outputs, AudioMixer& audio, CommandQueue& commands,
               EventSink& events)
        : compositor_(compositor), outputs_(outputs), audio_(audio), commands_(commands), events_(events) {}

    // Thread body; returns when `running` is cleared, after stopping the
    // outputs and releasing the scene and the targets.
    void run(const std::atomic<bool>& running);

    const RenderLoopCounters& counters() const { return counters_; }

private:
    void shutDown();

    Compositor& compositor_;
    Outputs& outputs_;
    AudioMixer& audio_;
    CommandQueue& commands_;
    EventSink& events_;
    RenderLoopCounters counters_;
    StatsReport stats_;
    OutputFeed feed_;
};
