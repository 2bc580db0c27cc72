/*
 * Turns media files, addresses and capture devices into BGRA pictures and stereo float samples
 * through libav. An AvInput is opened first, then a decoder on one of its streams; packets go from
 * read to send, and pictures or samples are taken with receive until it asks for more input.
 * AvVideoReader runs that loop for one video stream, while AvH264Decoder takes bare H.264 bytes
 * from its caller and needs no input. Times are counted in 100 ns ticks from the stream's start,
 * except that AvH264Decoder hands back the caller's own stamps. Failures come back as libav's
 * negative codes.
 */
#include "libs/media/av_decode.h"

#include "libs/common/log.h"
#include "libs/seams/audio_format.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

// Callers compare results with these two constants without libav's headers, so the build stops if
// either ever differs from the library's value.
static_assert(kAvEof == AVERROR_EOF);
static_assert(kAvAgain == AVERROR(EAGAIN));

namespace {

// One tick is 100 ns, ten million to the second.
constexpr AVRational kTicks{1, 10000000};

// A stream that gives no start time counts from 0.
int64_t streamStart(const AVStream* st) { return st->start_time != AV_NOPTS_VALUE ? st->start_time : 0; }

int64_t ticksOf(int64_t pts, int64_t start, int num, int den) {
    // Tested before the subtraction: the "no time" mark is the smallest int64_t, and taking a
    // positive start from it would overflow.
    if (pts == AV_NOPTS_VALUE) return kNoStamp;
    // With a time base of 1/90000, a start of 3600 and a pts of 93600, 90000 units remain: one
    // second, or 10000000 ticks. av_rescale_q rounds to the nearest tick and keeps the product
    // from overflowing.
    return av_rescale_q(pts - start, AVRational{num, den}, kTicks);
}

// The deprecated full-range ("J") formats as their plain twins: swscale
// warns about the former on every context.
AVPixelFormat plainFormat(AVPixelFormat f, bool* fullRange) {
    // The flag is set to true or left alone, never cleared, so callers fill it from the frame's
    // colour range first and either source can make the picture full range.
    switch (f) {
    case AV_PIX_FMT_YUVJ420P: *fullRange = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: *fullRange = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: *fullRange = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: *fullRange = true; return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: *fullRange = true; return AV_PIX_FMT_YUV411P;
    default: return f;
    }
}

int swsColorspace(AVColorSpace cs) {
    switch (cs) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return SWS_CS_DEFAULT;  // BT.601, and whatever does not say
    }
}

// c * a / 255, rounded, for a, c in 0..255.
inline uint8_t mulAlpha(unsigned c, unsigned a) {
    // Divides by 255 without a division. For c = 200 and a = 128: t = 25728, t >> 8 = 100, and
    // 25828 >> 8 = 100, the rounded value of 100.39. For 255 and 255 the result is 255, so full
    // values are not darkened.
    unsigned t = c * a + 128;
    return static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

void premultiplyRows(uint8_t* dst, int stride, int w, int h) {
    for (int y = 0; y < h; ++y) {
        uint8_t* p = dst + static_cast<ptrdiff_t>(y) * stride;
        for (int x = 0; x < w; ++x, p += 4) {
            unsigned a = p[3];
            // Opaque pixels would come out unchanged, so they are skipped. The alpha byte itself
            // is never altered.
            if (a == 255) continue;
            p[0] = mulAlpha(p[0], a);
            p[1] = mulAlpha(p[1], a);
            p[2] = mulAlpha(p[2], a);
        }
    }
}

// The last picture size the library itself refused on this thread: sides
// so large that a decoder fails before it asks for a buffer (the library's
// own check) are still reported as too large rather than as damage.
struct RefusedSize {
    bool seen = false;
    unsigned w = 0, h = 0;
};
// The log callback is not told which decoder is at work, so the size passes through this
// per-thread note: send and receive clear it, and noteRefusedSize reads what the library call in
// between left on the same thread.
thread_local RefusedSize refusedSize;

void logCallback(void* avcl, int level, const char* fmt, va_list args) {
    // Compared with the library's unformatted message, so the two sizes can be taken as numbers.
    // If the library worded it differently, the size would simply not be noted.
    if (level <= AV_LOG_ERROR && strcmp(fmt, "Picture size %ux%u is invalid\n") == 0) {
        va_list copy;
        // Reading arguments uses up a va_list, and the original is still needed to format the line
        // below.
        va_copy(copy, args);
        refusedSize.w = va_arg(copy, unsigned);
        refusedSize.h = va_arg(copy, unsigned);
        refusedSize.seen = true;
        va_end(copy);
    }
    // libav's levels grow as messages matter less, so warnings and chatter stop here. The size
    // note above comes first and does not depend on it.
    if (level > AV_LOG_ERROR) return;
    char line[1024];
    int prefix = 1;
    av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &prefix);
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    if (n > 0) logLine("av: %s", line);
}

}  // namespace

std::string avErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) snprintf(text, sizeof text, "error %d", code);
    return text;
}

int packetStream(const AVPacket* packet) { return packet->stream_index; }

std::string avErrorCode(int code) {
    char text[16];
    // The bits are printed as unsigned: -22 becomes "0xFFFFFFEA".
    snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

void routeAvLogToLog() {
    // Also how refused picture sizes are seen (noteRefusedSize).
    static std::once_flag once;
    // The callback belongs to the whole process, so it is set once however many inputs are opened.
    std::call_once(once, [] { av_log_set_callback(logCallback); });
}

// Calls that take the address of a pointer clear just this local copy; the owning smart pointer
// drops its own. Closing a context leaves a caller's AVIOContext open, which is why AvInput holds
// that one separately in io_.
void AvFree::operator()(AVFormatContext* p) const { avformat_close_input(&p); }
void AvFree::operator()(AVIOContext* p) const { avio_closep(&p); }
void AvFree::operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
void AvFree::operator()(AVFrame* p) const { av_frame_free(&p); }
void AvFree::operator()(AVPacket* p) const { av_packet_free(&p); }
void AvFree::operator()(SwsContext* p) const { sws_freeContext(p); }
void AvFree::operator()(SwrContext* p) const { swr_free(&p); }
void AvFree::operator()(AVBufferRef* p) const { av_buffer_unref(&p); }

AvFramePtr makeAvFrame() {
    AVFrame* f = av_frame_alloc();
    // Running out of memory ends the program here, so the decoders can use their frames without
    // testing for null.
    if (!f) abort();
    return AvFramePtr(f);
}

AvPacketPtr makeAvPacket() {
    AVPacket* p = av_packet_alloc();
    if (!p) abort();
    return AvPacketPtr(p);
}

// ---- AvInput ----

namespace {

// Finds a whole entry of a comma-separated list: "png" is not found in "png_pipe,gif", but "gif"
// is. After the last entry the position goes past the list's size, which ends the loop.
bool listed(const std::string& list, const char* name) {
    size_t at = 0;
    const size_t n = strlen(name);
    while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        if (end - at == n && list.compare(at, n, name) == 0) return true;
        at = end + 1;
    }
    return false;
}

// libav's interrupt callback over an atomic flag.
int interruptRequested(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; }

}  // namespace

int AvInput::open(const std::string& pathOrUrl, const AvInputOptions& options) {
    routeAvLogToLog();
    // The context goes first, since it may still read through io_. The error paths below keep the
    // same order.
    ctx_.reset();
    io_.reset();
    // A path goes through the file protocol by name: "a:b.png" must not
    // read as the protocol "a".
    std::string url = pathOrUrl.find("://") == std::string::npos ? "file:" + pathOrUrl : pathOrUrl;
    const AVInputFormat* format = nullptr;
    int rc = 0;
    if (!options.formats.empty()) {
        // Probe the bytes ourselves: the library's own probe also scores
        // the file name and would pick the file-sequence demuxer for
        // "photo.jpg", which the list then refuses.
        AVDictionary* ioOpts = nullptr;
        if (!options.protocols.empty()) av_dict_set(&ioOpts, "protocol_whitelist", options.protocols.c_str(), 0);
        AVIOContext* io = nullptr;
        AVIOInterruptCB cb{interruptRequested, const_cast<std::atomic<bool>*>(options.interrupt)};
        // The callback keeps a pointer to the interrupt flag, so the flag must live as long as
        // this input, not just through the opening.
        rc = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, options.interrupt ? &cb : nullptr, &ioOpts);
        av_dict_free(&ioOpts);
        if (rc < 0) return rc;
        io_.reset(io);
        // The empty name leaves the decision to the content. Probing puts the bytes it read back
        // in front, so the demuxer opened below still starts at the beginning.
        rc = av_probe_input_buffer2(io, &format, "", nullptr, 0, 0);
        // A format that is not listed is reported as invalid data, the same as content nothing
        // recognises.
        if (rc >= 0 && (!format || !listed(options.formats, format->name))) rc = AVERROR_INVALIDDATA;
        if (rc < 0) {
            io_.reset();
            return rc;
        }
    }
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) {
        io_.reset();
        return AVERROR(ENOMEM);
    }
    AVDictionary* opts = nullptr;
    if (!options.formats.empty()) av_dict_set(&opts, "format_whitelist", options.formats.c_str(), 0);
    // Set again for the context, as a demuxer may open further addresses by itself and those must
    // keep to the same protocols.
    if (!options.protocols.empty()) av_dict_set(&opts, "protocol_whitelist", options.protocols.c_str(), 0);
    // An option of the MP4/MOV demuxer. Other demuxers leave it in the dictionary, which is freed
    // after opening without being checked.
    if (options.ignoreEditList) av_dict_set(&opts, "ignore_editlist", "1", 0);
    if (options.interrupt)
        ctx->interrupt_callback = AVIOInterruptCB{interruptRequested, const_cast<std::atomic<bool>*>(options.interrupt)};
    if (io_) ctx->pb = io_.get();  // ours: the context does not close it
    rc = avformat_open_input(&ctx, io_ ? "" : url.c_str(), format, &opts);  // frees ctx on failure
    av_dict_free(&opts);
    if (rc < 0) {
        io_.reset();
        return rc;
    }
    // Taken over only now: a failed open has already freed the context, and owning it earlier
    // would free it twice.
    ctx_.reset(ctx);
    if (options.findStreamInfo) {
        // Reads ahead for details the header may lack, such as sizes or frame rates. It costs time
        // and input, hence the option to go without.
        rc = avformat_find_stream_info(ctx, nullptr);
        if (rc < 0) {
            ctx_.reset();
            io_.reset();
            return rc;
        }
    }
    return 0;
}

int AvInput::openDevice(const std::string& format, const std::string& device,
                        const std::vector<std::pair<std::string, std::string>>& options,
                        const std::atomic<bool>* interrupt) {
    routeAvLogToLog();
    static std::once_flag devices;
    // Capture formats are unknown to av_find_input_format until libavdevice has registered them,
    // which is needed once per process.
    std::call_once(devices, [] { avdevice_register_all(); });
    ctx_.reset();
    io_.reset();
    const AVInputFormat* input = av_find_input_format(format.c_str());
    if (!input) return AVERROR_DEMUXER_NOT_FOUND;
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) return AVERROR(ENOMEM);
    if (interrupt) ctx->interrupt_callback = AVIOInterruptCB{interruptRequested, const_cast<std::atomic<bool>*>(interrupt)};
    AVDictionary* opts = nullptr;
    // Options the device does not know stay in the dictionary and are dropped with it, not
    // reported.
    for (const auto& [key, value] : options) av_dict_set(&opts, key.c_str(), value.c_str(), 0);
    int rc = avformat_open_input(&ctx, device.c_str(), input, &opts);  // frees ctx on failure
    av_dict_free(&opts);
    if (rc < 0) return rc;
    ctx_.reset(ctx);
    return 0;
}

int AvInput::bestStream(AvMediaKind kind) const {
    if (!ctx_) return -1;
    int i = av_find_best_stream(ctx_.get(), kind == AvMediaKind::Video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO, -1,
                                -1, nullptr, 0);
    // The library's reason, no such stream or no decoder for it, is folded into -1.
    if (i < 0) return -1;
    // A cover picture inside a sound file is not a video.
    if (kind == AvMediaKind::Video && (ctx_->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)) return -1;
    return i;
}

int AvInput::read(AVPacket* packet) {
    if (!ctx_) return AVERROR(EINVAL);
    // av_read_frame overwrites the packet without releasing what it held, so a caller may pass the
    // same packet again and again.
    av_packet_unref(packet);
    return av_read_frame(ctx_.get(), packet);
}

int AvInput::seek(int64_t ticks) {
    if (!ctx_) return AVERROR(EINVAL);
    // Stream -1 in the seek below means microseconds: 15000000 ticks (1.5 s) become 1500000.
    // Negative times count as 0.
    int64_t ts = av_rescale_q(std::max<int64_t>(ticks, 0), kTicks, AVRational{1, AV_TIME_BASE});
    // Ticks count from the start of the media, while the library counts from the file's own first
    // time.
    if (ctx_->start_time != AV_NOPTS_VALUE) ts += ctx_->start_time;
    // Backward lands on a key frame at or before the target, so the pictures that follow may be
    // earlier than asked for. Decoders must be flushed afterwards.
    return av_seek_frame(ctx_.get(), -1, ts, AVSEEK_FLAG_BACKWARD);
}

int64_t AvInput::durationTicks() const {
    // Unknown and nonsensical lengths both give 0, which callers read as "not known".
    if (!ctx_ || ctx_->duration == AV_NOPTS_VALUE || ctx_->duration <= 0) return 0;
    return av_rescale_q(ctx_->duration, AVRational{1, AV_TIME_BASE}, kTicks);
}

std::string AvInput::codecName(int stream) const {
    if (!ctx_ || stream < 0 || stream >= static_cast<int>(ctx_->nb_streams)) return {};
    const char* name = avcodec_get_name(ctx_->streams[stream]->codecpar->codec_id);
    return name ? name : "";
}

int AvInput::rotation(int stream) const {
    if (!ctx_ || stream < 0 || stream >= static_cast<int>(ctx_->nb_streams)) return 0;
    const AVStream* st = ctx_->streams[stream];
    size_t size = 0;
    const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    // A display matrix is nine 32-bit numbers; shorter data would be read past its end.
    if (!m || size < 9 * sizeof(int32_t)) return 0;
    const double deg = av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
    // A matrix that describes no rotation gives NaN, which must not reach the conversion to an
    // integer.
    if (!std::isfinite(deg)) return 0;
    int r = static_cast<int>(std::lround(deg)) % 360;
    // The remainder keeps its sign in C++, so -90 is brought to 270 and the result lies in 0..359.
    return r < 0 ? r + 360 : r;
}

double AvInput::frameRate(int stream) const {
    if (!ctx_ || stream < 0 || stream >= static_cast<int>(ctx_->nb_streams)) return 0;
    const AVStream* st = ctx_->streams[stream];
    // The average rate is preferred, and the library's guessed base rate serves when there is
    // none. 30000/1001 gives about 29.97.
    AVRational r = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate : st->r_frame_rate;
    return r.num > 0 && r.den > 0 ? av_q2d(r) : 0;
}

int64_t AvInput::toTicks(int stream, int64_t pts) const {
    if (!ctx_ || stream < 0 || stream >= static_cast<int>(ctx_->nb_streams)) return kNoStamp;
    const AVStream* st = ctx_->streams[stream];
    return ticksOf(pts, streamStart(st), st->time_base.num, st->time_base.den);
}

// ---- shared decoder set-up ----

namespace {

// Shared by the video and audio decoders. `out` is set at the very end, so a failure at any step
// leaves the caller's pointer as it was and frees the half-made context.
int openDecoder(const AvInput& input, int stream, AvCodecPtr& out, const AvDecoderOptions& options, void* opaque,
                int (*getBuffer)(AVCodecContext*, AVFrame*, int)) {
    AVFormatContext* fmt = input.get();
    if (!fmt || stream < 0 || stream >= static_cast<int>(fmt->nb_streams)) return AVERROR_STREAM_NOT_FOUND;
    const AVStream* st = fmt->streams[stream];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return AVERROR_DECODER_NOT_FOUND;
    AvCodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return AVERROR(ENOMEM);
    int rc = avcodec_parameters_to_context(ctx.get(), st->codecpar);
    if (rc < 0) return rc;
    // Tells the decoder the unit of the packets' times, which it needs when it has to adjust or
    // derive a time itself.
    ctx->pkt_timebase = st->time_base;
    ctx->thread_count = options.threads;
    // TIFF's decoder fails valid files under "explode" (any tag it does not
    // know); it reports real damage as errors anyway.
    if (options.strict && codec->id != AV_CODEC_ID_TIFF) ctx->err_recognition |= AV_EF_EXPLODE | AV_EF_CRCCHECK;
    if (getBuffer) {
        // The library hands `opaque` back to the buffer hook, and both have to be in place before
        // avcodec_open2, which may already start worker threads.
        ctx->opaque = opaque;
        ctx->get_buffer2 = getBuffer;
    }
    rc = avcodec_open2(ctx.get(), codec, nullptr);
    if (rc < 0) return rc;
    out = std::move(ctx);
    return 0;
}

}  // namespace

// ---- AvVideoDecoder ----

int AvVideoDecoder::getBuffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
    // The context keeps this object's address, so a decoder opened with a size limit must stay
    // where it is in memory.
    auto* self = static_cast<AvVideoDecoder*>(ctx->opaque);
    // Called once the picture's size is known but before its pixels have memory, so an oversized
    // picture costs none. Each side is tested by itself: with a limit of 8192, 8193 x 1 is
    // refused.
    if (frame->width > self->maxSide_ || frame->height > self->maxSide_) {
        self->refusedW_ = frame->width;
        self->refusedH_ = frame->height;
        self->tooLarge_ = true;
        return AVERROR(ERANGE);
    }
    return avcodec_default_get_buffer2(ctx, frame, flags);
}

int AvVideoDecoder::open(const AvInput& input, int stream, const AvDecoderOptions& options) {
    ctx_.reset();
    sws_.reset();
    av_frame_unref(frame_.get());
    maxSide_ = options.maxSide;
    tooLarge_ = false;
    // Without a limit the hook is not installed, and the library allocates by its own rules.
    int rc = openDecoder(input, stream, ctx_, options, this, options.maxSide > 0 ? &AvVideoDecoder::getBuffer : nullptr);
    if (rc < 0) return rc;
    clock_.take(input.get(), stream);
    // With a start of 0 the stamps keep the stream's own times instead of counting from its first
    // one.
    if (options.stampsFromZero) clock_.startPts = 0;
    const AVCodecParameters* par = input.get()->streams[stream]->codecpar;
    // What the container states, known before any picture is decoded; width() and height() give
    // the size of the picture last received.
    codedW_ = par->width;
    codedH_ = par->height;
    return 0;
}

int AvVideoDecoder::codedWidth() const { return codedW_; }
int AvVideoDecoder::codedHeight() const { return codedH_; }

int AvVideoDecoder::send(const AVPacket* packet) {
    if (!ctx_) return AVERROR(EINVAL);
    // Cleared before each library call, so that a size refused earlier, perhaps for another
    // decoder on this thread, is not blamed on this one.
    refusedSize.seen = false;
    int rc = avcodec_send_packet(ctx_.get(), packet);
    if (rc < 0) noteRefusedSize();
    return rc;
}

int AvVideoDecoder::receive() {
    if (!ctx_) return AVERROR(EINVAL);
    refusedSize.seen = false;
    int rc = avcodec_receive_frame(ctx_.get(), frame_.get());
    if (rc < 0) noteRefusedSize();
    return rc;
}

void AvVideoDecoder::noteRefusedSize() {
    if (maxSide_ <= 0 || !refusedSize.seen) return;
    // The library can also refuse sizes that are within the limit, such as 0 x 0; those stay
    // ordinary errors.
    if (refusedSize.w <= static_cast<unsigned>(maxSide_) && refusedSize.h <= static_cast<unsigned>(maxSide_)) return;
    // The library reports unsigned sizes, so they are capped to fit the signed fields.
    refusedW_ = static_cast<int>(std::min<unsigned>(refusedSize.w, INT32_MAX));
    refusedH_ = static_cast<int>(std::min<unsigned>(refusedSize.h, INT32_MAX));
    tooLarge_ = true;
}

void AvVideoDecoder::flush() {
    // Drops pictures and references from before a seek. It also ends a drain, so the decoder takes
    // packets again after it has reached the end.
    if (ctx_) avcodec_flush_buffers(ctx_.get());
    av_frame_unref(frame_.get());
}

int AvVideoDecoder::width() const { return frame_->width; }
int AvVideoDecoder::height() const { return frame_->height; }

int64_t AvVideoDecoder::stamp() const {
    return clock_.ticks(frame_->best_effort_timestamp);
}

bool AvVideoDecoder::hasAlpha() const {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame_->format));
    // Palette formats count too, because their colour entries carry an alpha value.
    return d && (d->flags & (AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_PAL));
}

bool AvVideoDecoder::toBgra(uint8_t* dst, int dstStride, int outW, int outH, AlphaMode alpha) {
    const AVFrame* f = frame_.get();
    if (!dst || !f->data[0] || f->width <= 0 || f->height <= 0) return false;
    if (outW <= 0 || outH <= 0) {
        outW = f->width;
        outH = f->height;
    }
    // Four bytes per pixel: a row of 100 pixels needs a stride of at least 400.
    if (dstStride < outW * 4) return false;
    bool fullRange = f->color_range == AVCOL_RANGE_JPEG;
    AVPixelFormat src = plainFormat(static_cast<AVPixelFormat>(f->format), &fullRange);
    const bool scaling = outW != f->width || outH != f->height;
    // Same size: the conversion alone, exact for packed RGB sources.
    int flags = (scaling ? SWS_BICUBIC : SWS_POINT) | SWS_ACCURATE_RND;
    // sws_getCachedContext keeps the old context when the settings match and frees it when they do
    // not, so the smart pointer must let go of it first or it would be freed twice.
    sws_.reset(sws_getCachedContext(sws_.release(), f->width, f->height, src, outW, outH, AV_PIX_FMT_BGRA, flags,
                                    nullptr, nullptr, nullptr));
    if (!sws_) return false;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(src);
    // Only YUV sources need a matrix. RGB and palette pictures already hold colours, and grey ones
    // have fewer than three components.
    if (d && !(d->flags & AV_PIX_FMT_FLAG_RGB) && !(d->flags & AV_PIX_FMT_FLAG_PAL) && d->nb_components >= 3) {
        const int* coefficients = sws_getCoefficients(swsColorspace(f->colorspace));
        // The output is full range, with brightness unchanged (0) and contrast and saturation at
        // 1.0, which is 1 << 16 in this call's fixed-point form.
        sws_setColorspaceDetails(sws_.get(), coefficients, fullRange ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 0, 1 << 16, 1 << 16);
    }
    uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
    int strides[4] = {dstStride, 0, 0, 0};
    int rows = sws_scale(sws_.get(), f->data, f->linesize, 0, f->height, planes, strides);
    if (rows != outH) return false;
    // Comes after scaling, in place, on the finished output rows. Sources without alpha are opaque
    // and skip the pass.
    if (alpha == AlphaMode::Premultiplied && hasAlpha()) premultiplyRows(dst, dstStride, outW, outH);
    return true;
}

bool AvVideoDecoder::toBgra(std::vector<uint8_t>& dst, int outW, int outH, AlphaMode alpha) {
    if (outW <= 0 || outH <= 0) {
        outW = frame_->width;
        outH = frame_->height;
    }
    if (outW <= 0 || outH <= 0) return false;
    // Resizing keeps the vector's memory when it is large enough, so a buffer handed in again
    // costs no allocation. The cast comes first so the product is not computed as an int.
    dst.resize(static_cast<size_t>(outW) * outH * 4);
    return toBgra(dst.data(), outW * 4, outW, outH, alpha);
}

// ---- AvStreamClock ----

void AvStreamClock::take(const AVFormatContext* fmt, int index) {
    const AVStream* st = fmt->streams[index];
    stream = index;
    // The values are copied, so the clock goes on working without the format context.
    startPts = streamStart(st);
    tbNum = st->time_base.num;
    tbDen = st->time_base.den;
}

int64_t AvStreamClock::ticks(int64_t pts) const { return ticksOf(pts, startPts, tbNum, tbDen); }

// ---- AvAudioDecoder ----

int AvAudioDecoder::open(const AvInput& input, int stream, bool stampsFromZero) {
    ctx_.reset();
    swr_.reset();
    drained_ = false;
    swrRate_ = 0;
    int rc = openDecoder(input, stream, ctx_, AvDecoderOptions{}, nullptr, nullptr);
    if (rc < 0) return rc;
    clock_.take(input.get(), stream);
    if (stampsFromZero) clock_.startPts = 0;
    return 0;
}

int AvAudioDecoder::send(const AVPacket* packet) {
    if (!ctx_) return AVERROR(EINVAL);
    return avcodec_send_packet(ctx_.get(), packet);
}

int AvAudioDecoder::ensureResampler(const AVFrame* f) {
    const int channels = f->ch_layout.nb_channels;
    // A channel mask exists just for the native order; other layouts are told apart here by their
    // channel count alone, with 0 as the mask.
    const uint64_t layout = f->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? f->ch_layout.u.mask : 0;
    // Runs for each frame and normally ends here. A stream may change its rate, format or channels
    // midway, and then a new converter is built.
    if (swr_ && swrRate_ == f->sample_rate && swrFormat_ == f->format && swrChannels_ == channels &&
        swrLayout_ == layout)
        return 0;
    if (channels <= 0 || f->sample_rate <= 0) return AVERROR_INVALIDDATA;
    AVChannelLayout in;
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        // The stream says how many channels it has but not which, so the usual layout for that
        // number is assumed: two become left and right.
        av_channel_layout_default(&in, channels);
    } else if (av_channel_layout_copy(&in, &f->ch_layout) < 0) {
        return AVERROR(ENOMEM);
    }
    AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
    SwrContext* swr = nullptr;
    int rc = swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_FLT, kSampleRate, &in, static_cast<AVSampleFormat>(f->format),
                                 f->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    if (rc < 0) return rc;
    // Owned from here so that the error returns below free it. swr_ is replaced after swr_init has
    // succeeded, so a failure leaves the earlier converter in place.
    AvSwrPtr owned(swr);
    // A mono source plays at full level on both sides, as the WAV clips do
    // (the library's own matrix lowers it by 3 dB).
    if (channels == 1) {
        // One gain for each pair of output side and input channel. It has to be set before
        // swr_init, which fixes the mixing.
        const double matrix[2] = {1.0, 1.0};
        rc = swr_set_matrix(swr, matrix, 1);
        if (rc < 0) return rc;
    }
    rc = swr_init(swr);
    if (rc < 0) return rc;
    swr_ = std::move(owned);
    swrRate_ = f->sample_rate;
    swrFormat_ = f->format;
    swrChannels_ = channels;
    swrLayout_ = layout;
    return 0;
}

int AvAudioDecoder::receive(std::vector<float>& out, int64_t* stamp) {
    if (!ctx_) return AVERROR(EINVAL);
    // Later calls end here, so the samples still held in the converter are added just once.
    if (drained_) return AVERROR_EOF;
    int rc = avcodec_receive_frame(ctx_.get(), frame_.get());
    if (rc == AVERROR_EOF) {
        drained_ = true;
        if (swr_) {
            // The converter's delay line holds the last samples.
            int pending = swr_get_out_samples(swr_.get(), 0);
            if (pending > 0) {
                size_t at = out.size();
                out.resize(at + static_cast<size_t>(pending) * kChannels);
                uint8_t* dst = reinterpret_cast<uint8_t*>(out.data() + at);
                int got = swr_convert(swr_.get(), &dst, pending, nullptr, 0);
                out.resize(at + static_cast<size_t>(got > 0 ? got : 0) * kChannels);
            }
        }
        // The end code can come together with samples: the tail has just been appended, so a
        // caller must use what is in `out` before it stops. The stamp is not set for it.
        return AVERROR_EOF;
    }
    if (rc < 0) return rc;
    const AVFrame* f = frame_.get();
    rc = ensureResampler(f);
    if (rc < 0) return rc;
    if (stamp) *stamp = clock_.ticks(f->best_effort_timestamp);
    // An upper bound, not the exact number: the vector grows by this much and is cut back to what
    // swr_convert really wrote.
    int room = swr_get_out_samples(swr_.get(), f->nb_samples);
    // A success that may add nothing, so 0 does not promise new samples.
    if (room <= 0) return 0;
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(room) * kChannels);
    uint8_t* dst = reinterpret_cast<uint8_t*>(out.data() + at);
    int got = swr_convert(swr_.get(), &dst, room, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (got < 0) {
        // Takes the reserved room back, so `out` again holds just what the caller had in it.
        out.resize(at);
        return got;
    }
    out.resize(at + static_cast<size_t>(got) * kChannels);
    return 0;
}

void AvAudioDecoder::flush() {
    if (ctx_) avcodec_flush_buffers(ctx_.get());
    // A fresh converter: the old one's delay line belongs to before the seek.
    swr_.reset();
    // swr_ is gone, so the next frame builds a converter whatever this holds; clearing drained_
    // lets receive deliver again after a rewind from the end.
    swrRate_ = 0;
    drained_ = false;
}

// ---- AvVideoReader ----

int AvVideoReader::open(const std::string& pathOrUrl, const AvInputOptions& input, const AvDecoderOptions& decoder) {
    inputEnded_ = false;
    int rc = input_.open(pathOrUrl, input);
    if (rc < 0) return rc;
    int stream = input_.bestStream(AvMediaKind::Video);
    // The input stays open here, which lets a caller tell a file without a usable picture stream
    // from one that did not open.
    if (stream < 0) return AVERROR_STREAM_NOT_FOUND;
    return decoder_.open(input_, stream, decoder);
}

int AvVideoReader::rewind() {
    int rc = input_.seek(0);
    if (rc < 0) return rc;
    // Flushed after the seek has succeeded, so a failed seek leaves the decoder as it was.
    decoder_.flush();
    inputEnded_ = false;
    return 0;
}

int AvVideoReader::next() {
    for (;;) {
        // Asks the decoder before reading more, since one packet can yield several pictures.
        // EAGAIN means it needs input; a picture, the end or an error goes straight to the caller.
        int rc = decoder_.receive();
        if (rc != AVERROR(EAGAIN)) return rc;
        if (inputEnded_) return AVERROR_EOF;
        rc = input_.read(packet_.get());
        if (rc == AVERROR_EOF) {
            inputEnded_ = true;
            // A null packet tells the decoder that no more will come. The loop then collects the
            // pictures it held back for reordering, until receive reports the end.
            decoder_.send(nullptr);
            continue;
        }
        if (rc < 0) return rc;
        // Sound and other streams are passed over; the next read releases the packet.
        if (packet_->stream_index != decoder_.stream()) continue;
        rc = decoder_.send(packet_.get());
        av_packet_unref(packet_.get());
        if (rc < 0 && rc != AVERROR(EAGAIN)) return rc;
    }
}

// ---- AvH264Decoder ----

namespace {

AVPixelFormat pickVaapi(AVCodecContext*, const AVPixelFormat* formats) {
    // The library's list ends with AV_PIX_FMT_NONE. If VAAPI is not offered, its first entry is
    // taken.
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
        if (*f == AV_PIX_FMT_VAAPI) return *f;
    return formats[0];
}

}  // namespace

int AvH264Decoder::open(bool tryHardware) {
    ctx_.reset();
    hw_.reset();
    sws_.reset();
    current_ = nullptr;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return AVERROR_DECODER_NOT_FOUND;
    ctx_.reset(avcodec_alloc_context3(codec));
    if (!ctx_) return AVERROR(ENOMEM);
    // Pictures leave the decoder the moment they are decoded; slice
    // threads add no delay, frame threads would add one picture each.
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_type = FF_THREAD_SLICE;
    // 0 lets the library choose the number of threads from the processors it finds.
    ctx_->thread_count = 0;
    if (tryHardware) {
        AVBufferRef* device = nullptr;
        // A machine without a usable VAAPI device is not an error: the decoder is simply opened in
        // software.
        if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) >= 0) {
            hw_.reset(device);
            // The codec context gets a reference of its own and releases it when freed; hw_ keeps
            // the first one.
            ctx_->hw_device_ctx = av_buffer_ref(device);
            ctx_->get_format = pickVaapi;
        }
    }
    const int rc = avcodec_open2(ctx_.get(), codec, nullptr);
    if (rc < 0) {
        ctx_.reset();
        hw_.reset();
    }
    return rc;
}

int AvH264Decoder::send(const uint8_t* data, size_t size, int64_t stamp) {
    if (!ctx_) return AVERROR(EINVAL);
    // Packet sizes are ints, and the library adds padding after the data, so both together must
    // fit.
    if (size > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return AVERROR(EINVAL);
    av_packet_unref(packet_.get());
    int rc = av_new_packet(packet_.get(), static_cast<int>(size));
    if (rc < 0) return rc;
    // The bytes are copied into memory with the padding that decoders may read past the end, so
    // the caller's buffer is free again on return.
    if (size > 0) std::memcpy(packet_->data, data, size);
    packet_->pts = stamp;
    packet_->dts = AV_NOPTS_VALUE;
    return avcodec_send_packet(ctx_.get(), packet_.get());
}

int AvH264Decoder::receive() {
    // Cleared first, so that after a call that gives no picture info() and toBgraRect() find none
    // instead of showing the previous one.
    current_ = nullptr;
    if (!ctx_) return AVERROR(EINVAL);
    int rc = avcodec_receive_frame(ctx_.get(), frame_.get());
    if (rc < 0) return rc;
    if (frame_->format == AV_PIX_FMT_VAAPI) {
        // An empty target frame makes the transfer choose a format and allocate memory for it; the
        // decoded picture itself lies in graphics memory, out of swscale's reach.
        av_frame_unref(cpuFrame_.get());
        rc = av_hwframe_transfer_data(cpuFrame_.get(), frame_.get(), 0);
        if (rc < 0) return rc;
        // The transfer moves pixels alone. The stamp, colour space and range that info() and
        // toBgraRect() read from the copy come from here.
        av_frame_copy_props(cpuFrame_.get(), frame_.get());
        current_ = cpuFrame_.get();
    } else {
        current_ = frame_.get();
    }
    return 0;
}

AvPictureInfo AvH264Decoder::info() const {
    AvPictureInfo i;
    const AVFrame* f = current_;
    if (!f || !ctx_) return i;
    i.codedWidth = ctx_->coded_width;
    i.codedHeight = ctx_->coded_height;
    i.width = f->width;
    i.height = f->height;
    // BT.601 is used when the stream names it, in either of its two forms; a stream that says
    // nothing counts as BT.709. toBgraRect decides the same way, so info() matches the colours
    // drawn.
    i.bt709 = !(f->colorspace == AVCOL_SPC_BT470BG || f->colorspace == AVCOL_SPC_SMPTE170M);
    bool full = f->color_range == AVCOL_RANGE_JPEG;
    // Called for the flag alone: the old "J" formats are full range even when the frame's range
    // field does not say so.
    plainFormat(static_cast<AVPixelFormat>(f->format), &full);
    i.fullRange = full;
    i.stamp = f->pts == AV_NOPTS_VALUE ? kNoStamp : f->pts;
    return i;
}

bool AvH264Decoder::toBgraRect(uint8_t* dst, int dstStride, int x, int y, int w, int h) {
    const AVFrame* f = current_;
    // The target's size is not known here: it must have room for x + w columns and y + h rows.
    if (!f || !dst || w <= 0 || h <= 0 || x < 0 || y < 0 || f->width <= 0 || f->height <= 0) return false;
    bool fullRange = f->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat src = plainFormat(static_cast<AVPixelFormat>(f->format), &fullRange);
    // A phone picture is mostly made smaller: averaging over the area is as
    // sharp there as bicubic and costs half as much on the decoding thread.
    const int flags = (w < f->width || h < f->height) ? SWS_AREA : SWS_BICUBIC;
    sws_.reset(sws_getCachedContext(sws_.release(), f->width, f->height, src, w, h, AV_PIX_FMT_BGRA, flags, nullptr,
                                    nullptr, nullptr));
    if (!sws_) return false;
    const bool bt601 = f->colorspace == AVCOL_SPC_BT470BG || f->colorspace == AVCOL_SPC_SMPTE170M;
    sws_setColorspaceDetails(sws_.get(), sws_getCoefficients(bt601 ? SWS_CS_ITU601 : SWS_CS_ITU709), fullRange ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    // Scaled into a buffer of its own first: the library's vector code may
    // write a few pixels past the end of a row, which in the target would
    // be the bars beside the rectangle.
    const int stride = (w * 4 + 63) & ~63;
    // Rows are rounded up to 64 bytes: for w = 100, 400 becomes 448. The 64 spare bytes leave room
    // to move the start up to a 64-byte boundary, by 48 when the address is 16 past one and by 0
    // when it is on one.
    scratch_.resize(static_cast<size_t>(stride) * h + 64);
    uint8_t* base = scratch_.data() + ((64 - reinterpret_cast<uintptr_t>(scratch_.data()) % 64) % 64);
    uint8_t* planes[4] = {base, nullptr, nullptr, nullptr};
    int strides[4] = {stride, 0, 0, 0};
    if (sws_scale(sws_.get(), f->data, f->linesize, 0, f->height, planes, strides) != h) return false;
    // Copies w * 4 bytes a row and leaves the padding behind, so pixels beside the rectangle keep
    // their values.
    for (int row = 0; row < h; ++row)
        std::memcpy(dst + static_cast<ptrdiff_t>(y + row) * dstStride + static_cast<ptrdiff_t>(x) * 4,
                    base + static_cast<ptrdiff_t>(row) * stride, static_cast<size_t>(w) * 4);
    return true;
}
