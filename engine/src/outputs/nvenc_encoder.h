// One native H.264 encode session on NVENC, handing out every encoded
// picture already packed as MPEG-TS packets (ts_packager.h).
//
// Linux has no Direct3D device: the session runs on a CUDA context of the
// first device, and the pictures (packed NV12 from the read-back, already in
// CPU memory) are copied into NVENC input buffers, so no GPU interop is
// needed. NVENC has no asynchronous mode on Linux: a submission answered with
// success makes every picture submitted so far collectable (one held for
// B-frame reordering is answered "need more input" and waits for a later
// success or the end of stream), and the collecting thread then blocks in the
// driver's bitstream lock until that picture is encoded.
//
// Every structure carries the version constant of the header this is built
// against (Debian's ffnvcodec, NVENC API 11.1) and the session asks for that
// API version; the loader has already refused a driver whose maximum is
// lower, and a newer driver serves older API versions.
//
// Threads: encode, setBitrate and finish on one thread (the submitting one);
// lockOutput in a loop on a second; queued and failed from anywhere. Destroy
// after both loops ended.
#pragma once

#include "libs/common/failure.h"
#include "outputs/nvenc_api.h"
#include "outputs/ts_packager.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class NvencEncoder {
public:
    static constexpr int kSlots = 8;
    static constexpr int kBFrames = 2;

    // The process's driver (loadNvenc) or, in tests, one loaded by them.
    NvencEncoder();
    explicit NvencEncoder(const NvencApi& api);
    NvencEncoder(const NvencEncoder&) = delete;
    NvencEncoder& operator=(const NvencEncoder&) = delete;
    ~NvencEncoder();

    // A session of width x height (even, 16..8192) at fps, constant kbps. A
    // failure has only an English reason for the log: the caller falls back
    // to ffmpeg, or words its own answer.
    Result<> open(uint32_t width, uint32_t height, int fps, int kbps, bool isStream);

    // Submits one packed NV12 picture (width x height x 3 / 2 bytes). False
    // when the picture's slot is still busy after waitMs (at once for 0), the
    // encoder is not open, has failed or has finished, or the size is wrong.
    bool encode(const uint8_t* nv12, size_t size, int waitMs);

    // The next encoded picture as MPEG-TS packets (out replaced). False, out
    // empty, when `stop` is set, the encoder failed, or it finished and
    // every collectable picture was handed out.
    bool lockOutput(std::vector<uint8_t>& out, const std::atomic<bool>& stop);

    // End of stream: encode refuses afterwards; lockOutput drains, then false.
    void finish();

    // A new constant bitrate without resetting the encoder; false when not
    // open, failed, finished, kbps < 1, the same as applied, or refused.
    bool setBitrate(int kbps);

    int queued() const { return static_cast<int>(submitted_.load() - collected_.load()); }
    bool failed() const { return failed_.load(); }
    bool isOpen() const { return encoder_ != nullptr; }
    int kbps() const { return kbps_; }

    // Releases every driver resource; nothing when not open. The counters
    // and flags stay: one object serves one session.
    void close();

    // Tests: the submission number occupying a slot, -1 when free.
    int64_t slotFrame(int slot);
    int64_t submitted() const { return submitted_.load(); }
    int64_t collected() const { return collected_.load(); }

private:
    struct Slot {
        NV_ENC_INPUT_PTR input = nullptr;
        NV_ENC_OUTPUT_PTR bitstream = nullptr;
        int64_t frame = -1;  // guarded by mutex_
    };

    // Makes the session's CUDA context current on the calling thread for the
    // guard's life.
    class Context {
    public:
        explicit Context(const NvencEncoder& e);
        ~Context();
    private:
        const NvencEncoder& e_;
        bool pushed_ = false;
    };

    // The session, its configuration and slots, with the context current.
    Result<> initialise(int kbps);
    void reclaimLocked();
    void failLocked();
    void applyRate(int kbps);

    const NvencApi& api_;
    const NV_ENCODE_API_FUNCTION_LIST& nv_;
    CUcontext cuda_ = nullptr;
    void* encoder_ = nullptr;
    uint32_t width_ = 0, height_ = 0;
    int fps_ = 30;
    NV_ENC_CONFIG config_{};
    NV_ENC_INITIALIZE_PARAMS init_{};
    bool isStream_ = false;
    int kbps_ = 0;
    Slot slots_[kSlots];

    // mutex_ guards the slots' frame numbers and the waits on the counters
    // below (which change only under it; every change wakes cv_). A leaf
    // lock, never held across a driver call.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<int64_t> submitted_{0};
    std::atomic<int64_t> collected_{0};
    int64_t ready_ = 0;  // pictures the driver answered for: collectable
    std::atomic<bool> finished_{false};
    std::atomic<bool> failed_{false};

    TsCounters ts_;  // the collecting thread's
};
