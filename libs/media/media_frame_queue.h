// The pictures of a media player between its decoder and the render thread:
// stamped as they arrive, queued, and picked each frame so that they stay in
// step with the sound the mixer has played of the player's push channel.
//
// Pure timing logic: times come in as arguments (engine ticks), the sound's
// clock from an AudioPushTarget, so tests run it on fake clocks. Not
// thread-safe: the owning player calls every method with its playerMutex
// held (queueFrame from the decoder's reading thread, the rest from the
// render thread); the audio calls made inside take only the audio engine's
// own locks, so the order is always playerMutex, then the audio engine's.
#pragma once

#include "libs/media/alert_player.h"
#include "libs/seams/audio_services.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <limits>
#include <string>
#include <vector>

// One decoded picture waiting to be shown.
struct PendingFrame {
    std::vector<uint8_t> pixels;  // frameWidth x frameHeight x 4, BGRA, rows packed
    // When it is due: engine ticks for pictures from a decoder pipe, 48 kHz
    // samples for pictures of the in-process decoder.
    double due = 0;
    int64_t index = 0;  // frame number in display order; kUnknownIndex when unknown
    std::shared_ptr<FrameSlot> slot;  // a live picture's frame slot (pixels empty then)
};

constexpr int64_t kUnknownIndex = std::numeric_limits<int64_t>::min();

// Latency samples: the element at min(trunc(n * q), n - 1) of the sorted
// copy; 0 for none.
float latencyPercentile(std::vector<float> samples, double q);

struct MediaFrameQueue {
    static constexpr size_t kSpareMax = 4;
    static constexpr int32_t kLeadMinStart = 1073741824;

    // Set up by the player before the first picture.
    AudioPushTarget* audio = nullptr;  // null: no channel (the picture runs on its own clock)
    std::string channelId;
    std::string logName;
    bool isLive = false;
    bool lowDelay = false;  // never hold pictures for the sound
    bool hasAudio = false;
    double frameRate = 30;
    double frameTicks = 0;  // ticks of one frame
    uint32_t frameWidth = 0, frameHeight = 0;

    // Gives a frame slot back to the live pipe that owns it (the player's
    // lpReleaseSlot); called with the same lock held as every other method.
    std::function<void(VideoFrame&)> releaseSlot;

    std::deque<PendingFrame> frameQueue;
    std::vector<std::vector<uint8_t>> spareBuffers;
    uint64_t queueLimit = 12;

    // Stamping of pipe pictures. A live pipe queues its pictures with their
    // index on the sound clock, and frameCount is then the next index.
    double baseTicks = 0;
    int64_t frameCount = 0;
    bool hasBase = false;
    int32_t lateCount = 0;
    double lateMin = 0;

    // The sound clock.
    bool clockStarted = false;
    bool soundNeverStarted = false;
    int64_t waitStart = 0;

    // Statistics and the live lag check.
    int32_t leadMin = kLeadMinStart;
    int32_t leadMax = -kLeadMinStart;
    int32_t statsCount = 0;
    int32_t lagLastDiff = 0;
    int64_t lagNextCheck = 0;
    int64_t firstShownAt = 0;
    int64_t lagFrameMark = 0;
    std::vector<float> decodeLatency;
    std::vector<float> canvasLatency;

    // The in-process decoder's clock (due times in samples).
    bool ownBaseValid = false;
    bool firstShown = false;
    double ownBase = 0;
    uint64_t fewestQueued = 1u << 30;
    uint64_t mostQueued = 0;
    int32_t sampledStats = 0;
    double leastLead = 1e18;
    double mostLead = -1e18;
    std::string decoderName;

    // Sets frameRate and frameTicks.
    void setRate(double fps);

    // A picture read from a decoder pipe at time t (ticks); the pixels are
    // taken over and the vector comes back holding a spare buffer, or empty.
    void queueFrame(std::vector<uint8_t>& pixels, int64_t t);
    // The picture to show at `now` (ticks) for pipe pictures: the newest
    // due one goes into frame (whose previous pixels are given up); older
    // due ones are skipped. True when one was taken.
    bool takeFrame(VideoFrame& frame, int64_t now);

    // In-process decoder: appends a picture due at `due` samples.
    void queueSampled(std::vector<uint8_t>&& pixels, double due, int64_t index);
    // Drops queued pictures already behind the sound (as it stood 1.5
    // frames before `now`).
    void dropLateSampled(int64_t now);
    // The picture to show at `now` for the in-process decoder.
    bool takeFrameSampled(VideoFrame& frame, int64_t now);

    // A shown picture's pixels come back (kept when they fit and there is
    // room).
    void recycleFrame(VideoFrame& frame);
    // A buffer for the next picture, empty when none is spare.
    std::vector<uint8_t> takeSpare();
    // Frees every queued picture and spare buffer.
    void clear();

private:
    void giveBack(std::vector<uint8_t>&& pixels);
    void countStats(int32_t diff);
};
