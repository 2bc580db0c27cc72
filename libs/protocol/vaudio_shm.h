// The virtual microphone's shared block: the engine writes its program
// sound (48 kHz stereo float) into a two-second ring on its sample clock and
// publishes the clock, a playback delay and an enabled flag; a reader (the
// microphone program) plays the ring delayed. Little-endian; the block leads
// with its magic and version, and the version fixes its size
// (kVaudioShmSize), which a reader checks against the mapped size.
//
// Frame p of the sample clock lives at ring index p mod 96,000; writePos is
// published, after a full barrier, only once the frames before it are in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

inline constexpr uint32_t kVaudioMagic = 0x5541564D;  // "MVAU"
inline constexpr uint32_t kVaudioVersion = 1;
inline constexpr size_t kVaudioShmSize = 772096;  // 0xBC800
inline constexpr size_t kVaudioRingOffset = 4096;
inline constexpr int64_t kVaudioRingFrames = 96000;     // two seconds
inline constexpr int64_t kVaudioReadWindow = 72000;     // the newest 1.5 s a reader may play
inline constexpr int kVaudioSampleRate = 48000;
inline constexpr int32_t kVaudioInitialDelayMs = 60;
inline constexpr int32_t kVaudioMaxDelayMs = 1000;
inline constexpr int kVaudioMinOffsetMs = -300;
inline constexpr int kVaudioMaxOffsetMs = 700;
// Positions a reader accepts: a sample clock of 2^62 frames (~3 million
// years) leaves room for every sum the reader forms without overflow.
inline constexpr int64_t kVaudioMaxPosition = int64_t{1} << 62;

struct VaudioShmHeader {
    uint32_t magic;           // engine
    uint32_t version;         // engine
    int64_t ticksPerSecond;     // engine
    int64_t startQpc;         // engine: clock time of sample 0
    uint64_t instance;        // engine: (pid << 32) ^ startQpc, new every run
    int64_t writePos;         // engine: one past the newest frame
    int64_t writerHeartbeat;  // engine, ms; 0 when not writing
    int32_t delayMs;          // engine, 0..1000
    int32_t enabled;          // engine
    int64_t readerHeartbeat;  // reader, ms
    int64_t readerBlocks;     // reader
    int64_t readerSilent;     // reader
    int64_t readerLate;       // reader
    uint8_t reserved[4008];
};

static_assert(offsetof(VaudioShmHeader, version) == 4 && offsetof(VaudioShmHeader, ticksPerSecond) == 8 &&
              offsetof(VaudioShmHeader, startQpc) == 16 && offsetof(VaudioShmHeader, instance) == 24 &&
              offsetof(VaudioShmHeader, writePos) == 32 && offsetof(VaudioShmHeader, writerHeartbeat) == 40 &&
              offsetof(VaudioShmHeader, delayMs) == 48 && offsetof(VaudioShmHeader, enabled) == 52 &&
              offsetof(VaudioShmHeader, readerHeartbeat) == 56 && offsetof(VaudioShmHeader, readerBlocks) == 64 &&
              offsetof(VaudioShmHeader, readerSilent) == 72 && offsetof(VaudioShmHeader, readerLate) == 80 &&
              offsetof(VaudioShmHeader, reserved) == 88);
static_assert(sizeof(VaudioShmHeader) == kVaudioRingOffset);
static_assert(kVaudioRingOffset + kVaudioRingFrames * 2 * sizeof(float) == kVaudioShmSize);

template <class T>
std::atomic_ref<T> vaudioField(T& field) {
    return std::atomic_ref<T>(field);
}

inline float* vaudioRing(VaudioShmHeader* h) {
    return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(h) + kVaudioRingOffset);
}

// Ring index of sample-clock position p (also for negative p).
inline int64_t vaudioRingIndex(int64_t p) {
    const int64_t r = p % kVaudioRingFrames;
    return r < 0 ? r + kVaudioRingFrames : r;
}

// "/MivoraStudioAudio-v1", then "-" when the tag is non-empty and the tag
// itself when it has 1 to 31 characters, then the user id, which keeps two
// users' engines apart (they share one namespace).
std::string vaudioShmName(const char* tag, uid_t uid);
std::string vaudioShmNameFromEnv();  // MIVORA_VAUDIO_TAG, this user

uint64_t vaudioInstance(uint32_t pid, int64_t startQpc);

// Writer side: the block's frames at ring positions position..position +
// frames − 1 (wrapping), then writePos = position + frames after a full
// barrier. The heartbeat is the caller's.
void writeVaudioBlock(VaudioShmHeader* h, const float* interleaved, int frames, int64_t position);

// Reader side.
enum class VaudioLayoutCheck { Ok, TooSmall, BadMagic, BadVersion, BadFrequency };
VaudioLayoutCheck checkVaudioLayout(const void* view, size_t mappedSize, int64_t ownFrequency);

// The header as a reader may use it, every value checked: the delay clamped
// to 0..1000, positions outside 0..kVaudioMaxPosition reported as none.
struct VaudioWriterView {
    bool live = false;  // heartbeat non-zero and younger than 500 ms
    bool enabled = false;
    uint64_t instance = 0;
    int64_t startQpc = 0;
    std::optional<int64_t> writePos;
    int32_t delayMs = 0;
};
VaudioWriterView readVaudioWriter(VaudioShmHeader* h, int64_t nowMs);
int32_t clampVaudioDelay(int64_t delayMs);

// Sample-clock position a reader plays at clock time `nowQpc`:
// (now − delay − startQpc) × 48000 ÷ frequency. None when the frequency is
// not positive or the result lies outside ±kVaudioMaxPosition (a start time
// no engine of this machine could have written).
std::optional<int64_t> vaudioPlayPosition(int64_t nowQpc, int32_t delayMs, int64_t startQpc, int64_t frequency);

// Copies frames t..t+n−1 that lie in [writePos − 72,000, writePos) and at
// or after 0 into `out` (2n floats, the others left silent) and returns how
// many came from the ring. The whole buffer is dropped (0) when the writer
// overtook the read meanwhile, or when writePos or t is not a usable
// position.
int copyVaudioFrames(VaudioShmHeader* h, int64_t t, int n, float* out);

// The reader's counters for one delivered buffer of n frames, `fromRing`
// of them copied from the ring: silent when none, late when only some.
void vaudioCountBuffer(VaudioShmHeader* h, int fromRing, int n);

// The playback delay: the median of the last 120 latency samples plus the
// user's offset, clamped to 0..1000, published only when it moves by 8 ms
// or more (the reader must not chase jitter). Render thread.
class DelayEstimator {
public:
    static constexpr int kWindow = 120;
    static constexpr int kPublishStep = 8;
    // A latency sample in ms; samples outside 0..2000 (or not finite) are
    // dropped. Returns the delay to publish, if any.
    std::optional<int32_t> add(double latencyMs);
    // Clamped to −300..700; the next sample publishes whatever it gives.
    void setOffset(int64_t ms);
    int offset() const { return offset_; }
    int32_t lastPublished() const { return lastWritten_; }

private:
    double samples_[kWindow] = {};
    int count_ = 0;
    int oldest_ = 0;
    int offset_ = 0;
    int32_t lastWritten_ = -1;
};
