/*
 * Stereo frames sit in a circular buffer described by a read index and a count, so the write
 * position is always derived from the two. Frames leave through push, take or trimTo, and each of
 * these advances consumed_, which keeps it usable as a stream position. Those methods take mutex_
 * once and then call dropLocked, which expects the lock to be held.
 */
#include "audio/audio_ring.h"

#include <algorithm>
#include <cmath>
#include <cstring>

const float* saneSamples(const float* frames, uint64_t n, std::vector<float>& scratch) {
    const uint64_t count = 2 * n;
    uint64_t i = 0;
    while (i < count && std::fabs(frames[i]) <= kMaxInputSample) ++i;  // false for NaN
    if (i == count) return frames;
    scratch.assign(frames, frames + count);
    // Starts at the first bad sample, since all before it passed the scan.
    for (; i < count; ++i) {
        float& s = scratch[i];
        if (std::isnan(s))
            s = 0.0f;
        else if (std::fabs(s) > kMaxInputSample)
            s = s > 0 ? kMaxInputSample : -kMaxInputSample;  // the infinities too
    }
    return scratch.data();
}

// At least one frame, so the modulo by capacity_ never divides by zero.
AudioRing::AudioRing(uint64_t capacityFrames)
    : samples_(2 * std::max<uint64_t>(capacityFrames, 1), 0.0f), capacity_(std::max<uint64_t>(capacityFrames, 1)) {}

void AudioRing::dropLocked(uint64_t n) {
    // n must not exceed count_, or the unsigned subtraction wraps.
    read_ = (read_ + n) % capacity_;
    count_ -= n;
    consumed_ += n;
}

void AudioRing::push(const float* frames, uint64_t n, bool silence) {
    if (n == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (n >= capacity_) {
        // Only the newest capacity frames survive; every older one counts as
        // having left the ring.
        consumed_ += count_ + (n - capacity_);
        if (silence || !frames)
            std::fill(samples_.begin(), samples_.end(), 0.0f);
        else
            std::memcpy(samples_.data(), frames + 2 * (n - capacity_), sizeof(float) * 2 * capacity_);
        read_ = 0;
        count_ = capacity_;
        return;
    }
    // With capacity 8, read_ 0, count_ 6 and n 5, three frames are dropped, write becomes 6, two
    // frames go at the end and three at the start.
    if (count_ + n > capacity_) dropLocked(count_ + n - capacity_);
    uint64_t write = (read_ + count_) % capacity_;
    uint64_t first = std::min(n, capacity_ - write);
    if (silence || !frames) {
        std::fill_n(samples_.data() + 2 * write, 2 * first, 0.0f);
        std::fill_n(samples_.data(), 2 * (n - first), 0.0f);
    } else {
        std::memcpy(samples_.data() + 2 * write, frames, sizeof(float) * 2 * first);
        std::memcpy(samples_.data(), frames + 2 * first, sizeof(float) * 2 * (n - first));
    }
    count_ += n;
}

uint64_t AudioRing::take(float* out, uint64_t maxFrames, uint64_t* consumedBefore) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read under the same lock as the copy, so it is the stream position of the first frame in
    // out.
    if (consumedBefore) *consumedBefore = consumed_;
    uint64_t n = std::min(count_, maxFrames);
    uint64_t first = std::min(n, capacity_ - read_);
    std::memcpy(out, samples_.data() + 2 * read_, sizeof(float) * 2 * first);
    std::memcpy(out + 2 * first, samples_.data(), sizeof(float) * 2 * (n - first));
    dropLocked(n);
    return n;
}

uint64_t AudioRing::trimTo(uint64_t keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ <= keep) return 0;
    uint64_t n = count_ - keep;
    dropLocked(n);
    return n;
}

void AudioRing::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    read_ = count_ = consumed_ = 0;
}

uint64_t AudioRing::count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

uint64_t AudioRing::consumed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return consumed_;
}
