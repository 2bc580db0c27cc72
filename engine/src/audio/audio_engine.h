// The engine-wide audio engine: 48 kHz stereo float mixer, channels, pushed
// sound, clips, levels and the program-sound sinks.
#pragma once

#include "common/json.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr int kBlockFrames = 480;  // one mixer block: 10 ms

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

// A one-shot sound: interleaved stereo floats at 48 kHz, immutable once
// made, shared by pointer.
struct PcmClip {
    std::vector<float> samples;
    int64_t frames() const { return static_cast<int64_t>(samples.size() / 2); }
};

// One device of the sound server: its id (the server's name for it), its
// description and whether it is the default.
struct AudioEndpointInfo {
    std::string id;
    std::string name;
    bool isDefault = false;
};

namespace AudioEngine {

// Starts the mixer (and monitor) threads; the sample clock starts now.
bool start();
// Stops the threads and empties the channel list; nothing when never started.
void stop();

// Engine sample clock: (t - startTicks) * 48000 / qpcFrequency, truncating.
int64_t samplesAt(int64_t qpcTicks);
int64_t startTicks();

// Sinks: a sink is never called after removeSink returns.
void addSink(AudioOutputSink* sink);
void removeSink(AudioOutputSink* sink);

// Peaks since the previous call: {"<channel id>":[l,r], ..., "_master":p}.
Json takeLevels();
// {"channels":{...},"lateBlocks":n}
Json statusJson();

// "audio.channels": the member "channels" (the whole list). Command thread.
void setChannels(const Json& channels);
// "audio.channel": the whole command (one channel's settings by "id").
void configureChannel(const Json& settings);
// "audio.monitor": the sink that monitored channels play on ("" = default).
// Returns whether a change was already pending.
bool setMonitorDevice(const std::string& device);
// "debug.stall" for the thread "audio": the mixer sleeps once for ms.
void requestStall(int ms);

// Pushed sound of a "media" channel. Frames are interleaved stereo floats;
// pushes whose generation is not the channel's current one are dropped.
// Any thread; push small pieces (the channel list is locked meanwhile).
void pushAudio(const std::string& channel, const float* frames, uint64_t count, int64_t generation, bool live,
               int liveMs);
// Frames waiting in a push channel; -1 for no such channel.
int64_t pushBacklog(const std::string& channel);
// How far the mixer is behind the sample clock now (frames, never below 0).
int64_t mixerLag();
// Empties the channel's push ring and clock; returns its new generation.
int64_t resetPush(const std::string& channel);
void raiseLiveBuffer(const std::string& channel, int ms);
void restoreLiveBuffer(const std::string& channel, int pauseMs);
// Clock state (-1 no such push channel, 0 idle, 1 playing, 2 waiting) and in
// *played the stream position sounding at the engine sample `now`.
int channelClock(const std::string& channel, int64_t now, double* played);

// Plays a clip once on the "clips" channel `channel` from startQpc (or the
// next block when that is past); stopClips removes every clip of an owner.
void playClip(std::shared_ptr<const PcmClip> clip, int64_t startQpc, float gain, const std::string& owner,
              const std::string& channel);
void stopClips(const std::string& owner);

// Microphones (sources that are not monitors) and outputs (sinks). Blocks
// for one round trip to the sound server; empty when it does not answer.
std::vector<AudioEndpointInfo> listInputDevices();
std::vector<AudioEndpointInfo> listOutputDevices();

// The null sink a browser profile's pages play into, whose monitor the
// "browser" channel of that profile captures.
std::string browserSinkName(const std::string& profileKey);

}  // namespace AudioEngine
