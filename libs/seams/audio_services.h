// What the audio engine offers the other subsystems: the program sound for
// its sinks, and one-shot clips. The engine hands these to each subsystem by
// reference; tests hand fakes.
#pragma once

#include "libs/seams/audio_format.h"

#include <cstdint>
#include <memory>
#include <string>

// Receiver of the mixed program sound (outputs, the virtual microphone).
class AudioOutputSink {
public:
    virtual ~AudioOutputSink() = default;
    // Mixer thread, once per block, with one block of interleaved stereo
    // floats (frames is always 480) and the engine sample of its first frame.
    // The mixer holds the sinks mutex around the call and no other lock;
    // addSink and removeSink take that mutex on other threads, which is how
    // a sink is never called after removeSink returns.
    // Real-time contract, since every late sink delays the whole program
    // sound: never take a lock that another thread holds across work (a
    // blocking wait of any kind counts), never allocate on the steady path,
    // no I/O (logging included), and never call back into the audio engine
    // (addSink or removeSink would deadlock on the sinks mutex).
    virtual void onAudio(const float* interleaved, int frames, int64_t startSample) = 0;
};

class AudioSinkHost {
public:
    virtual ~AudioSinkHost() = default;
    // Any thread but the mixer's. A sink is never called after removeSink
    // returns.
    virtual void addSink(AudioOutputSink* sink) = 0;
    virtual void removeSink(AudioOutputSink* sink) = 0;
};

class AudioClipPlayer {
public:
    virtual ~AudioClipPlayer() = default;
    // Plays a clip once on the "clips" channel `channel` from startQpc (or
    // the next block when that is past). Any thread.
    virtual void playClip(std::shared_ptr<const PcmClip> clip, int64_t startQpc, float gain,
                          const std::string& owner, const std::string& channel) = 0;
    // Removes every clip of an owner (a source id, "__transition"). Any thread.
    virtual void stopClips(const std::string& owner) = 0;
};

// The clock of a push channel, as channelClock reports it.
enum class PushClockState {
    NoChannel = -1,  // no push channel of that id
    Idle = 0,        // nothing has played since the stream started
    Playing = 1,     // the stream sounds: the position moves with the engine's samples
    Waiting = 2,     // the ring ran dry: the position holds at the last frame played
};

// Sound that producers decode themselves (media files, network streams) is
// pushed into the ring of a "media" channel; the channel's clock tells them
// which of their frames is sounding, so pictures can follow it. All calls
// take only the audio engine's own locks and never call back.
class AudioPushTarget {
public:
    virtual ~AudioPushTarget() = default;
    // Engine sample position of a clock value (ticks). Any thread.
    virtual int64_t samplesAt(int64_t ticks) const = 0;
    // Frames the mixer is behind the present; 0 before it starts. Any thread.
    virtual int64_t mixerLag() = 0;
    // Appends interleaved stereo float frames to the channel's push ring;
    // dropped when the generation is not the channel's current one. Any
    // thread; push in pieces of at most 960 frames.
    virtual void pushAudio(const std::string& id, const float* frames, uint64_t count, int64_t generation,
                           bool live, int liveMs) = 0;
    // Frames waiting in the channel's ring; -1 without such a channel.
    virtual int64_t pushBacklog(const std::string& id) = 0;
    // Starts a new stream on the channel (clears its ring and clock); the
    // new generation. Render thread.
    virtual int64_t resetPush(const std::string& id) = 0;
    // Holds a live channel's sound back by ms more (its picture is late).
    virtual void raiseLiveBuffer(const std::string& id, int ms) = 0;
    // A live sender paused its sound for gapMs: the live buffer the mixer
    // raised when the sound stopped arriving goes back to what it was, when
    // that raise came from this pause. Any thread.
    virtual void restoreLiveBuffer(const std::string& id, int gapMs) = 0;
    // The channel's clock at sample position `now`, and in *out the stream
    // position sounding then (left alone without a channel).
    virtual PushClockState channelClock(const std::string& id, int64_t now, double* out) = 0;
};
