#include "outputs/nvenc_encoder.h"

#include "libs/common/log.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

std::string statusText(const char* what, int status) { return std::string(what) + " (" + std::to_string(status) + ")"; }

// Largest bitstream a driver may report for one picture: the packager's own
// bound, so a corrupt size never reaches it.
constexpr uint32_t kMaxBitstream = static_cast<uint32_t>(kTsMaxAccessUnit);

}  // namespace

NvencEncoder::NvencEncoder() : NvencEncoder(loadNvenc()) {}

NvencEncoder::NvencEncoder(const NvencApi& api) : api_(api), nv_(api.functions) {}

NvencEncoder::~NvencEncoder() { close(); }

NvencEncoder::Context::Context(const NvencEncoder& e) : e_(e) {
    if (e_.cuda_ && e_.api_.cuda.cuCtxPushCurrent) pushed_ = e_.api_.cuda.cuCtxPushCurrent(e_.cuda_) == CUDA_SUCCESS;
}

NvencEncoder::Context::~Context() {
    CUcontext dummy = nullptr;
    if (pushed_) e_.api_.cuda.cuCtxPopCurrent(&dummy);
}

Result<> NvencEncoder::open(uint32_t width, uint32_t height, int fps, int kbps, bool isStream) {
    if (!api_.loaded) return Failure{api_.error, ""};
    if (encoder_) return Failure{"NVENC session already open", ""};
    if (width < 16 || height < 16 || width > 8192 || height > 8192 || (width | height) & 1)
        return Failure{"NVENC picture size " + std::to_string(width) + "x" + std::to_string(height) + " not supported",
                       ""};
    width_ = width;
    height_ = height;
    // Rates outside what a picture clock can mean are clamped, so the time
    // stamps below stay positive and finite.
    fps_ = std::clamp(fps, 1, 240);
    kbps = std::clamp(kbps, 1, 1000000);

    const CudaFunctions& cu = api_.cuda;
    CUdevice device = 0;
    CUresult cr = cu.cuInit(0);
    if (cr == CUDA_SUCCESS) cr = cu.cuDeviceGet(&device, 0);
    if (cr == CUDA_SUCCESS) cr = cu.cuCtxCreate(&cuda_, 0, device);
    if (cr != CUDA_SUCCESS) {
        cuda_ = nullptr;
        return Failure{"CUDA device failed (" + std::to_string(static_cast<int>(cr)) + "): no NVIDIA GPU", ""};
    }
    // Created current on this thread; every call pushes it where it runs.
    CUcontext popped = nullptr;
    cu.cuCtxPopCurrent(&popped);
    isStream_ = isStream;
    const Result<> ready = [&] {
        Context context(*this);
        return initialise(kbps);
    }();
    // Released with the context no longer current here.
    if (!ready) {
        close();
        return ready;
    }
    logLine("nvenc: native session %dx%d@%d %d kbps (p4 hq cbr, %d B-frames)", static_cast<int>(width_),
            static_cast<int>(height_), fps_, kbps_, kBFrames);
    return {};
}

Result<> NvencEncoder::initialise(int kbps) {
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS session{};
    session.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    session.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    session.device = cuda_;
    session.apiVersion = NVENCAPI_VERSION;
    NVENCSTATUS st = nv_.nvEncOpenEncodeSessionEx(&session, &encoder_);
    if (st != NV_ENC_SUCCESS) {
        encoder_ = nullptr;
        return Failure{statusText("NVENC session failed", st) + ": the engine's GPU may not be an NVIDIA GPU", ""};
    }

    NV_ENC_PRESET_CONFIG preset{};
    preset.version = NV_ENC_PRESET_CONFIG_VER;
    preset.presetCfg.version = NV_ENC_CONFIG_VER;
    st = nv_.nvEncGetEncodePresetConfigEx(encoder_, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P4_GUID,
                                          NV_ENC_TUNING_INFO_HIGH_QUALITY, &preset);
    if (st != NV_ENC_SUCCESS) {
        return Failure{statusText("NVENC preset query failed", st), ""};
    }
    config_ = preset.presetCfg;
    config_.version = NV_ENC_CONFIG_VER;
    config_.profileGUID = NV_ENC_H264_PROFILE_HIGH_GUID;
    config_.gopLength = static_cast<uint32_t>(2 * fps_);
    config_.frameIntervalP = kBFrames + 1;
    config_.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
    config_.rcParams.multiPass = NV_ENC_MULTI_PASS_DISABLED;
    applyRate(kbps);
    NV_ENC_CONFIG_H264& h264 = config_.encodeCodecConfig.h264Config;
    if (isStream_) h264.enableFillerDataInsertion = 1;  // the stream holds its constant rate
    h264.repeatSPSPPS = 1;
    h264.idrPeriod = static_cast<uint32_t>(2 * fps_);
    NV_ENC_CONFIG_H264_VUI_PARAMETERS& vui = h264.h264VUIParameters;
    vui.videoSignalTypePresentFlag = 1;
    vui.videoFormat = 5;  // unspecified
    vui.videoFullRangeFlag = 0;
    vui.colourDescriptionPresentFlag = 1;
    vui.colourPrimaries = 1;  // BT.709
    vui.transferCharacteristics = 1;
    vui.colourMatrix = 1;

    init_ = NV_ENC_INITIALIZE_PARAMS{};
    init_.version = NV_ENC_INITIALIZE_PARAMS_VER;
    init_.encodeGUID = NV_ENC_CODEC_H264_GUID;
    init_.presetGUID = NV_ENC_PRESET_P4_GUID;
    init_.encodeWidth = init_.darWidth = init_.maxEncodeWidth = width_;
    init_.encodeHeight = init_.darHeight = init_.maxEncodeHeight = height_;
    init_.frameRateNum = static_cast<uint32_t>(fps_);
    init_.frameRateDen = 1;
    init_.enableEncodeAsync = 0;  // Linux has only the synchronous mode
    init_.enablePTD = 1;          // NVENC chooses the picture types
    init_.tuningInfo = NV_ENC_TUNING_INFO_HIGH_QUALITY;
    init_.encodeConfig = &config_;
    st = nv_.nvEncInitializeEncoder(encoder_, &init_);
    if (st != NV_ENC_SUCCESS) {
        return Failure{statusText("NVENC initialise failed", st), ""};
    }
    kbps_ = kbps;

    for (Slot& slot : slots_) {
        NV_ENC_CREATE_INPUT_BUFFER in{};
        in.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
        in.width = width_;
        in.height = height_;
        in.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
        st = nv_.nvEncCreateInputBuffer(encoder_, &in);
        if (st != NV_ENC_SUCCESS || !in.inputBuffer) {
            return Failure{statusText("NVENC input buffer failed", st), ""};
        }
        slot.input = in.inputBuffer;
        NV_ENC_CREATE_BITSTREAM_BUFFER out{};
        out.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
        st = nv_.nvEncCreateBitstreamBuffer(encoder_, &out);
        if (st != NV_ENC_SUCCESS || !out.bitstreamBuffer) {
            return Failure{statusText("NVENC bitstream buffer failed", st), ""};
        }
        slot.bitstream = out.bitstreamBuffer;
    }
    return {};
}

void NvencEncoder::applyRate(int kbps) {
    const uint32_t bits = static_cast<uint32_t>(kbps) * 1000u;
    NV_ENC_RC_PARAMS& rc = config_.rcParams;
    rc.averageBitRate = rc.maxBitRate = bits;
    if (isStream_) {
        // One second of data: the stream keeps close to its rate.
        rc.vbvBufferSize = rc.vbvInitialDelay = bits;
    } else {
        rc.vbvBufferSize = bits * 2;  // two seconds; the initial delay as the preset gives it
    }
}

void NvencEncoder::reclaimLocked() {
    // An input may still be referred to by pictures the reordering holds
    // back: it is reused only once the collected count passed it by more
    // than two.
    const int64_t done = collected_.load();
    for (Slot& s : slots_)
        if (s.frame >= 0 && s.frame + 2 < done) s.frame = -1;
}

void NvencEncoder::failLocked() {
    failed_.store(true);
    cv_.notify_all();
}

int64_t NvencEncoder::slotFrame(int slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    return slot >= 0 && slot < kSlots ? slots_[slot].frame : -1;
}

bool NvencEncoder::encode(const uint8_t* nv12, size_t size, int waitMs) {
    if (!encoder_ || failed_.load() || finished_.load()) return false;
    if (!nv12 || size != static_cast<size_t>(width_) * height_ * 3 / 2) return false;
    const int64_t number = submitted_.load();  // only this thread changes it
    Slot& slot = slots_[number % kSlots];
    {
        std::unique_lock<std::mutex> lock(mutex_);
        reclaimLocked();
        if (slot.frame >= 0) {
            if (waitMs <= 0) return false;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
            while (slot.frame >= 0 && !failed_.load() && std::chrono::steady_clock::now() < until) {
                cv_.wait_for(lock, std::chrono::milliseconds(2));
                reclaimLocked();
            }
            if (slot.frame >= 0 || failed_.load()) return false;
        }
    }

    Context context(*this);
    NV_ENC_LOCK_INPUT_BUFFER lockIn{};
    lockIn.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
    lockIn.inputBuffer = slot.input;
    NVENCSTATUS st = nv_.nvEncLockInputBuffer(encoder_, &lockIn);
    if (st == NV_ENC_SUCCESS && (!lockIn.bufferDataPtr || lockIn.pitch < width_)) {
        nv_.nvEncUnlockInputBuffer(encoder_, slot.input);
        st = NV_ENC_ERR_INVALID_PTR;
    }
    if (st == NV_ENC_SUCCESS) {
        // Luma rows, then the interleaved chroma rows below them at the
        // buffer's pitch.
        auto* dst = static_cast<uint8_t*>(lockIn.bufferDataPtr);
        const size_t pitch = lockIn.pitch;
        for (uint32_t y = 0; y < height_ * 3 / 2; ++y) std::memcpy(dst + y * pitch, nv12 + size_t{y} * width_, width_);
        st = nv_.nvEncUnlockInputBuffer(encoder_, slot.input);
    }
    if (st != NV_ENC_SUCCESS) {
        logLine("nvenc: map failed %d", static_cast<int>(st));
        std::lock_guard<std::mutex> lock(mutex_);
        failLocked();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot.frame = number;
    }
    NV_ENC_PIC_PARAMS pic{};
    pic.version = NV_ENC_PIC_PARAMS_VER;
    pic.inputWidth = width_;
    pic.inputHeight = height_;
    pic.inputPitch = 0;
    pic.inputTimeStamp = static_cast<uint64_t>(number);
    pic.inputDuration = 1;
    pic.inputBuffer = slot.input;
    pic.outputBitstream = slot.bitstream;
    pic.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
    pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    st = nv_.nvEncEncodePicture(encoder_, &pic);
    std::lock_guard<std::mutex> lock(mutex_);
    if (st == NV_ENC_SUCCESS || st == NV_ENC_ERR_NEED_MORE_INPUT) {
        submitted_.store(number + 1);
        // Success answers for every picture submitted so far, held ones
        // included; a held picture waits for the next success.
        if (st == NV_ENC_SUCCESS) ready_ = number + 1;
        cv_.notify_all();
        return true;
    }
    logLine("nvenc: encode failed %d", static_cast<int>(st));
    slot.frame = -1;
    failLocked();
    return false;
}

bool NvencEncoder::lockOutput(std::vector<uint8_t>& out, const std::atomic<bool>& stop) {
    out.clear();
    const int64_t n = collected_.load();  // only this thread changes it
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stop.load() || failed_.load()) return false;
            if (n < ready_) break;
            // After the end of stream nothing more becomes collectable (a
            // refused end of stream leaves held pictures that never come).
            if (finished_.load()) return false;
            cv_.wait_for(lock, std::chrono::milliseconds(200));
        }
    }
    if (!encoder_) return false;
    const Slot& slot = slots_[n % kSlots];
    Context context(*this);
    NV_ENC_LOCK_BITSTREAM lock{};
    lock.version = NV_ENC_LOCK_BITSTREAM_VER;
    lock.outputBitstream = slot.bitstream;
    NVENCSTATUS st = nv_.nvEncLockBitstream(encoder_, &lock);
    if (st != NV_ENC_SUCCESS) {
        logLine("nvenc: lock failed %d", static_cast<int>(st));
        std::lock_guard<std::mutex> guard(mutex_);
        failLocked();
        return false;
    }
    // What the driver reports is checked before it is used: a size beyond
    // any picture, a missing buffer or a time stamp of no submitted picture
    // would otherwise be read or stamped as it is.
    const uint64_t stamp = lock.outputTimeStamp;
    bool ok = lock.bitstreamBufferPtr && lock.bitstreamSizeInBytes > 0 && lock.bitstreamSizeInBytes <= kMaxBitstream &&
              stamp < static_cast<uint64_t>(submitted_.load());
    if (ok) {
        // 90 kHz: the picture's submission number, the stream a second late;
        // decoding runs two pictures behind the output order (the two-B-frame
        // reordering), never after the picture is shown.
        const int64_t fps = fps_;
        const int64_t pts = static_cast<int64_t>(stamp) * 90000 / fps + 90000;
        const int64_t dts = std::max<int64_t>(0, std::min(pts, ((n + fps) * 90000 - 180000) / fps));
        const bool key = lock.pictureType == NV_ENC_PIC_TYPE_I || lock.pictureType == NV_ENC_PIC_TYPE_IDR;
        ok = writePes(ts_, out, static_cast<const uint8_t*>(lock.bitstreamBufferPtr), lock.bitstreamSizeInBytes, pts,
                      dts, key);
    } else {
        logLine("nvenc: bad output from the driver (%u bytes, time stamp %llu)", lock.bitstreamSizeInBytes,
                static_cast<unsigned long long>(stamp));
    }
    nv_.nvEncUnlockBitstream(encoder_, slot.bitstream);
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ok) {
        out.clear();
        failLocked();
        return false;
    }
    collected_.store(n + 1);
    cv_.notify_all();
    return true;
}

void NvencEncoder::finish() {
    if (!encoder_ || finished_.load()) return;
    if (!failed_.load()) {
        Context context(*this);
        NV_ENC_PIC_PARAMS pic{};
        pic.version = NV_ENC_PIC_PARAMS_VER;
        pic.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
        NVENCSTATUS st = nv_.nvEncEncodePicture(encoder_, &pic);
        std::lock_guard<std::mutex> lock(mutex_);
        if (st == NV_ENC_SUCCESS)
            ready_ = submitted_.load();  // the end of stream flushes the held pictures
        else
            logLine("nvenc: end of stream %d", static_cast<int>(st));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.store(true);
    cv_.notify_all();
}

bool NvencEncoder::setBitrate(int kbps) {
    if (!encoder_ || failed_.load() || finished_.load() || kbps < 1 || kbps == kbps_) return false;
    kbps = std::min(kbps, 1000000);
    const NV_ENC_RC_PARAMS before = config_.rcParams;
    applyRate(kbps);
    NV_ENC_RECONFIGURE_PARAMS re{};
    re.version = NV_ENC_RECONFIGURE_PARAMS_VER;
    re.reInitEncodeParams = init_;
    re.resetEncoder = 0;
    re.forceIDR = 0;
    Context context(*this);
    if (nv_.nvEncReconfigureEncoder(encoder_, &re) != NV_ENC_SUCCESS) {
        config_.rcParams = before;  // the old rate stays in force
        return false;
    }
    kbps_ = kbps;
    return true;
}

void NvencEncoder::close() {
    if (encoder_) {
        Context context(*this);
        for (Slot& s : slots_) {
            if (s.input) nv_.nvEncDestroyInputBuffer(encoder_, s.input);
            if (s.bitstream) nv_.nvEncDestroyBitstreamBuffer(encoder_, s.bitstream);
            s.input = nullptr;
            s.bitstream = nullptr;
        }
        nv_.nvEncDestroyEncoder(encoder_);
        encoder_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Slot& s : slots_) s.frame = -1;
        cv_.notify_all();
    }
    if (cuda_) {
        api_.cuda.cuCtxDestroy(cuda_);
        cuda_ = nullptr;
    }
}
