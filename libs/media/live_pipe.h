// The live pipe of a LiveSession: one open phone stream. Its writers are a
// phone session (access units) and one sound thread (PCM); its pictures are
// decoded on the live decoding loop (live_gpu.cpp) or by an ffmpeg child
// (live_ffmpeg.cpp). Both land on one clock: the 48 kHz frames the pipe has
// pushed into the player's channel; every picture carries its index on it.
//
// Locks (never two held at once): the player's playerMutex (frame queue,
// status, freeSlots, the slots' rectangles, the swap of the session's
// pipe), timesMutex (writtenPts, writtenAt), queueMutex (accessUnits,
// pendingConfig, configPending).
#pragma once

#include "libs/common/process.h"
#include "libs/common/task_loop.h"
#include "libs/media/gpu_h264.h"
#include "libs/media/live_session.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

constexpr int64_t kLiveUnset = std::numeric_limits<int64_t>::min();

struct AccessUnit {
    std::vector<uint8_t> bytes;  // Annex B, the pending configuration in front when there was one
    int64_t ptsUs = 0;           // sender time
    int64_t arrivedAt = 0;       // engine ticks when lpWrite queued it
};

struct LiveSession::Pipe {
    // The ffmpeg path: its child (published through the session's child_
    // for stop()'s kill; the session thread writes its standard input), the
    // FIFO it writes pictures into, the times of the access units it was
    // given, and its two readers ("livepipe": pictures, "livelog": its
    // standard error), joined by close.
    std::unique_ptr<ChildProcess> decoderChild;
    std::string decoderPipeName;
    std::mutex timesMutex;
    std::deque<int64_t> writtenPts;  // at most 30, oldest first
    std::deque<int64_t> writtenAt;   // in step with writtenPts
    std::thread pictureThread, decoderLogThread;

    // The sound clock. soundBasePts and skippedFrames are written by the
    // sound thread alone and read by the picture side.
    std::atomic<int64_t> soundBasePts{kLiveUnset};
    std::atomic<int64_t> skippedFrames{0};  // 48 kHz frames jumped over in long gaps
    std::atomic<bool> hasOutput{false};
    // The sound thread's own counters (lpSound is not re-entrant).
    int64_t pushedFrames = 0;
    std::vector<float> scratch;
    std::vector<float> silence = std::vector<float>(1920, 0.0f);  // 960 stereo frames
    int64_t rebaseFrames = 0;  // moves the sound alone after a sender clock jump
    int64_t nextSoundPts = kLiveUnset;
    int64_t lastSoundAtUs = 0;
    int64_t lastSoundDurUs = 0;
    int32_t jumpCount = 0;

    // The live decoding loop's side ("livedecode"): access units queued by
    // lpWrite, decoded there one by one as the sound clock comes near.
    bool gpuMode = false;  // set at the start under playerMutex, then fixed
    std::atomic<bool> stop{false};  // the decoding must stop, or has stopped
    std::unique_ptr<TaskLoop> decodeLoop;
    std::mutex queueMutex;
    std::deque<AccessUnit> accessUnits;
    std::vector<uint8_t> pendingConfig;
    bool configPending = false;
    std::vector<std::shared_ptr<FrameSlot>> slots;      // the eight frame slots
    std::vector<std::shared_ptr<FrameSlot>> freeSlots;  // a stack: playerMutex
    std::condition_variable slotFreed;                  // with playerMutex
    // The decoding loop's alone.
    std::unique_ptr<GpuH264> decoder;
    bool retryArmed = false;  // a timer will look at the queue again
    int failCount = 0;        // decoding failures in a row
    bool blitFailLogged = false;
    int64_t dequeuedAt = 0;   // engine ticks: the unit being decoded left the queue
};

// A frame count from a double that came from sender times: finite and far
// inside int64, whatever the sender wrote.
int64_t liveFrames(double v);

// The picture of an access unit stamped ptsUs on the sound clock: frames of
// fps since the first sound packet (base), less the frames skipped over long
// gaps. kUnknownIndex while base is unset; clamp turns a negative index
// into 0.
int64_t livePictureIndex(int64_t ptsUs, int64_t base, int64_t skipped, double fps, bool clamp);

// The live decoder child's arguments (after the program): H.264 on its
// standard input, BGRA pictures of width x height (the picture fitted and
// centred on transparent black) into pipeName.
std::vector<std::string> liveFfmpegArgs(int width, int height, const std::string& pipeName);
// The FIFO of the sequence-th live decoder of this process in `folder`.
std::string liveFifoName(const std::string& folder, int sequence);
// How many pictures of the ffmpeg path may wait in the frame queue: about
// 0.9 s of them, at least 12, and never more than 400 MiB.
int64_t liveQueueLimit(int64_t width, int64_t height, double fps);
