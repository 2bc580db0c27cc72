// The bounded queues between the render thread, the mixer and the two pipe
// writers of one output, and the rule that keeps sound and pictures in
// step: sound starts at the first picture's sample, mixer gaps become
// silence, and every picture not delivered removes one frame period of sound.
#pragma once

#include "libs/seams/audio_format.h"
#include "libs/seams/nv12_frame.h"
#include "libs/common/spsc_ring.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
    static constexpr int kPendingBlocks = kAudioFrames / kBlockFrames;  // mixer blocks not yet sorted in

    // Every buffer is allocated here, so the render thread and the mixer
    // never allocate on their steady path.
    // With paceSound, the audio writer never runs ahead of the pictures
    // queued so far: sound already in ffmpeg's pipe cannot be taken back
    // when the output stops, so it must not pass the end of the pictures.
    OutputQueues(int fps, int maxQueueSecs, bool paceSound = true);

    // Render thread. Queues the picture when fewer than limitFrames wait,
    // else drops it with its sound. False when dropped. Sorts in the mixer
    // blocks pushed so far first, so sound pushed before a picture is never
    // charged for that picture's drop.
    bool pushFrame(const Nv12Frame& frame, int limitFrames);

    // Native encoding (the engine encodes, ffmpeg copies). Render thread:
    // of `count` pictures handed over, `accepted` went to the encoder path and
    // the rest were dropped with their sound. Sound is paced by the accepted
    // pictures, as every one of them reaches the pipe unless the encoder
    // gives up on it (giveBack).
    void notePictures(int64_t count, int64_t accepted);
    // Encode thread: accepted pictures the encoder never took are dropped
    // after all, with their sound.
    void giveBack(int64_t count);
    // Pump thread: the MPEG-TS bytes of one encoded picture for the video
    // writer. Waits (200 ms slices) while the ring is full; false, nothing
    // queued, once `abort` is set.
    bool pushEncoded(Nv12Frame bytes, const std::atomic<bool>& abort);

    // Mixer thread (exactly one thread at a time: it is the producer of the
    // pending ring). Takes no lock, never allocates, never blocks: copies the
    // block, with startSample as it is now, into the pending ring and wakes
    // the audio writer. Whoever holds the queue's lock next sorts it in:
    // blocks before startSample (negative: not known yet) are held;
    // afterwards held blocks, then this one, are queued. A block that finds
    // the pending ring full is counted in audioDroppedSamples at once and
    // sorted in later as lost, as a block the full sound ring refuses is.
    void pushAudio(const float* interleaved, int frames, int64_t blockStart, int64_t startSample);

    // A stretch of sound for the audio pipe: either silence or up to two
    // runs of the ring (the second when the stretch wraps).
    struct AudioPiece {
        int64_t silentFrames = 0;
        const float* data[2] = {nullptr, nullptr};
        int frames[2] = {0, 0};
    };

    // Writer threads (takeVideo the video writer's, takeAudio the audio
    // writer's): wait (200 ms slices) until an item is ready or `done` holds
    // with nothing left; false then. takeAudio sorts in the pending mixer
    // blocks first. `done` is asked on the calling thread, takeVideo's under
    // the queue's lock: it only reads atomics. Whoever makes it true calls
    // wakeAll.
    using Done = std::function<bool()>;
    bool takeVideo(Nv12Frame& out, const Done& done);
    bool takeAudio(AudioPiece& out, const Done& done);
    // Audio writer thread: gives the ring space of the piece taken last back.
    void releaseAudio();

    // Render thread (Output::stop and the destructor). The output stops: no
    // more sound is taken, and the sound still queued, pending mixer blocks
    // included, is cut (or padded with silence) to the length of the
    // pictures queued, so both streams of the file end together.
    void finish();

    // Any thread: both writers look again at once.
    void wakeAll();
    // Any thread.
    size_t videoLength();
    // Audio writer thread: a mixer gap longer than one second waiting to be
    // logged (ms), 0 if none. Sorts in the pending mixer blocks first.
    int64_t takeGapToLog();

    // Counters for "stats" (read without the lock).
    std::atomic<int64_t> frames{0};
    std::atomic<int64_t> skipped{0};
    std::atomic<int64_t> audioDroppedSamples{0};
    std::atomic<int64_t> audioPaddedSamples{0};

    // Sound still to be dropped for skipped pictures, and the mixer sample
    // the next queued sound starts at (tests; both sort in pending blocks).
    int64_t audioToDrop();
    int64_t nextAudioSample();

private:
    // One mixer block as the mixer handed it over, after the sound lost just
    // before it (lostFrames from lostStart, 0 frames for none).
    struct PendingBlock {
        int frames;
        int64_t blockStart;
        int64_t startSample;  // the output's first-picture sample when pushed
        int64_t lostStart, lostFrames, lostStartSample;
        float samples[kBlockFrames * kChannels];
    };

    // The audio writer's wake-up, raised without a lock: one futex word that
    // the writer clears when it found nothing to do, looks once more, and
    // sleeps on while it stays clear, so a raise between its look and its
    // sleep is never lost. A raise costs one atomic exchange, plus one
    // FUTEX_WAKE call only when the word was clear (at most once per clear);
    // it never blocks or allocates. A condition variable would lose exactly
    // that raise unless the mixer took the queue's lock; std::binary_semaphore
    // may not be released twice, which several raisers would do; a counting
    // semaphore would pile up counts while the writer is busy in a pipe write.
    class WakeWord {
    public:
        void raise();                           // any thread
        void clear();                           // the sleeper, before its last look
        void sleepFor(std::chrono::milliseconds limit);  // the sleeper; returns at once when raised
    private:
        std::atomic<uint32_t> word_{0};  // 1: raised since the last clear
    };

    // Under mutex_: sorts every pending block in, in the order pushed.
    void drainPendingLocked();
    // Under mutex_. Null samples: n frames lost on the way in, already
    // counted as dropped.
    void sortInLocked(const float* samples, int64_t n, int64_t blockStart, int64_t startSample);
    bool takePieceLocked(AudioPiece& out);
    void queueBlock(const float* samples, int64_t n, int64_t a, int64_t s);
    void dropPicturesLocked(int64_t count);
    bool appendSilence(int64_t frames);
    bool appendData(const float* samples, int frames);

    struct Entry {
        int64_t silent;  // frames of silence, or 0 for ring data
        int frames;      // ring frames
    };

    const int fps_;
    const bool paceSound_;

    // Mixer blocks on their way in. No mutex of its own: the mixer is its one
    // producer; its consumer is whoever holds mutex_ (the audio writer, the
    // render thread, finish, the test accessors), the lock ordering their
    // turns.
    SpscRing<PendingBlock> pending_{kPendingBlocks};
    std::atomic<bool> soundClosed_{false};  // set by finish: the mixer stops pushing
    WakeWord audioWake_;
    // Mixer thread only: sound after startSample that found the pending ring
    // full, until the next block that fits carries it in. One span from the
    // first such frame to the last, gaps included.
    int64_t lostStart_ = 0, lostFrames_ = 0, lostStartSample_ = -1;

    // queueMutex: guards everything below. Taken by the render thread and
    // both writers, never by the mixer; a leaf lock, never held while writing
    // to a pipe or logging. The video writer sleeps on cv_; the audio writer
    // on audioWake_.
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
