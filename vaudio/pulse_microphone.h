// The microphone on the sound server: a null sink that nobody hears, with
// its monitor remapped as the source "Mivora Studio Microphone", fed by a
// playback stream of this program. Programs that record from that source
// (through PulseAudio, or PipeWire's PulseAudio service) hear the studio's
// sound. The modules are this program's: unloaded when it ends.
#pragma once

#include <cstdint>
#include <string>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

inline constexpr const char* kMicrophoneDescription = "Mivora Studio Microphone";
inline constexpr const char* kMicrophoneSource = "mivora_studio_microphone";
inline constexpr const char* kMicrophoneSink = "mivora_studio_microphone_feed";

class PulseMicrophone {
public:
    PulseMicrophone() = default;
    ~PulseMicrophone() { close(); }
    PulseMicrophone(const PulseMicrophone&) = delete;
    PulseMicrophone& operator=(const PulseMicrophone&) = delete;

    // Connects, loads the sink and the source, opens the playback stream
    // (48 kHz stereo float, about `latencyMs` of buffer). False with a reason.
    bool open(int latencyMs, std::string* reason);
    // Queues one buffer (capture thread). False when the server went away.
    bool write(const float* interleaved, int frames);
    void close();

private:
    int loadModule(const std::string& name, const std::string& args);
    void unloadModule(int index);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    int sinkModule_ = -1;
    int sourceModule_ = -1;
};
