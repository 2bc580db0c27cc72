// What the audio engine offers the other subsystems: the program sound for
// its sinks, and one-shot clips. The engine hands these to each subsystem by
// reference; tests hand fakes.
#pragma once

#include "media/audio_format.h"

#include <cstdint>
#include <memory>
#include <string>

// Receiver of the mixed program sound (outputs, the virtual microphone).
class AudioOutputSink {
public:
    virtual ~AudioOutputSink() = default;
    // Called on the mixer thread, under the mixer's sinks mutex, with one
    // block of interleaved stereo floats (frames is always 480) and the
    // engine sample of its first frame.
    // Real-time contract: never takes a lock that another thread holds
    // across work (I/O, waits, long copies), never allocates on the steady
    // path, does no I/O and never calls back into the audio engine (adding
    // or removing a sink from here would deadlock).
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
