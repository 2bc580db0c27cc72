// The engine-wide audio engine: 48 kHz stereo float mixer, channels, pushed
// sound, clips, levels and the program-sound sinks.
#pragma once

#include "common/json.h"

#include <cstdint>

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr int kBlockFrames = 480;  // one mixer block: 10 ms

// Receiver of the mixed program sound (outputs, the virtual microphone).
class AudioOutputSink {
public:
    virtual ~AudioOutputSink() = default;
    // Called on the mixer thread under the sinks mutex with one block of
    // interleaved stereo floats (frames is always 480) and the engine sample
    // of its first frame. Real-time contract: never blocks, never allocates
    // on the steady path, never calls back into the audio engine.
    virtual void onAudio(const float* interleaved, int frames, int64_t startSample) = 0;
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

}  // namespace AudioEngine
