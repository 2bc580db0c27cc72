// What the audio engine offers the other subsystems: the program sound for
// its sinks, and one-shot clips. The engine hands these to each subsystem by
// reference; tests hand fakes.
#pragma once

#include "libs/media/audio_format.h"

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
