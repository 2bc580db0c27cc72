#include "outputs/output_queues.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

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

bool OutputQueues::pushFrame(const Nv12Frame& frame, int limitFrames) {
    std::lock_guard<std::mutex> lock(mutex_);
    frames.fetch_add(1);
    if (videoCount_ < static_cast<size_t>(std::max(0, limitFrames)) && videoCount_ < video_.size()) {
        video_[(videoHead_ + videoCount_) % video_.size()] = frame;
        ++videoCount_;
        ++picturesQueued_;
        cv_.notify_all();
        return true;
    }
    skipped.fetch_add(1);
    dropPicturesLocked(1);
    return false;
}

void OutputQueues::dropPicturesLocked(int64_t count) {
    // 48000 / fps is not whole for every rate (7, 11, 14 ...): carry the
    // remainder so the sound removed always matches the pictures removed.
    int64_t total = count * kSampleRate + dropRemainder_;
    audioToDrop_ += total / fps_;
    dropRemainder_ = total % fps_;
}

void OutputQueues::pushAudio(const float* samples, int n, int64_t blockStart, int64_t startSample) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    if (startSample < 0) {
        // Held in fixed slots of one mixer block; the oldest give way.
        for (int off = 0; off < n; off += kBlockFrames) {
            int part = std::min(kBlockFrames, n - off);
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

void OutputQueues::queueBlock(const float* samples, int n, int64_t a, int64_t s) {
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
        audioDroppedSamples.fetch_add(d);
        skip += d;
    }
    if (skip >= n) return;
    int keep = static_cast<int>(n - skip);
    if (!appendData(samples + skip * kChannels, keep)) {
        audioDroppedSamples.fetch_add(keep);
        return;
    }
    cv_.notify_all();
}

bool OutputQueues::appendSilence(int64_t count) {
    if (count <= 0) return true;
    if (entryCount_ > 0) {
        Entry& back = entries_[(entryHead_ + entryCount_ - 1) % entries_.size()];
        bool backIsOut = entryCount_ == 1 && pieceOut_;
        if (back.silent > 0 && !backIsOut) {
            back.silent += count;
            audioQueued_ += count;
            cv_.notify_all();
            return true;
        }
    }
    if (entryCount_ == entries_.size()) return false;
    entries_[(entryHead_ + entryCount_) % entries_.size()] = Entry{count, 0};
    ++entryCount_;
    audioQueued_ += count;
    cv_.notify_all();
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

bool OutputQueues::takeVideo(Nv12Frame& out, const std::atomic<bool>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (videoCount_ > 0) {
            out = std::move(video_[videoHead_]);
            video_[videoHead_].reset();
            videoHead_ = (videoHead_ + 1) % video_.size();
            --videoCount_;
            return true;
        }
        if (done.load()) return false;
        cv_.wait_for(lock, std::chrono::milliseconds(200));
    }
}

bool OutputQueues::takeAudio(AudioPiece& out, const std::atomic<bool>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (entryCount_ > 0) {
            const Entry& e = entries_[entryHead_];
            int64_t have = e.silent > 0 ? e.silent : e.frames;
            int64_t allowed = paceSound_ && !closed_ ? picturesQueued_ * kSampleRate / fps_ - audioTaken_ : have;
            if (allowed > 0) {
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
        }
        if (done.load()) return false;
        cv_.wait_for(lock, std::chrono::milliseconds(200));
    }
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
    closed_ = true;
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
}

void OutputQueues::wakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
}

size_t OutputQueues::videoLength() {
    std::lock_guard<std::mutex> lock(mutex_);
    return videoCount_;
}

int64_t OutputQueues::audioToDrop() {
    std::lock_guard<std::mutex> lock(mutex_);
    return audioToDrop_;
}

int64_t OutputQueues::nextAudioSample() {
    std::lock_guard<std::mutex> lock(mutex_);
    return nextAudioSample_;
}
