#include "outputs/output_queues.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

int parseStreamQueueSecs(const char* text) {
    if (!text || !*text) return 3;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || v <= 0) return 3;
    return static_cast<int>(std::min<long>(v, 30));
}

int streamQueueSecs() {
    static const int secs = parseStreamQueueSecs(std::getenv("MIVORA_STREAM_QUEUE_SECS"));
    return secs;
}

OutputQueues::OutputQueues(int fps, int maxQueueSecs, bool paceSound)
    : fps_(std::max(1, fps)),
      paceSound_(paceSound),
      video_(static_cast<size_t>(std::max(1, fps) * std::max(1, maxQueueSecs))),
      early_(static_cast<size_t>(kEarlyBlocks) * kBlockFrames * kChannels),
      earlyStart_(kEarlyBlocks),
      earlyFrames_(kEarlyBlocks),
      ring_(static_cast<size_t>(kAudioFrames) * kChannels),
      entries_(kAudioEntries) {}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

void OutputQueues::WakeWord::raise() {
    // Release: what the raiser queued before is visible to the sleeper's
    // clear that sees this raise.
    if (word_.exchange(1, std::memory_order_release) == 0)
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void OutputQueues::WakeWord::clear() { word_.exchange(0, std::memory_order_acquire); }

void OutputQueues::WakeWord::sleepFor(std::chrono::milliseconds limit) {
    timespec ts{static_cast<time_t>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1000000};
    // The kernel sleeps only while the word is still 0; woken, timed out,
    // interrupted or already raised, the caller simply looks again.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, 0u, &ts, nullptr, 0);
}

bool OutputQueues::pushFrame(const Nv12Frame& frame, int limitFrames) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drainPendingLocked();
        frames.fetch_add(1);
        if (videoCount_ < static_cast<size_t>(std::max(0, limitFrames)) && videoCount_ < video_.size()) {
            video_[(videoHead_ + videoCount_) % video_.size()] = frame;
            ++videoCount_;
            ++picturesQueued_;
            cv_.notify_all();
        } else {
            skipped.fetch_add(1);
            dropPicturesLocked(1);
            return false;
        }
    }
    // A paced audio writer may take more sound now.
    audioWake_.raise();
    return true;
}

void OutputQueues::notePictures(int64_t count, int64_t accepted) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drainPendingLocked();
        frames.fetch_add(count);
        picturesQueued_ += accepted;
        if (count > accepted) {
            skipped.fetch_add(count - accepted);
            dropPicturesLocked(count - accepted);
        }
    }
    audioWake_.raise();
}

void OutputQueues::giveBack(int64_t count) {
    if (count <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    drainPendingLocked();
    picturesQueued_ -= count;
    skipped.fetch_add(count);
    dropPicturesLocked(count);
}

bool OutputQueues::pushEncoded(Nv12Frame bytes, const std::atomic<bool>& abort) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Dropping bytes would break the transport stream: the pump waits.
    while (videoCount_ == video_.size()) {
        if (abort.load()) return false;
        cv_.wait_for(lock, std::chrono::milliseconds(200));
    }
    if (abort.load()) return false;
    video_[(videoHead_ + videoCount_) % video_.size()] = std::move(bytes);
    ++videoCount_;
    cv_.notify_all();
    return true;
}

void OutputQueues::dropPicturesLocked(int64_t count) {
    // 48000 / fps is not whole for every rate (7, 11, 14 ...): carry the
    // remainder so the sound removed always matches the pictures removed.
    int64_t total = count * kSampleRate + dropRemainder_;
    audioToDrop_ += total / fps_;
    dropRemainder_ = total % fps_;
}

void OutputQueues::pushAudio(const float* samples, int n, int64_t blockStart, int64_t startSample) {
    if (n <= 0 || soundClosed_.load(std::memory_order_acquire)) return;
    // The mixer's blocks are one slot each; anything longer is cut into
    // slot-sized parts.
    const int parts = (n + kBlockFrames - 1) / kBlockFrames;
    SpscRing<PendingBlock>::Regions room = pending_.prepareWrite(static_cast<size_t>(parts));
    int stored = 0;
    for (size_t i = 0; i < room.size(); ++i) {
        PendingBlock& b = room[i];
        b.frames = std::min(kBlockFrames, n - stored);
        b.blockStart = blockStart + stored;
        b.startSample = startSample;
        b.lostStart = lostStart_;
        b.lostFrames = lostFrames_;
        b.lostStartSample = lostStartSample_;
        lostFrames_ = 0;
        std::memcpy(b.samples, samples + static_cast<size_t>(stored) * kChannels,
                    static_cast<size_t>(b.frames) * kChannels * sizeof(float));
        stored += b.frames;
    }
    pending_.finishWrite(room.size());
    if (stored < n) {
        audioDroppedSamples.fetch_add(n - stored);
        // Before the first picture a lost block is simply not held; after
        // it, the lost sound still has to move the sound's timeline on.
        if (startSample >= 0) {
            if (lostFrames_ == 0) {
                lostStart_ = blockStart + stored;
                lostStartSample_ = startSample;
            }
            lostFrames_ = std::max(lostFrames_, blockStart + n - lostStart_);
        }
    }
    if (stored > 0) audioWake_.raise();
}

void OutputQueues::drainPendingLocked() {
    // Only what is there now: a mixer that keeps pushing cannot keep the
    // lock holder here.
    SpscRing<PendingBlock>::Regions ready = pending_.prepareRead(pending_.capacity());
    for (size_t i = 0; i < ready.size(); ++i) {
        const PendingBlock& b = ready[i];
        // Blocks that slipped in while finish closed the queue are not sound
        // of the file any more.
        if (closed_) continue;
        if (b.lostFrames > 0) sortInLocked(nullptr, b.lostFrames, b.lostStart, b.lostStartSample);
        sortInLocked(b.samples, b.frames, b.blockStart, b.startSample);
    }
    pending_.finishRead(ready.size());
}

void OutputQueues::sortInLocked(const float* samples, int64_t n, int64_t blockStart, int64_t startSample) {
    if (startSample < 0) {
        if (!samples) return;
        // Held in fixed slots of one mixer block; the oldest give way.
        for (int64_t off = 0; off < n; off += kBlockFrames) {
            int part = static_cast<int>(std::min<int64_t>(kBlockFrames, n - off));
            int slot;
            if (earlyCount_ < kEarlyBlocks) {
                slot = (earlyHead_ + earlyCount_) % kEarlyBlocks;
                ++earlyCount_;
            } else {
                slot = earlyHead_;
                earlyHead_ = (earlyHead_ + 1) % kEarlyBlocks;
            }
            float* dst = &early_[static_cast<size_t>(slot) * kBlockFrames * kChannels];
            std::memcpy(dst, samples + static_cast<size_t>(off) * kChannels,
                        static_cast<size_t>(part) * kChannels * sizeof(float));
            earlyStart_[slot] = blockStart + off;
            earlyFrames_[slot] = part;
        }
        return;
    }
    for (int i = 0; i < earlyCount_; ++i) {
        int slot = (earlyHead_ + i) % kEarlyBlocks;
        queueBlock(&early_[static_cast<size_t>(slot) * kBlockFrames * kChannels], earlyFrames_[slot], earlyStart_[slot],
                   startSample);
    }
    earlyHead_ = earlyCount_ = 0;
    queueBlock(samples, n, blockStart, startSample);
}

void OutputQueues::queueBlock(const float* samples, int64_t n, int64_t a, int64_t s) {
    if (s >= a + n) return;  // wholly before the first picture
    int64_t c = nextAudioSample_;
    if (c < 0) c = nextAudioSample_ = s;
    int64_t skip = 0;
    if (c < a) {
        int64_t gap = a - c;
        if (gap > kSampleRate) gapToLogMs_.store(gap / 48);
        int64_t fill = std::min(gap, kMaxSilence);
        if (appendSilence(fill)) audioPaddedSamples.fetch_add(fill);
        c = a;
    } else if (c > a) {
        skip = std::min<int64_t>(n, c - a);
    }
    nextAudioSample_ = std::max(c, a + n);
    if (audioToDrop_ > 0) {
        int64_t d = std::min(n - skip, audioToDrop_);
        audioToDrop_ -= d;
        if (samples) audioDroppedSamples.fetch_add(d);
        skip += d;
    }
    if (skip >= n || !samples) return;
    int keep = static_cast<int>(n - skip);
    if (!appendData(samples + skip * kChannels, keep)) audioDroppedSamples.fetch_add(keep);
}

bool OutputQueues::appendSilence(int64_t count) {
    if (count <= 0) return true;
    if (entryCount_ > 0) {
        Entry& back = entries_[(entryHead_ + entryCount_ - 1) % entries_.size()];
        bool backIsOut = entryCount_ == 1 && pieceOut_;
        if (back.silent > 0 && !backIsOut) {
            back.silent += count;
            audioQueued_ += count;
            return true;
        }
    }
    if (entryCount_ == entries_.size()) return false;
    entries_[(entryHead_ + entryCount_) % entries_.size()] = Entry{count, 0};
    ++entryCount_;
    audioQueued_ += count;
    return true;
}

bool OutputQueues::appendData(const float* samples, int count) {
    if (entryCount_ == entries_.size() || count > kAudioFrames - (ringWrite_ - ringRead_)) return false;
    int start = static_cast<int>(ringWrite_ % kAudioFrames);
    int first = std::min(count, kAudioFrames - start);
    std::memcpy(&ring_[static_cast<size_t>(start) * kChannels], samples, static_cast<size_t>(first) * kChannels * sizeof(float));
    if (count > first)
        std::memcpy(&ring_[0], samples + static_cast<size_t>(first) * kChannels,
                    static_cast<size_t>(count - first) * kChannels * sizeof(float));
    ringWrite_ += count;
    entries_[(entryHead_ + entryCount_) % entries_.size()] = Entry{0, count};
    ++entryCount_;
    audioQueued_ += count;
    return true;
}

bool OutputQueues::takeVideo(Nv12Frame& out, const Done& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (videoCount_ > 0) {
            out = std::move(video_[videoHead_]);
            video_[videoHead_].reset();
            videoHead_ = (videoHead_ + 1) % video_.size();
            --videoCount_;
            cv_.notify_all();  // a pump may wait for room
            return true;
        }
        if (done()) return false;
        cv_.wait_for(lock, std::chrono::milliseconds(200));
    }
}

bool OutputQueues::takeAudio(AudioPiece& out, const Done& done) {
    auto look = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        drainPendingLocked();
        return takePieceLocked(out);
    };
    for (;;) {
        if (look()) return true;
        if (done()) return false;
        // Cleared only once there is nothing to do, so while the writer is
        // busy the word stays raised and raising it costs the mixer no system
        // call; then one more look, as whatever came before the clear may
        // have been missed. What comes after it raises the word again, and
        // the sleep returns at once.
        audioWake_.clear();
        if (look()) return true;
        if (done()) return false;
        audioWake_.sleepFor(std::chrono::milliseconds(200));
    }
}

bool OutputQueues::takePieceLocked(AudioPiece& out) {
    if (entryCount_ == 0) return false;
    const Entry& e = entries_[entryHead_];
    int64_t have = e.silent > 0 ? e.silent : e.frames;
    int64_t allowed = paceSound_ && !closed_ ? picturesQueued_ * kSampleRate / fps_ - audioTaken_ : have;
    if (allowed <= 0) return false;
    int64_t n = std::min(have, allowed);
    out = AudioPiece{};
    if (e.silent > 0) {
        out.silentFrames = n;
    } else {
        int start = static_cast<int>(ringRead_ % kAudioFrames);
        int first = static_cast<int>(std::min<int64_t>(n, kAudioFrames - start));
        out.data[0] = &ring_[static_cast<size_t>(start) * kChannels];
        out.frames[0] = first;
        if (n > first) {
            out.data[1] = &ring_[0];
            out.frames[1] = static_cast<int>(n - first);
        }
    }
    pieceOut_ = true;
    pieceFrames_ = n;
    return true;
}

void OutputQueues::releaseAudio() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pieceOut_ || entryCount_ == 0) return;
    Entry& e = entries_[entryHead_];
    if (e.silent > 0) {
        e.silent -= pieceFrames_;
    } else {
        e.frames -= static_cast<int>(pieceFrames_);
        ringRead_ += pieceFrames_;
    }
    audioTaken_ += pieceFrames_;
    if (e.silent <= 0 && e.frames <= 0) {
        entryHead_ = (entryHead_ + 1) % entries_.size();
        --entryCount_;
    }
    pieceOut_ = false;
    pieceFrames_ = 0;
}

void OutputQueues::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    drainPendingLocked();
    closed_ = true;
    soundClosed_.store(true, std::memory_order_release);
    // Sound only counts from the first picture on; without one there is no
    // file to line up.
    if (nextAudioSample_ >= 0 || picturesQueued_ > 0) {
        int64_t target = picturesQueued_ * kSampleRate / fps_;
        int64_t excess = audioQueued_ - target;
        // Cut from the newest end; the entry being written stays whole.
        while (excess > 0 && entryCount_ > (pieceOut_ ? 1u : 0u)) {
            Entry& back = entries_[(entryHead_ + entryCount_ - 1) % entries_.size()];
            int64_t have = back.silent > 0 ? back.silent : back.frames;
            int64_t cut = std::min(have, excess);
            if (back.silent > 0) {
                back.silent -= cut;
            } else {
                back.frames -= static_cast<int>(cut);
                ringWrite_ -= cut;
            }
            audioQueued_ -= cut;
            excess -= cut;
            if (cut == have) --entryCount_;
        }
        if (excess < 0 && appendSilence(std::min(-excess, kMaxSilence))) audioPaddedSamples.fetch_add(std::min(-excess, kMaxSilence));
    }
    cv_.notify_all();
    audioWake_.raise();
}

void OutputQueues::wakeAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cv_.notify_all();
    }
    audioWake_.raise();
}

int64_t OutputQueues::takeGapToLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    drainPendingLocked();
    return gapToLogMs_.exchange(0);
}

size_t OutputQueues::videoLength() {
    std::lock_guard<std::mutex> lock(mutex_);
    return videoCount_;
}

int64_t OutputQueues::audioToDrop() {
    std::lock_guard<std::mutex> lock(mutex_);
    drainPendingLocked();
    return audioToDrop_;
}

int64_t OutputQueues::nextAudioSample() {
    std::lock_guard<std::mutex> lock(mutex_);
    drainPendingLocked();
    return nextAudioSample_;
}
