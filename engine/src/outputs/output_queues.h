// The bounded queues between the render thread, the mixer and the two pipe
// writers of one output, and the rule that keeps sound and pictures in
// step: sound starts at the first picture's sample, mixer gaps become
// silence, and every picture not delivered removes one frame period of sound.
#pragma once

#include "media/audio_format.h"
#include "media/nv12_frame.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// MIVORA_STREAM_QUEUE_SECS, read once: 1..30 (larger values give 30),
// anything else 3.
int streamQueueSecs();
int parseStreamQueueSecs(const char* text);

class OutputQueues {
public:
    static constexpr int kEarlyBlocks = 50;             // held before the first picture
    static constexpr int kAudioFrames = 300 * 480;      // 3 s of mixer sound
    static constexpr int kAudioEntries = 1024;
    static constexpr int64_t kMaxSilence = 300 * 4800;  // longest mixer gap filled

    // Every buffer is allocated here, so the render thread and the mixer
    // never allocate on their steady path.
    // With paceSound, the audio writer never runs ahead of the pictures
    // queued so far: sound already in ffmpeg's pipe cannot be taken back
    // when the output stops, so it must not pass the end of the pictures.
    OutputQueues(int fps, int maxQueueSecs, bool paceSound = true);

    // Render thread. Queues the picture when fewer than limitFrames wait,
    // else drops it with its sound. False when dropped.
    bool pushFrame(const Nv12Frame& frame, int limitFrames);

    // Mixer thread. Blocks before startSample (negative: not known yet) are
    // held; afterwards held blocks, then this one, are queued.
    void pushAudio(const float* interleaved, int frames, int64_t blockStart, int64_t startSample);

    // A stretch of sound for the audio pipe: either silence or up to two
    // runs of the ring (the second when the stretch wraps).
    struct AudioPiece {
        int64_t silentFrames = 0;
        const float* data[2] = {nullptr, nullptr};
        int frames[2] = {0, 0};
    };

    // Writer threads: wait (200 ms slices) until an item is ready or `done`
    // holds with nothing left; false then.
    bool takeVideo(Nv12Frame& out, const std::atomic<bool>& done);
    bool takeAudio(AudioPiece& out, const std::atomic<bool>& done);
    // Gives the ring space of the piece taken last back to the mixer.
    void releaseAudio();

    // The output stops: no more sound is taken, and the sound still queued is
    // cut (or padded with silence) to the length of the pictures queued, so
    // both streams of the file end together.
    void finish();

    void wakeAll();
    size_t videoLength();
    // A mixer gap longer than one second waiting to be logged (ms), 0 if none.
    int64_t takeGapToLog() { return gapToLogMs_.exchange(0); }

    // Counters for "stats" (read without the lock).
    std::atomic<int64_t> frames{0};
    std::atomic<int64_t> skipped{0};
    std::atomic<int64_t> audioDroppedSamples{0};
    std::atomic<int64_t> audioPaddedSamples{0};

    // Sound still to be dropped for skipped pictures (tests).
    int64_t audioToDrop();
    int64_t nextAudioSample();

private:
    void queueBlock(const float* samples, int n, int64_t a, int64_t s);
    void dropPicturesLocked(int64_t count);
    bool appendSilence(int64_t frames);
    bool appendData(const float* samples, int frames);

    struct Entry {
        int64_t silent;  // frames of silence, or 0 for ring data
        int frames;      // ring frames
    };

    const int fps_;
    const bool paceSound_;
    // queueMutex: guards everything below. Taken by the render thread, the
    // mixer (inside the audio engine's sinks mutex) and both writers; never
    // held while writing to a pipe or logging.
    std::mutex mutex_;
    std::condition_variable cv_;

    std::vector<Nv12Frame> video_;  // ring of queued pictures
    size_t videoHead_ = 0, videoCount_ = 0;

    std::vector<float> early_;      // kEarlyBlocks slots of 480 frames
    std::vector<int64_t> earlyStart_;
    std::vector<int> earlyFrames_;
    int earlyHead_ = 0, earlyCount_ = 0;

    std::vector<float> ring_;       // kAudioFrames interleaved frames
    int64_t ringRead_ = 0, ringWrite_ = 0;  // frame positions, never wrap
    std::vector<Entry> entries_;
    size_t entryHead_ = 0, entryCount_ = 0;
    bool pieceOut_ = false;         // (part of) the front entry is being written
    int64_t pieceFrames_ = 0;       // frames of that part
    int64_t audioTaken_ = 0;        // frames handed to the writer so far

    bool closed_ = false;
    int64_t picturesQueued_ = 0;
    int64_t audioQueued_ = 0;       // frames ever queued, sound and silence
    int64_t nextAudioSample_ = -1;
    int64_t audioToDrop_ = 0;
    int64_t dropRemainder_ = 0;     // (pictures x 48000) mod fps carried over
    std::atomic<int64_t> gapToLogMs_{0};
};
