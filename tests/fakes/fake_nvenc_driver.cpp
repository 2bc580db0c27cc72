// A stand-in for the NVIDIA driver libraries (this machine has no NVIDIA
// GPU): exports the NVENC and CUDA entry points the engine's loader looks up
// and behaves like a synchronous (Linux) NVENC session that really encodes:
// input buffers hold CPU NV12 bytes, libx264 (through libavcodec) encodes them
// on a worker thread with two B-frames between reference pictures, a
// bitstream lock waits for that worker, and a picture held for reordering is
// answered "need more input" until the next reference picture.
//
// Tests steer it through fakeNvencSet, fakeNvencFail and fakeNvencPause (or,
// for a whole engine, MIVORA_FAKE_NVENC_MAX_VERSION and
// MIVORA_FAKE_NVENC_FAIL="point:status:after,..."), and read what the engine
// asked for through fakeNvencValue. Built twice: with FAKE_CUDA_ONLY it lacks
// the NVENC entry points.
#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/nvEncodeAPI.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef FAKE_CUDA_ONLY
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}
#endif

namespace {

// Major version shifted left by four, minor in the low bits: API 12.1 is 0xC1, or 193.
// fakeNvencSet and the environment variable expect this same packing.
std::atomic<uint32_t> maxVersion{(NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION};
std::atomic<int> versionStatus{NV_ENC_SUCCESS};
std::atomic<int> createStatus{NV_ENC_SUCCESS};
std::atomic<int> createCalls{0};

// Failure injection: the call number `after` (0: the next) of a point answers
// `status`; every later call too when sticky.
struct FailRule {
    // Zero switches the rule off: injected() then answers 0 and doesn't count the call.
    int status = 0;
    int after = 0;
    // Calls that have met this rule while active. It only grows, so once it reaches `after` the
    // point keeps failing until the rule is replaced or cleared.
    int calls = 0;
};
// Guards the rule map and its counters. failRules() takes no lock itself, so its callers hold this
// one for as long as they use the returned map.
std::mutex failMutex;
void parseFailures(std::map<std::string, FailRule>& rules, const char* text);

// Made on first use, with the rules of MIVORA_FAKE_NVENC_FAIL: a global map
// could still be unconstructed when the library's constructor runs.
std::map<std::string, FailRule>& failRules() {
    // Built once and never deleted, so the reference stays valid even while other static objects
    // are being destroyed at exit.
    static std::map<std::string, FailRule>* rules = [] {
        auto* r = new std::map<std::string, FailRule>;
        if (const char* f = std::getenv("MIVORA_FAKE_NVENC_FAIL")) parseFailures(*r, f);
        return r;
    }();
    return *rules;
}

int injected(const char* point) {
    std::lock_guard<std::mutex> lock(failMutex);
    auto& rules = failRules();
    auto it = rules.find(point);
    if (it == rules.end() || it->second.status == 0) return 0;
    // The comparison uses the count before this call. With after = 2 the counts 0 and 1 pass, and
    // the third call (2 >= 2) and those after it return the status.
    return it->second.calls++ >= it->second.after ? it->second.status : 0;
}

// Taken last: bump() runs with a session's mutex held in fakeEncode, so code holding this lock
// must not go on to take a session's.
std::mutex valueMutex;
std::map<std::string, int64_t> values;  // what the engine asked for, for the tests
void record(const std::string& key, int64_t v) {
    std::lock_guard<std::mutex> lock(valueMutex);
    // Overwrites, so after several sessions or a reconfigure the tests see the latest request.
    values[key] = v;
}
void bump(const std::string& key) {
    std::lock_guard<std::mutex> lock(valueMutex);
    // A missing key starts from 0 here. An event that has not happened yet has no key, and so
    // reads as -1 through fakeNvencValue, not as 0.
    ++values[key];
}

// Written without the session mutex although the worker tests it inside its wait, which is why
// pauseWake has to follow a change.
std::atomic<bool> paused{false};  // the worker encodes nothing while set

// Only the address matters: it is the one context handle this library gives out, and its checks
// compare against it.
int fakeContextTag = 0;
CUcontext fakeContext() { return reinterpret_cast<CUcontext>(&fakeContextTag); }

#ifndef FAKE_CUDA_ONLY

bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// An output buffer goes from idle to waiting (fakeEncode), to filled (drain), and back to idle
// (fakeUnlockBitstream). The two flags are not both set at once, and fakeEncode accepts a buffer
// only when both are clear.
struct Bitstream {
    std::vector<uint8_t> data;
    bool waiting = false;  // submitted, not yet encoded
    bool filled = false;   // encoded, not yet unlocked
    // Time stamp of the picture the packet holds, which need not be the one submitted with this
    // buffer. Packets arrive in coding order: pictures stamped 0, 1, 2, 3 coded as I0 P3 B1 B2
    // leave 0, 3, 1, 2 in the four buffers.
    uint64_t stamp = 0;
    NV_ENC_PIC_TYPE type = NV_ENC_PIC_TYPE_UNKNOWN;
};

// One NV12 picture: `height` luma rows, then half as many rows of interleaved chroma, all `pitch`
// bytes apart.
struct Input {
    std::vector<uint8_t> bytes;
    uint32_t pitch = 0;
    bool locked = false;
};

struct Job {
    // Owned by the job. The worker frees it after sending, and fakeDestroyEncoder frees those
    // still queued.
    AVFrame* frame = nullptr;  // null: end of stream
    // The rate when the picture was submitted, so a reconfigure leaves pictures already in the
    // queue at their old rate.
    int kbps = 0;
};

struct Session {
    std::mutex m;  // everything below; never held across libavcodec calls
    std::condition_variable cv;
    bool initialised = false;
    uint32_t width = 0, height = 0;
    int fps = 30, gop = 60, kbps = 0;
    bool filler = false;  // pad every picture to the constant rate, as NVENC's filler data does
    // Held by pointer because the object's address is the handle given to the caller. It must not
    // move when the vector grows.
    std::vector<std::unique_ptr<Input>> inputs;
    std::vector<std::unique_ptr<Bitstream>> outputs;
    std::deque<Bitstream*> order;  // waiting buffers, in submission order
    std::deque<Job> jobs;
    // Taken modulo the GOP length, this gives a picture's place in its GOP, from which fakeEncode
    // picks forced key pictures and its answer.
    int64_t shown = 0;  // pictures submitted
    bool quit = false;
    // Set once and not cleared. It releases a waiting fakeLockBitstream, which then reports an
    // error instead of blocking for good.
    bool broken = false;  // the worker's encoder failed
    AVCodecContext* ctx = nullptr;  // the worker's once initialised
    std::thread worker;

    // Compares addresses without following the pointer, so a destroyed or foreign handle gives
    // null. The caller holds m.
    Input* input(void* p) {
        for (auto& i : inputs)
            if (i.get() == p) return i.get();
        return nullptr;
    }
    Bitstream* output(void* p) {
        for (auto& o : outputs)
            if (o.get() == p) return o.get();
        return nullptr;
    }
};

// Hands the encoder's packets to the waiting buffers, in order.
void drain(Session& s) {
    AVPacket* pkt = av_packet_alloc();
    // One sent frame can yield no packet (held for reordering) or several (a reference picture
    // releasing the B-frames before it), so this reads until the encoder has nothing more to give.
    while (avcodec_receive_packet(s.ctx, pkt) == 0) {
        NV_ENC_PIC_TYPE type = NV_ENC_PIC_TYPE_P;
        size_t statsSize = 0;
        const uint8_t* stats = av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &statsSize);
        // Byte 4 of this side data is the picture type, after a 32-bit quality value. Without it
        // the type stays P unless the key flag is set.
        int pict = stats && statsSize >= 5 ? stats[4] : 0;
        if (pkt->flags & AV_PKT_FLAG_KEY)
            type = NV_ENC_PIC_TYPE_IDR;
        else if (pict == AV_PICTURE_TYPE_I)
            type = NV_ENC_PIC_TYPE_I;
        else if (pict == AV_PICTURE_TYPE_B)
            type = NV_ENC_PIC_TYPE_B;
        // Taken afresh for each packet, so callers can submit and lock buffers while the encoder
        // runs.
        std::lock_guard<std::mutex> lock(s.m);
        if (!s.order.empty()) {
            Bitstream* b = s.order.front();
            s.order.pop_front();
            // Copied, because the packet's memory is released at the end of this pass while the
            // caller may read the data until it unlocks the buffer.
            b->data.assign(pkt->data, pkt->data + pkt->size);
            // A filler-data NAL unit (type 12) up to the picture's share of
            // the rate.
            const size_t share = static_cast<size_t>(s.kbps) * 1000 / 8 / static_cast<size_t>(std::max(1, s.fps));
            // The 6 bytes are the five of `head` plus the closing 0x80. Requiring room for them
            // keeps the unsigned subtraction below from wrapping.
            if (s.filler && b->data.size() + 6 < share) {
                const uint8_t head[] = {0, 0, 0, 1, 0x0C};
                b->data.insert(b->data.end(), head, head + sizeof head);
                // The size already includes `head`. At 8000 kbps and 30 fps the share is 33333
                // bytes: a 20000-byte picture becomes 20005, gets 13327 bytes of 0xFF, and ends at
                // 33333 with the final byte.
                b->data.insert(b->data.end(), share - b->data.size() - 1, 0xFF);
                // The stop bit and its alignment zeros, which close the NAL unit.
                b->data.push_back(0x80);
            }
            b->stamp = static_cast<uint64_t>(pkt->pts);
            b->type = type;
            // Both flags change under the mutex along with the data, so a woken fakeLockBitstream
            // sees a complete picture.
            b->waiting = false;
            b->filled = true;
            s.cv.notify_all();
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
}

// Body of the session's worker thread, the one user of ctx once it runs. It takes jobs in
// submission order and encodes outside the mutex.
void work(Session& s) {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(s.m);
            // quit is tested first, so a paused session can still be destroyed. Jobs left in the
            // queue are then freed by fakeDestroyEncoder.
            s.cv.wait(lock, [&] { return s.quit || (!s.jobs.empty() && !paused.load()); });
            if (s.quit) return;
            job = s.jobs.front();
            s.jobs.pop_front();
        }
        // Applies a new rate before the frame that was submitted with it. The context starts from
        // the exact bit rate but kbps is rounded down, so 2500500 bits per second becomes 2500000
        // at the first picture.
        if (job.frame && job.kbps > 0 && job.kbps * 1000LL != s.ctx->bit_rate) {
            s.ctx->bit_rate = s.ctx->rc_max_rate = job.kbps * 1000LL;
            // One second of video at the new rate, the same proportion as at initialisation.
            s.ctx->rc_buffer_size = static_cast<int>(job.kbps * 1000LL);
        }
        // A null frame ends the stream and makes the encoder release the pictures it holds.
        int r = avcodec_send_frame(s.ctx, job.frame);
        av_frame_free(&job.frame);
        // A second end of stream answers AVERROR_EOF, as when a failed submission has already
        // ended it and the engine then sends its own. That is not an encoder failure.
        if (r < 0 && r != AVERROR_EOF) {
            std::lock_guard<std::mutex> lock(s.m);
            s.broken = true;
            s.cv.notify_all();
            // The thread keeps looping so that it still empties the queue and sees quit.
            continue;
        }
        drain(s);
    }
}

void pauseWake(Session& s) {
    // Without the mutex, the notification could fall between the worker's test of `paused` and its
    // going to sleep, and be lost.
    std::lock_guard<std::mutex> lock(s.m);
    s.cv.notify_all();
}

// Guards the list of live sessions. fakeNvencPause takes a session's mutex while holding this one,
// so never take them the other way round.
std::mutex sessionsMutex;
std::vector<Session*> sessions;

// A driver completes the pictures it already answered for even when the
// submitter gives up after a failure; libx264 only does so at the end of its
// stream, so a failed submission ends it.
NVENCSTATUS failSubmission(Session& s, int status) {
    std::lock_guard<std::mutex> lock(s.m);
    // Before initialisation there is no worker, and an end of stream queued then would close the
    // stream ahead of its first picture.
    if (s.initialised) {
        s.jobs.push_back(Job{});
        s.cv.notify_all();
    }
    return static_cast<NVENCSTATUS>(status);
}

// Checks the handle against the live sessions without following it. The lock is released on
// return, so the caller must not destroy the session while another call is using it.
Session* sessionOf(void* encoder) {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    for (Session* s : sessions)
        if (s == encoder) return s;
    return nullptr;
}

NVENCSTATUS NVENCAPI fakeOpenSession(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* p, void** encoder) {
    if (!p || !encoder) return NV_ENC_ERR_INVALID_PTR;
    if (p->version != NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER || p->apiVersion != NVENCAPI_VERSION)
        return NV_ENC_ERR_INVALID_VERSION;
    if (p->deviceType != NV_ENC_DEVICE_TYPE_CUDA || p->device != fakeContext()) return NV_ENC_ERR_INVALID_DEVICE;
    // Injection comes after the argument checks, so a malformed call gets its own error and does
    // not use up the rule's count. The other entry points keep this order too.
    if (int st = injected("session")) return static_cast<NVENCSTATUS>(st);
    auto* s = new Session;
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        sessions.push_back(s);
    }
    bump("sessions");
    *encoder = s;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI fakePreset(void* encoder, GUID codec, GUID preset, NV_ENC_TUNING_INFO tuning,
                                NV_ENC_PRESET_CONFIG* out) {
    if (!sessionOf(encoder) || !out) return NV_ENC_ERR_INVALID_PTR;
    // The caller must fill in both version fields, the outer structure's and the nested
    // configuration's, before asking for a preset.
    if (out->version != NV_ENC_PRESET_CONFIG_VER || out->presetCfg.version != NV_ENC_CONFIG_VER)
        return NV_ENC_ERR_INVALID_VERSION;
    if (!sameGuid(codec, NV_ENC_CODEC_H264_GUID) || !sameGuid(preset, NV_ENC_PRESET_P4_GUID) ||
        tuning != NV_ENC_TUNING_INFO_HIGH_QUALITY)
        return NV_ENC_ERR_INVALID_PARAM;
    if (int st = injected("preset")) return static_cast<NVENCSTATUS>(st);
    // A preset of its own (VBR, long GOP, no B-frames), so whatever the
    // engine leaves alone shows.
    out->presetCfg.gopLength = 250;
    out->presetCfg.frameIntervalP = 1;
    out->presetCfg.rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
    // recordConfig reports this field, so a test reading 777 knows the engine passed the preset's
    // value through unchanged.
    out->presetCfg.rcParams.vbvInitialDelay = 777;
    out->presetCfg.encodeCodecConfig.h264Config.idrPeriod = 250;
    return NV_ENC_SUCCESS;
}

// Shared by initialisation and reconfiguration, so each key holds the most recent of the two. The
// caller has checked that encodeConfig is not null.
void recordConfig(const NV_ENC_INITIALIZE_PARAMS& p) {
    const NV_ENC_CONFIG& c = *p.encodeConfig;
    const NV_ENC_CONFIG_H264& h = c.encodeCodecConfig.h264Config;
    const NV_ENC_CONFIG_H264_VUI_PARAMETERS& v = h.h264VUIParameters;
    record("width", p.encodeWidth);
    record("height", p.encodeHeight);
    // Whole frames per second: 30000/1001 gives 29. The guard against zero matters for
    // fakeReconfigure, which does not check the denominator.
    record("fps", p.frameRateNum / std::max(1u, p.frameRateDen));
    record("async", p.enableEncodeAsync);
    record("ptd", p.enablePTD);
    record("highProfile", sameGuid(c.profileGUID, NV_ENC_H264_PROFILE_HIGH_GUID));
    record("gop", c.gopLength);
    record("frameIntervalP", c.frameIntervalP);
    record("rc", c.rcParams.rateControlMode);
    record("averageBitRate", c.rcParams.averageBitRate);
    record("maxBitRate", c.rcParams.maxBitRate);
    record("vbvBufferSize", c.rcParams.vbvBufferSize);
    record("vbvInitialDelay", c.rcParams.vbvInitialDelay);
    record("filler", h.enableFillerDataInsertion);
    record("repeatSPSPPS", h.repeatSPSPPS);
    record("idrPeriod", h.idrPeriod);
    record("bt709", v.videoSignalTypePresentFlag == 1 && v.videoFullRangeFlag == 0 && v.colourPrimaries == 1 &&
                        v.transferCharacteristics == 1 && v.colourMatrix == 1);
}

NVENCSTATUS NVENCAPI fakeInitialize(void* encoder, NV_ENC_INITIALIZE_PARAMS* p) {
    Session* s = sessionOf(encoder);
    if (!s || !p || !p->encodeConfig) return NV_ENC_ERR_INVALID_PTR;
    if (p->version != NV_ENC_INITIALIZE_PARAMS_VER || p->encodeConfig->version != NV_ENC_CONFIG_VER)
        return NV_ENC_ERR_INVALID_VERSION;
    // The OR has its low bit set if either side is odd, so 1280x721 is refused. NV12 chroma has
    // half the picture's size in both directions.
    if (!sameGuid(p->encodeGUID, NV_ENC_CODEC_H264_GUID) || p->encodeWidth == 0 || p->encodeHeight == 0 ||
        (p->encodeWidth | p->encodeHeight) & 1 || p->frameRateNum == 0 || p->frameRateDen == 0)
        return NV_ENC_ERR_INVALID_PARAM;
    if (p->enableEncodeAsync) return NV_ENC_ERR_UNSUPPORTED_PARAM;  // no asynchronous mode on Linux
    if (int st = injected("init")) return static_cast<NVENCSTATUS>(st);
    // Reached only by accepted requests: a refused or injected failure leaves the recorded values
    // as they were.
    recordConfig(*p);

    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return NV_ENC_ERR_GENERIC;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    const int fps = static_cast<int>(p->frameRateNum / p->frameRateDen);
    const int gop = static_cast<int>(p->encodeConfig->gopLength);
    const int64_t bits = p->encodeConfig->rcParams.averageBitRate;
    ctx->width = static_cast<int>(p->encodeWidth);
    ctx->height = static_cast<int>(p->encodeHeight);
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    // One tick is one frame. fakeEncode passes inputTimeStamp on as the pts without converting it.
    ctx->time_base = AVRational{1, fps};
    ctx->framerate = AVRational{fps, 1};
    // Peak equal to average, with a buffer of one second at that rate.
    ctx->bit_rate = ctx->rc_max_rate = bits;
    ctx->rc_buffer_size = static_cast<int>(bits);
    ctx->gop_size = gop;
    // frameIntervalP is the distance between reference pictures: 3 gives two B-frames, 1 gives
    // none. The answers of fakeEncode are worked out for 3.
    ctx->max_b_frames = static_cast<int>(p->encodeConfig->frameIntervalP) - 1;
    // Frame threads would hold back further pictures beyond those waiting for reordering.
    ctx->thread_count = 1;
    ctx->color_range = AVCOL_RANGE_MPEG;
    ctx->colorspace = AVCOL_SPC_BT709;
    ctx->color_primaries = AVCOL_PRI_BT709;
    ctx->color_trc = AVCOL_TRC_BT709;
    av_opt_set(ctx->priv_data, "preset", "superfast", 0);
    av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
    // A fixed pattern (two B-frames, no pyramid) and no look-ahead, so the
    // worker lags the submissions by the reordering alone.
    std::string params = "b-adapt=0:b-pyramid=none:rc-lookahead=0:mbtree=0:sync-lookahead=0:scenecut=0:open-gop=0:"
                         "keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(gop);
    // With scene cuts and adaptive B-frames off, picture types follow from position alone.
    // fakeEncode depends on this to tell which pictures are held.
    av_opt_set(ctx->priv_data, "x264-params", params.c_str(), 0);
    av_log_set_level(AV_LOG_ERROR);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        // The session stays uninitialised, so submissions to it keep being refused.
        avcodec_free_context(&ctx);
        return NV_ENC_ERR_GENERIC;
    }
    std::lock_guard<std::mutex> lock(s->m);
    s->ctx = ctx;
    s->width = p->encodeWidth;
    s->height = p->encodeHeight;
    s->fps = fps;
    // fakeEncode divides by this, so a GOP length of 0 must not reach it.
    s->gop = std::max(1, gop);
    s->kbps = static_cast<int>(bits / 1000);
    s->filler = p->encodeConfig->encodeCodecConfig.h264Config.enableFillerDataInsertion;
    s->initialised = true;
    // Started last, with the fields already set. The worker blocks on the mutex until this
    // function returns, and it borrows the session, which must outlive it.
    s->worker = std::thread([s] { work(*s); });
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI fakeCreateInput(void* encoder, NV_ENC_CREATE_INPUT_BUFFER* p) {
    Session* s = sessionOf(encoder);
    if (!s || !p) return NV_ENC_ERR_INVALID_PTR;
    if (p->version != NV_ENC_CREATE_INPUT_BUFFER_VER) return NV_ENC_ERR_INVALID_VERSION;
    if (p->bufferFmt != NV_ENC_BUFFER_FORMAT_NV12) return NV_ENC_ERR_INVALID_PARAM;
    if (int st = injected("input")) return static_cast<NVENCSTATUS>(st);
    auto in = std::make_unique<Input>();
    // A pitch wider than the picture, as a driver's is, so a copy that
    // ignores it shows.
    in->pitch = (p->width + 63) / 64 * 64 + 64;
    // Luma plus half as much chroma. A 1280x720 picture has a pitch of 1344, so 1344 * 720 * 3 / 2
    // = 1451520 bytes.
    in->bytes.assign(static_cast<size_t>(in->pitch) * p->height * 3 / 2, 0);
    p->inputBuffer = in.get();
    std::lock_guard<std::mutex> lock(s->m);
    s->inputs.push_back(std::move(in));
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI fakeDestroyInput(void* encoder, NV_ENC_INPUT_PTR buffer) {
    Session* s = sessionOf(encoder);
    if (!s) return NV_ENC_ERR_INVALID_PTR;
    std::lock_guard<std::mutex> lock(s->m);
    // Pictures already submitted are unaffected, because fakeEncode copied their pixels into a
    // frame of its own.
    for (auto it = s->inputs.begin(); it != s->inputs.end(); ++it)
        if (it->get() == buffer) {
            s->inputs.erase(it);
            return NV_ENC_SUCCESS;
        }
    return NV_ENC_ERR_INVALID_PARAM;
}

NVENCSTATUS NVENCAPI fakeLockInput(void* encoder, NV_ENC_LOCK_INPUT_BUFFER* p) {
    Session* s = sessionOf(encoder);
    if (!s || !p) return NV_ENC_ERR_INVALID_PTR;
    if (p->version != NV_ENC_LOCK_INPUT_BUFFER_VER) return NV_ENC_ERR_INVALID_VERSION;
    // A failure here counts as a failed submission: the stream is ended so that pictures answered
    // for earlier still complete.
    if (int st = injected("map")) return failSubmission(*s, st);
    std::lock_guard<std::mutex> lock(s->m);
    Input* in = s->input(p->inputBuffer);
    if (!in) return NV_ENC_ERR_INVALID_PARAM;
    if (in->locked) return NV_ENC_ERR_ENCODER_BUSY;
    // While set, fakeEncode refuses this input, so the caller must unlock it before submitting.
    in->locked = true;
    p->bufferDataPtr = in->bytes.data();
    p->pitch = in->pitch;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI fakeUnlockInput(void* encoder, NV_ENC_INPUT_PTR buffer) {
    Session* s = sessionOf(encoder);
    if (!s) return NV_ENC_ERR_INVALID_PTR;
    std::lock_guard<std::mutex> lock(s->m);
    Input* in = s->input(buffer);
    if (!in || !in->locked) return NV_ENC_ERR_INVALID_PARAM;
    in->locked = false;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI fakeCreateBitstream(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* p) {
    Session* s = sessionOf(encoder);
    if (!s || !p) return NV_ENC_ERR_INVALID_PTR;
    if (p->version != NV_ENC_CREATE_BITSTREAM_BUFFER_VER) return NV_ENC_ERR_INVALID_VERSION;
    if (int st = injected("bitstream")) return static_cast<NVENCSTATUS>(st);
    auto out = std::make_unique<Bitstream>();
    p->bitstreamBuffer = out.get();
    std::lock_guard<std::mutex> lock(s->m);
    s->outputs.push_back(std::move(out));
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI fakeDestroyBitstream(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
    Session* s = sessionOf(encoder);
    if (!s) return NV_ENC_ERR_INVALID_PTR;
    std::lock_guard<std::mutex> lock(s->m);
    for (auto it = s->outputs.begin(); it != s->outputs.end(); ++it)
        if (it->get() == buffer) {
            // The buffer leaves the waiting line before it is freed. Otherwise drain would write a
            // later packet into released memory.
            for (auto o = s->order.begin(); o != s->order.end(); ++o)
                if (*o == buffer) {
                    s->order.erase(o);
                    break;
                }
            s->outputs.erase(it);
            return NV_ENC_SUCCESS;
        }
    return NV_ENC_ERR_INVALID_PARAM;
}

NVENCSTATUS NVENCAPI fakeEncode(void* encoder, NV_ENC_PIC_PARAMS* p) {
    Session* s = sessionOf(encoder);
    if (!s || !p) return NV_ENC_ERR_INVALID_PTR;
    if (p->version != NV_ENC_PIC_PARAMS_VER) return NV_ENC_ERR_INVALID_VERSION;
    // With this flag the picture fields are ignored, and no buffers need to be given.
    if (p->encodePicFlags & NV_ENC_PIC_FLAG_EOS) {
        if (int st = injected("eos")) return failSubmission(*s, st);
        std::lock_guard<std::mutex> lock(s->m);
        if (!s->initialised) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
        s->jobs.push_back(Job{});
        s->cv.notify_all();
        bump("eos");
        return NV_ENC_SUCCESS;
    }
    if (int st = injected("encode")) return failSubmission(*s, st);
    std::unique_lock<std::mutex> lock(s->m);
    if (!s->initialised) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
    Input* in = s->input(p->inputBuffer);
    Bitstream* out = s->output(p->outputBitstream);
    // The size must match the initialised one exactly, since the copies below read that many bytes
    // from the input.
    if (!in || !out || in->locked || p->bufferFmt != NV_ENC_BUFFER_FORMAT_NV12 || p->inputWidth != s->width ||
        p->inputHeight != s->height || p->pictureStruct != NV_ENC_PIC_STRUCT_FRAME)
        return NV_ENC_ERR_INVALID_PARAM;
    // A buffer handed out again before its picture was collected.
    if (out->waiting || out->filled) return NV_ENC_ERR_INVALID_PARAM;
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_NV12;
    frame->width = static_cast<int>(s->width);
    frame->height = static_cast<int>(s->height);
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return NV_ENC_ERR_OUT_OF_MEMORY;
    }
    // Copied row by row because the frame's line size and the input's pitch can differ, and only
    // the picture's width is wanted.
    for (uint32_t y = 0; y < s->height; ++y)
        std::memcpy(frame->data[0] + y * frame->linesize[0], in->bytes.data() + size_t{y} * in->pitch, s->width);
    // Chroma starts at row `height`. Its rows are half as many but just as wide, as each holds
    // width / 2 pairs of U and V.
    for (uint32_t y = 0; y < s->height / 2; ++y)
        std::memcpy(frame->data[1] + y * frame->linesize[1],
                    in->bytes.data() + size_t{s->height + y} * in->pitch, s->width);
    frame->pts = static_cast<int64_t>(p->inputTimeStamp);
    const int64_t at = s->shown++ % s->gop;
    // Other pictures leave the type open for the encoder to choose.
    if (at == 0) frame->pict_type = AV_PICTURE_TYPE_I;
    out->waiting = true;
    out->filled = false;
    // Buffer and job are queued under the same lock, which keeps the two lines in step.
    s->order.push_back(out);
    s->jobs.push_back(Job{frame, s->kbps});
    s->cv.notify_all();
    bump("pictures");
    // Pictures between two reference pictures are held for reordering.
    const bool reference = at == 0 || at % 3 == 0 || at == s->gop - 1;
    // In a GOP of 60, positions 0, 3, 6 to 57 and 59 answer success. The last has no later
    // reference picture in its GOP, so it can't be a B-frame. Both answers mean the picture was
    // accepted.
    return reference ? NV_ENC_SUCCESS : NV_ENC_ERR_NEED_MORE_INPUT;
}

NVENCSTATUS NVENCAPI fakeLockBitstream(void* encoder, NV_ENC_LOCK_BITSTREAM* p) {
    Session* s = sessionOf(encoder);
    if (!s || !p) return NV_ENC_ERR_INVALID_PTR;
    if (p->version != NV_ENC_LOCK_BITSTREAM_VER) return NV_ENC_ERR_INVALID_VERSION;
    if (int st = injected("lock")) return static_cast<NVENCSTATUS>(st);
    // The wait below can depend on later calls: a held picture finishes only once a following
    // reference picture or an end of stream is submitted, so the caller must not lock it before
    // sending one.
    std::unique_lock<std::mutex> lock(s->m);
    Bitstream* b = s->output(p->outputBitstream);
    // An idle buffer has no picture on its way, so waiting for it would never end.
    if (!b || (!b->waiting && !b->filled)) return NV_ENC_ERR_INVALID_PARAM;
    // Blocks like the driver until the picture is encoded.
    s->cv.wait(lock, [&] { return b->filled || s->broken || s->quit; });
    // A picture finished before the encoder broke is still handed out. Only an unfinished one
    // becomes an error.
    if (!b->filled) return NV_ENC_ERR_GENERIC;
    // Points into the buffer's own storage, which stays intact until fakeUnlockBitstream clears it
    // or the buffer is destroyed.
    p->bitstreamBufferPtr = b->data.data();
    p->bitstreamSizeInBytes = static_cast<uint32_t>(b->data.size());
    p->outputTimeStamp = b->stamp;
    p->outputDuration = 1;
    p->pictureType = b->type;
    p->pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    // Released before the injection checks, so failMutex is not taken inside a session's mutex.
    lock.unlock();
    // A driver gone wrong: sizes and time stamps no picture can have.
    if (injected("size")) p->bitstreamSizeInBytes = 0xFFFFFFF0u;
    // Here and for "size", the rule's status serves as a yes or no. The lock still succeeds, and
    // the data pointer still refers to the real picture.
    if (injected("stamp")) p->outputTimeStamp = uint64_t{1} << 62;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI fakeUnlockBitstream(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
    Session* s = sessionOf(encoder);
    if (!s) return NV_ENC_ERR_INVALID_PTR;
    std::lock_guard<std::mutex> lock(s->m);
    Bitstream* b = s->output(buffer);
    if (!b || !b->filled) return NV_ENC_ERR_INVALID_PARAM;
    // Makes the buffer acceptable to fakeEncode again.
    b->filled = false;
    b->data.clear();
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI fakeReconfigure(void* encoder, NV_ENC_RECONFIGURE_PARAMS* p) {
    Session* s = sessionOf(encoder);
    if (!s || !p || !p->reInitEncodeParams.encodeConfig) return NV_ENC_ERR_INVALID_PTR;
    if (p->version != NV_ENC_RECONFIGURE_PARAMS_VER) return NV_ENC_ERR_INVALID_VERSION;
    if (int st = injected("reconfigure")) return static_cast<NVENCSTATUS>(st);
    bump("reconfigures");
    record("resetEncoder", p->resetEncoder);
    record("forceIDR", p->forceIDR);
    // The whole configuration is recorded, but only the average bit rate below takes effect. Size,
    // frame rate and GOP stay as initialised.
    recordConfig(p->reInitEncodeParams);
    std::lock_guard<std::mutex> lock(s->m);
    // Applies to pictures submitted from now on, through Job::kbps. drain reads it directly for
    // filler, so padding follows the new rate at once.
    s->kbps = static_cast<int>(p->reInitEncodeParams.encodeConfig->rcParams.averageBitRate / 1000);
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI fakeDestroyEncoder(void* encoder) {
    Session* s = sessionOf(encoder);
    if (!s) return NV_ENC_ERR_INVALID_PTR;
    {
        // Off the list first, so later calls with this handle are refused.
        std::lock_guard<std::mutex> lock(sessionsMutex);
        for (auto it = sessions.begin(); it != sessions.end(); ++it)
            if (*it == s) {
                sessions.erase(it);
                break;
            }
    }
    {
        std::lock_guard<std::mutex> lock(s->m);
        s->quit = true;
        s->cv.notify_all();
    }
    // Not joinable if the session was never initialised. The context and the queue may be freed
    // only after the worker has stopped using them.
    if (s->worker.joinable()) s->worker.join();
    for (Job& j : s->jobs) av_frame_free(&j.frame);
    avcodec_free_context(&s->ctx);
    delete s;
    bump("destroyed");
    return NV_ENC_SUCCESS;
}

#endif  // FAKE_CUDA_ONLY

void parseFailures(std::map<std::string, FailRule>& rules, const char* text) {
    // "point:status:after,point:status:after"
    std::string all = text;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find(',', pos);
        std::string item = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // If there is no first colon, the search starts at npos and finds nothing, so b is npos as
        // well.
        size_t a = item.find(':'), b = item.find(':', a == std::string::npos ? a : a + 1);
        // "encode:8:5" gives status 8 after five passing calls, so the sixth fails. "encode:8"
        // fails from the first call, and an item without a colon is skipped.
        if (a != std::string::npos) {
            FailRule r;
            r.status = std::atoi(item.c_str() + a + 1);
            r.after = b == std::string::npos ? 0 : std::atoi(item.c_str() + b + 1);
            // A point named twice keeps its last rule.
            rules[item.substr(0, a)] = r;
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
}

// Inside the engine the tests cannot call the functions below: the settings
// come from the environment there.
__attribute__((constructor)) void readEnvironment() {
    // Decimal only: 12.1 is written 193, while "0xC1" would read as 0. maxVersion is initialised
    // at compile time, so nothing overwrites this value later.
    if (const char* v = std::getenv("MIVORA_FAKE_NVENC_MAX_VERSION")) maxVersion = static_cast<uint32_t>(std::atoi(v));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void fakeNvencSet(uint32_t version, int versionResult, int createResult) {
    // Takes effect at the next call of the two NvEncodeAPI functions. Sessions already open are
    // not touched.
    maxVersion = version;
    versionStatus = versionResult;
    createStatus = createResult;
}

__attribute__((visibility("default"))) int fakeNvencCreateCalls() { return createCalls.load(); }

// The call number `after` (0: the next) of `point` answers `status` (0
// clears). Points: cuda, session, preset, init, input, bitstream, map,
// encode, eos, lock, reconfigure; size and stamp corrupt a locked picture.
__attribute__((visibility("default"))) void fakeNvencFail(const char* point, int status, int after) {
    std::lock_guard<std::mutex> lock(failMutex);
    // Replaces any earlier rule and starts its count at zero, so `after` is counted from this
    // moment.
    failRules()[point] = FailRule{status, after, 0};
}

__attribute__((visibility("default"))) void fakeNvencClearFailures() {
    std::lock_guard<std::mutex> lock(failMutex);
    // Also drops the rules that came from the environment, which is not read again.
    failRules().clear();
}

__attribute__((visibility("default"))) void fakeNvencPause(int on) {
    paused = on != 0;
#ifndef FAKE_CUDA_ONLY
    // Held through the loop because fakeDestroyEncoder takes it to remove a session before
    // deleting it, so none can vanish while being woken.
    std::lock_guard<std::mutex> lock(sessionsMutex);
    for (Session* s : sessions) pauseWake(*s);
#endif
}

// What the engine last asked for ("gop", "averageBitRate", ...) or counts
// ("sessions", "pictures", "reconfigures", "eos", "destroyed"); -1 unknown.
__attribute__((visibility("default"))) int64_t fakeNvencValue(const char* key) {
    std::lock_guard<std::mutex> lock(valueMutex);
    auto it = values.find(key);
    return it == values.end() ? -1 : it->second;
}

#ifndef FAKE_CUDA_ONLY
__attribute__((visibility("default"))) NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
    *version = maxVersion.load();
    // The version is written whatever the status, so a caller has to check the result before using
    // it.
    return static_cast<NVENCSTATUS>(versionStatus.load());
}

__attribute__((visibility("default"))) NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
    // Counted before any check, so refused attempts show in fakeNvencCreateCalls too.
    createCalls.fetch_add(1);
    if (!list || list->version != NV_ENCODE_API_FUNCTION_LIST_VER) return NV_ENC_ERR_INVALID_VERSION;
    if (createStatus.load() != NV_ENC_SUCCESS) return static_cast<NVENCSTATUS>(createStatus.load());
    // Only the entries below are set. The rest of the caller's table keeps what it held, and a
    // refused call changes none of it.
    list->nvEncOpenEncodeSessionEx = fakeOpenSession;
    list->nvEncGetEncodePresetConfigEx = fakePreset;
    list->nvEncInitializeEncoder = fakeInitialize;
    list->nvEncCreateInputBuffer = fakeCreateInput;
    list->nvEncDestroyInputBuffer = fakeDestroyInput;
    list->nvEncLockInputBuffer = fakeLockInput;
    list->nvEncUnlockInputBuffer = fakeUnlockInput;
    list->nvEncCreateBitstreamBuffer = fakeCreateBitstream;
    list->nvEncDestroyBitstreamBuffer = fakeDestroyBitstream;
    list->nvEncEncodePicture = fakeEncode;
    list->nvEncLockBitstream = fakeLockBitstream;
    list->nvEncUnlockBitstream = fakeUnlockBitstream;
    list->nvEncReconfigureEncoder = fakeReconfigure;
    list->nvEncDestroyEncoder = fakeDestroyEncoder;
    return NV_ENC_SUCCESS;
}
#endif

__attribute__((visibility("default"))) CUresult CUDAAPI cuInit(unsigned int) {
    // The "cuda" point fails here only. Zero from injected() is CUDA_SUCCESS.
    return static_cast<CUresult>(injected("cuda"));
}
__attribute__((visibility("default"))) CUresult CUDAAPI cuDeviceGet(CUdevice* device, int ordinal) {
    if (!device || ordinal != 0) return static_cast<CUresult>(101);  // invalid device
    *device = 0;
    return CUDA_SUCCESS;
}
__attribute__((visibility("default"))) CUresult CUDAAPI cuCtxCreate_v2(CUcontext* ctx, unsigned int, CUdevice) {
    if (!ctx) return static_cast<CUresult>(1);
    *ctx = fakeContext();
    // Every creation hands out the same handle, so tests tell creations and destructions apart by
    // the two counters.
    bump("contexts");
    return CUDA_SUCCESS;
}
__attribute__((visibility("default"))) CUresult CUDAAPI cuCtxDestroy_v2(CUcontext ctx) {
    if (ctx != fakeContext()) return static_cast<CUresult>(201);  // invalid context
    // Nothing is freed, and the handle stays valid for other calls.
    bump("contextsDestroyed");
    return CUDA_SUCCESS;
}
__attribute__((visibility("default"))) CUresult CUDAAPI cuCtxPushCurrent_v2(CUcontext ctx) {
    return ctx == fakeContext() ? CUDA_SUCCESS : static_cast<CUresult>(201);
}
__attribute__((visibility("default"))) CUresult CUDAAPI cuCtxPopCurrent_v2(CUcontext* ctx) {
    // No stack of contexts is kept: a pop succeeds and gives the one context even without a push
    // before it.
    if (ctx) *ctx = fakeContext();
    return CUDA_SUCCESS;
}

}  // extern "C"
