// The virtual camera's shared block: the engine writes NV12 pictures, a
// reader (the camera program) asks for a size and a rate and copies the
// newest complete picture. Little-endian; the block leads with its magic and
// version, and the version fixes its size (kVcamShmSize), which a reader
// checks against the mapped size before it touches anything.
//
// Cross-process rules: every header field is read and written atomically
// (vcamField); a slot is guarded by its sequence (a seqlock: odd while the
// engine writes it), picture n always lives in slot n & 1, and latestFrame
// is published only once its slot is complete.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

inline constexpr uint32_t kVcamMagic = 0x3143564D;  // "MVC1"
inline constexpr uint32_t kVcamVersion = 1;
inline constexpr size_t kVcamShmSize = 11063296;  // 0xA8D000
inline constexpr size_t kVcamPictureOffset = 4096;
inline constexpr size_t kVcamSlotBytes = 5529600;  // 1920 x 1920 NV12
inline constexpr int kVcamMaxSide = 1920;

struct VcamSlotHeader {
    uint32_t sequence;  // odd while the engine writes the slot
    int32_t width;
    int32_t height;
    uint32_t reserved;
    int64_t frameNumber;
};

struct VcamShmHeader {
    uint32_t magic;            // reader
    uint32_t version;          // reader
    int32_t reqWidth;          // reader; 0 once stopped
    int32_t reqHeight;         // reader
    int32_t reqFps;            // reader
    uint32_t reserved0;
    int64_t readerHeartbeat;   // reader, ms
    int64_t writerHeartbeat;   // engine, ms; 0 when the engine let go
    int64_t latestFrame;       // engine; 0 before the first picture
    int64_t readerFrames;      // reader
    int64_t readerPlaceholder; // reader
    VcamSlotHeader slots[2];   // engine
    uint8_t reserved1[3984];
};

static_assert(sizeof(VcamSlotHeader) == 24);
static_assert(offsetof(VcamSlotHeader, width) == 4 && offsetof(VcamSlotHeader, height) == 8 &&
              offsetof(VcamSlotHeader, frameNumber) == 16);
static_assert(offsetof(VcamShmHeader, version) == 4 && offsetof(VcamShmHeader, reqWidth) == 8 &&
              offsetof(VcamShmHeader, reqHeight) == 12 && offsetof(VcamShmHeader, reqFps) == 16 &&
              offsetof(VcamShmHeader, readerHeartbeat) == 24 && offsetof(VcamShmHeader, writerHeartbeat) == 32 &&
              offsetof(VcamShmHeader, latestFrame) == 40 && offsetof(VcamShmHeader, readerFrames) == 48 &&
              offsetof(VcamShmHeader, readerPlaceholder) == 56 && offsetof(VcamShmHeader, slots) == 64 &&
              offsetof(VcamShmHeader, reserved1) == 112);
static_assert(sizeof(VcamShmHeader) == kVcamPictureOffset);
static_assert(kVcamPictureOffset + 2 * kVcamSlotBytes == kVcamShmSize);
static_assert(size_t{kVcamMaxSide} * kVcamMaxSide * 3 / 2 == kVcamSlotBytes);
static_assert(std::atomic_ref<int64_t>::is_always_lock_free && std::atomic_ref<uint32_t>::is_always_lock_free);

// Atomic access to a field of the shared block.
template <class T>
std::atomic_ref<T> vcamField(T& field) {
    return std::atomic_ref<T>(field);
}

inline uint8_t* vcamSlotPicture(VcamShmHeader* h, int slot) {
    return reinterpret_cast<uint8_t*>(h) + kVcamPictureOffset + static_cast<size_t>(slot) * kVcamSlotBytes;
}

// Test mode: MIVORA_VCAM_LOCAL of at most 7 characters starting with "1".
bool vcamLocalMode(const char* envValue);
bool vcamLocalModeFromEnv();
// Names of the block and of its frame event. The user id keeps the objects
// of two users apart (they share one namespace); test mode has names of its own.
std::string vcamShmName(bool local, uid_t uid, const char* tag = nullptr);
std::string vcamFrameEventName(bool local, uid_t uid, const char* tag = nullptr);
// MIVORA_VCAM_TAG, as the microphone's tag: with 1 to 31 letters, digits,
// "_" or "-" it is added to both names, so several engines (and their
// readers) of one user can run side by side; anything else is ignored.
const char* vcamTagFromEnv();

// A picture size both sides accept: even, 2 to 1920.
bool vcamSizeValid(int64_t width, int64_t height);

struct VcamRequest {
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 0;
    int64_t heartbeat = 0;
};
VcamRequest readVcamRequest(VcamShmHeader* h);
// A valid size with a reader heartbeat younger than 1500 ms.
bool vcamRequestValid(const VcamRequest& r, int64_t nowMs);
// Reader side: latestFrame > 0 and a writer heartbeat younger than 500 ms.
bool vcamWriterAlive(VcamShmHeader* h, int64_t nowMs);

enum class VcamLayoutCheck { Ok, TooSmall, BadMagic, BadVersion };
// Whether a mapping of `mappedSize` bytes at `view` holds this layout.
VcamLayoutCheck checkVcamLayout(const void* view, size_t mappedSize);

// Writer side, on a block that passed checkVcamLayout. Starts picture n:
// a sequence left odd by an interrupted write is made even first, then
// odd; the picture area of slot n & 1 is returned. Null for a size the
// slots cannot hold.
uint8_t* vcamBeginSlot(VcamShmHeader* h, int64_t n, int width, int height);
// Completes picture n (frame number, then the sequence even after a full
// barrier), then publishes latestFrame and the writer heartbeat.
void vcamCommitSlot(VcamShmHeader* h, int64_t n, int64_t nowMs);

// Reader side. Sets up a new block: the version, then the magic, only when
// the magic is missing (a block already set up is used unchanged).
void vcamReaderInit(VcamShmHeader* h);
// The reader's request with its heartbeat; a stopped reader asks for 0 x 0.
void vcamWriteRequest(VcamShmHeader* h, int32_t width, int32_t height, int32_t fps, int64_t nowMs);
void vcamClearRequest(VcamShmHeader* h);
// One sample delivered: from the block (live) or the reader's placeholder.
void vcamCountDelivered(VcamShmHeader* h, bool live);

enum class VcamReadResult {
    Delivered,   // `out` holds a complete picture
    BadLayout,   // not this layout (size, magic, version)
    NotLive,     // no writer: the reader shows its placeholder
    NoNewFrame,  // the newest picture was delivered already
    Torn,        // three attempts met a slot being written; try later
};
struct VcamFrameInfo {
    int64_t number = 0;
    int width = 0;
    int height = 0;
};
// The seqlock read: up to three attempts at the newest picture, each
// checking the slot's sequence (even, unchanged across the copy), its size
// and its frame number before the copy is trusted; a torn or invalid slot is
// never delivered. `afterCopy` (tests) runs between the copy and the second
// sequence reading.
VcamReadResult readVcamFrame(VcamShmHeader* h, size_t mappedSize, int64_t nowMs, int64_t lastDelivered,
                             std::vector<uint8_t>& out, VcamFrameInfo* info,
                             const std::function<void(int attempt)>& afterCopy = {});
