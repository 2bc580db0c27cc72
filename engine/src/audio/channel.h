// Channel: one mixer channel with its settings, its sound source (a capture
// or a push ring), its clock and its filter chain.
#pragma once

#include "audio/audio_filter.h"
#include "audio/audio_ring.h"
#include "audio/channel_capture.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct FilterSlot {
    std::string id;
    std::string type;
    bool enabled = true;
    std::string params;  // compact JSON text, only to notice a change
    std::unique_ptr<AudioFilter> filter;  // null for an unknown type
};

enum ChannelClockState : int { kClockIdle = 0, kClockPlaying = 1, kClockWaiting = 2 };

class Channel {
public:
    // Makes the capture (its thread started when startCapture) or the push
    // ring that the kind asks for.
    Channel(std::string id, std::string kind, std::string device, std::string exe, bool startCapture,
            const CaptureBody& captureBody = {});
    ~Channel();

    // Applies "volume", "muted", "balance", "mono", "syncMs", "monitor" and
    // "filters" when present; anything that is not an object changes nothing.
    // New filters come from makeAudioFilter with makers. Command thread.
    void configure(const Json& settings, const AudioFilterMakers& makers = {});

    const std::string id, kind, device, exe;
    std::string name;  // command thread only

    // Written by the command thread, read by the mixer once per block.
    std::atomic<float> volume{1.0f};
    std::atomic<float> balance{0.0f};
    std::atomic<bool> muted{false};
    std::atomic<bool> mono{false};
    std::atomic<int> syncMs{0};
    std::atomic<int> monitor{0};

    std::unique_ptr<ChannelCapture> capture;  // "input", "output", "app", "browser"
    std::unique_ptr<AudioRing> pushRing;      // "media"

    // Mixer thread (cleared also by resetPush, which is why it is atomic).
    std::atomic<bool> primed{false};
    std::atomic<bool> live{false};
    std::atomic<bool> reprime{false};
    std::atomic<int> liveBuffer{0};
    std::atomic<int> headroom{12000};
    std::atomic<int> savedBuffer{0};
    std::atomic<int64_t> gapMark{0};

    // clockMutex guards the three clock fields. A leaf lock, taken alone or
    // under the channel-list mutex.
    std::mutex clockMutex;
    int clockState = kClockIdle;
    int64_t clockAnchor = 0;
    uint64_t clockPosition = 0;

    std::atomic<int64_t> underruns{0};
    std::atomic<int64_t> overflows{0};

    // filterMutex guards filters and the delay line. Held by the mixer while
    // it delays and filters this channel, by configure while it rebuilds the
    // chain, by the status reader while it reads the filters' figures. Never
    // held together with another audio mutex.
    std::mutex filterMutex;
    std::vector<FilterSlot> filters;
    // Sized by configure (command thread) so the mixer never allocates.
    std::vector<float> delayLine;
    int64_t delayIndex = 0;
    int delayFrames = 0;

private:
    void configureFilters(const Json& list, const AudioFilterMakers& makers);
};
