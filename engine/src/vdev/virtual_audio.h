// The virtual microphone as a sink of the audio engine: every mixed block
// of program sound goes to the shared-memory writer (VirtualAudioShm), which
// is active exactly while the virtual camera is on.
#pragma once

#include "libs/seams/audio_services.h"
#include "libs/protocol/virtual_audio_shm.h"

class VirtualAudio final : public AudioOutputSink {
public:
    // startTicks: the clock time of the audio engine's sample 0. The sink
    // registers itself with `host` on the first turn-on.
    VirtualAudio(AudioSinkHost& host, Clock& clock, int64_t startTicks);
    ~VirtualAudio() override { shm_.close(); }

    // Called from the mixer thread (real-time contract of AudioOutputSink).
    void onAudio(const float* interleaved, int frames, int64_t startSample) override {
        shm_.onAudio(interleaved, frames, startSample);
    }
    VirtualAudioShm& shm() { return shm_; }

private:
    VirtualAudioShm shm_;
};
