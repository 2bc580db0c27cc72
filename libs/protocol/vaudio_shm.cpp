/*
 * Carries stereo sound from a writer process to a reader through a ring in shared memory. The
 * writer stores frames first and moves writePos afterwards. A reader checks the layout, turns
 * clock time into a sample position, copies the frames from there and looks at writePos again to
 * learn whether the copy still holds. The playback delay comes from the median of recent latency
 * samples, so single outliers do not move it.
 */
#include "libs/protocol/vaudio_shm.h"

#include "libs/protocol/heartbeat.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

std::string vaudioShmName(const char* tag, uid_t uid) {
    std::string name = "/MivoraStudioAudio-v1";
    const size_t len = tag ? std::strlen(tag) : 0;
    if (len > 0) name += '-';
    if (len >= 1 && len <= 31) name += tag;
    return name + "." + std::to_string(uid);
}

std::string vaudioShmNameFromEnv() { return vaudioShmName(std::getenv("MIVORA_VAUDIO_TAG"), geteuid()); }

uint64_t vaudioInstance(uint32_t pid, int64_t startQpc) {
    return (static_cast<uint64_t>(pid) << 32) ^ static_cast<uint64_t>(startQpc);
}

void writeVaudioBlock(VaudioShmHeader* h, const float* in, int frames, int64_t position) {
    float* ring = vaudioRing(h);
    int64_t index = vaudioRingIndex(position);
    for (int i = 0; i < frames; ++i) {
        ring[2 * index] = in[2 * i];
        ring[2 * index + 1] = in[2 * i + 1];
        if (++index == kVaudioRingFrames) index = 0;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    vaudioField(h->writePos).exchange(position + frames);
}

VaudioLayoutCheck checkVaudioLayout(const void* view, size_t mappedSize, int64_t ownFrequency) {
    if (!view || mappedSize < kVaudioShmSize) return VaudioLayoutCheck::TooSmall;
    auto* h = static_cast<VaudioShmHeader*>(const_cast<void*>(view));
    if (vaudioField(h->magic).load() != kVaudioMagic) return VaudioLayoutCheck::BadMagic;
    if (vaudioField(h->version).load() != kVaudioVersion) return VaudioLayoutCheck::BadVersion;
    if (vaudioField(h->ticksPerSecond).load() != ownFrequency) return VaudioLayoutCheck::BadFrequency;
    return VaudioLayoutCheck::Ok;
}

int32_t clampVaudioDelay(int64_t d) { return static_cast<int32_t>(std::clamp<int64_t>(d, 0, kVaudioMaxDelayMs)); }

namespace {
std::optional<int64_t> usablePosition(int64_t p) {
    if (p < 0 || p > kVaudioMaxPosition) return std::nullopt;
    return p;
}
}  // namespace

VaudioWriterView readVaudioWriter(VaudioShmHeader* h, int64_t nowMs) {
    VaudioWriterView v;
    v.live = heartbeatFresh(nowMs, vaudioField(h->writerHeartbeat).load(), kWriterHeartbeatLimitMs);
    v.enabled = vaudioField(h->enabled).load() != 0;
    v.instance = vaudioField(h->instance).load();
    v.startQpc = vaudioField(h->startQpc).load();
    v.writePos = usablePosition(vaudioField(h->writePos).load());
    v.delayMs = clampVaudioDelay(vaudioField(h->delayMs).load());
    return v;
}

std::optional<int64_t> vaudioPlayPosition(int64_t nowQpc, int32_t delayMs, int64_t startQpc, int64_t frequency) {
    if (frequency <= 0) return std::nullopt;
    // 128 bits hold the products without overflow. At 10,000,000 ticks a second, 60 ms is 600,000
    // ticks; one second after the start that leaves 9,400,000 ticks, or frame 45,120. Before start
    // plus delay the result is negative.
    const __int128 delayTicks = static_cast<__int128>(clampVaudioDelay(delayMs)) * frequency / 1000;
    const __int128 p = (static_cast<__int128>(nowQpc) - delayTicks - startQpc) * kVaudioSampleRate / frequency;
    if (p > kVaudioMaxPosition || p < -kVaudioMaxPosition) return std::nullopt;
    return static_cast<int64_t>(p);
}

int copyVaudioFrames(VaudioShmHeader* h, int64_t t, int n, float* out) {
    if (n <= 0) return 0;
    std::fill(out, out + 2 * static_cast<size_t>(n), 0.0f);
    const std::optional<int64_t> o = usablePosition(vaudioField(h->writePos).load());
    if (!o || t < -kVaudioMaxPosition || t > kVaudioMaxPosition) return 0;
    const float* ring = vaudioRing(h);
    // Only the frames that are written and still inside the window.
    const int64_t from = std::max<int64_t>({t, *o - kVaudioReadWindow, 0});
    // With writePos 100,000, t 99,900 and n 480, frames 99,900 to 99,999 are copied, 100 in all,
    // and the other 380 stay silent.
    const int64_t to = std::min<int64_t>(t + n, *o);
    int count = 0;
    for (int64_t p = from; p < to; ++p) {
        const int64_t i = vaudioRingIndex(p);
        out[2 * (p - t)] = ring[2 * i];
        out[2 * (p - t) + 1] = ring[2 * i + 1];
        ++count;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::optional<int64_t> again = usablePosition(vaudioField(h->writePos).load());
    // The ring holds 96,000 frames and the window 72,000, so the writer can be 24,000 frames past
    // writePos before it touches one inside the window. A buffer whose start has left the window
    // by now is dropped whole, as its frames may be partly overwritten.
    if (!again || t < *again - kVaudioReadWindow) {
        std::fill(out, out + 2 * static_cast<size_t>(n), 0.0f);
        return 0;
    }
    return count;
}

void vaudioCountBuffer(VaudioShmHeader* h, int fromRing, int n) {
    vaudioField(h->readerBlocks).fetch_add(1);
    if (fromRing <= 0) vaudioField(h->readerSilent).fetch_add(1);
    else if (fromRing < n) vaudioField(h->readerLate).fetch_add(1);
}

std::optional<int32_t> DelayEstimator::add(double ms) {
    // Written as a negated range so that NaN, for which both comparisons are false, is dropped
    // too.
    if (!(ms >= 0.0 && ms <= 2000.0)) return std::nullopt;
    if (count_ < kWindow) {
        samples_[count_++] = ms;
    } else {
        samples_[oldest_] = ms;
        oldest_ = (oldest_ + 1) % kWindow;
    }
    // nth_element reorders, so it works on a copy and samples_ keeps its order of arrival. An even
    // count takes the upper middle: 10, 20, 30, 40 gives 30.
    double sorted[kWindow];
    std::copy(samples_, samples_ + count_, sorted);
    std::nth_element(sorted, sorted + count_ / 2, sorted + count_);
    const double median = sorted[count_ / 2];
    const int64_t delay = static_cast<int64_t>(std::lround(median)) + offset_;
    const int32_t clamped = clampVaudioDelay(delay);
    // Compared with the last published value, not the last computed one, so slow drift adds up:
    // after 60, 67 is held back and 68 goes out. -1 means there is nothing to compare with yet.
    if (lastWritten_ >= 0 && std::abs(clamped - lastWritten_) < kPublishStep) return std::nullopt;
    lastWritten_ = clamped;
    return clamped;
}

void DelayEstimator::setOffset(int64_t ms) {
    offset_ = static_cast<int>(std::clamp<int64_t>(ms, kVaudioMinOffsetMs, kVaudioMaxOffsetMs));
    lastWritten_ = -1;
}
