// The engine's writer of the virtual microphone's block (vaudio_shm.h). The
// engine creates the block on the first turn-on, writes every mixed block of
// program sound into the ring while active, and publishes a playback delay
// that follows the camera's picture latency plus the user's offset.
//
// Threads: onAudio on the mixer thread (the real-time contract of
// AudioOutputSink: no lock, no allocation, no I/O); setActive, open,
// updateDelay, setEnabled, setOffset and stats on the render thread; close
// on the main thread after the mixer has stopped. What crosses threads is
// atomic; the ring and writePos are written by the mixer thread alone.
#pragma once

#include "libs/common/clock.h"
#include "libs/common/json.h"
#include "libs/protocol/shm_object.h"
#include "libs/protocol/vaudio_shm.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

// What the writer asks of the audio engine: to be called with the program
// sound (registered on the first turn-on) and to stop (at close).
struct VirtualAudioSinkHooks {
    std::function<void()> addSink;
    std::function<void()> removeSink;
};

class VirtualAudioShm {
public:
    // startTicks: clock time of the engine's sample 0.
    VirtualAudioShm(Clock& clock, std::string name, int64_t startTicks, VirtualAudioSinkHooks hooks = {});
    ~VirtualAudioShm() { close(); }
    VirtualAudioShm(const VirtualAudioShm&) = delete;
    VirtualAudioShm& operator=(const VirtualAudioShm&) = delete;

    // Creates and sets up the block; false while another engine writes it
    // or creation fails (retried no more than every 2000 ms).
    bool open();
    // Every frame with the camera's on flag.
    void setActive(bool on);
    // Mixer thread: one block of interleaved stereo floats whose first frame
    // is sample `position` of the engine's clock.
    void onAudio(const float* interleaved, int frames, int64_t position);
    // Once per published camera picture: its latency in ms.
    void updateDelay(double latencyMs);
    void setEnabled(bool enabled);
    void setOffset(int64_t ms);  // clamped to −300..700
    void close();
    // "active", "enabled", "blocks"; when open also "delayMs", "reading",
    // "readerBlocks", "readerSilent", "readerLate".
    Json stats() const;

    bool isOpen() const { return view_.load(std::memory_order_acquire) != nullptr; }
    bool active() const { return active_.load(); }

private:
    Clock& clock_;
    std::string name_;
    int64_t startTicks_;
    VirtualAudioSinkHooks hooks_;
    ShmMapping mapping_;
    std::atomic<VaudioShmHeader*> view_{nullptr};
    std::atomic<bool> active_{false};
    std::atomic<bool> enabled_{true};
    // Set by the mixer while it is inside onAudio past its active check;
    // turning off waits for it to clear before it zeroes the heartbeat.
    std::atomic<bool> writing_{false};
    bool sinkRegistered_ = false;
    std::atomic<int64_t> blocks_{0};
    DelayEstimator delay_;
    int64_t lastFailedOpenMs_ = 0;
    bool failedOpen_ = false;
};
