// Decoding files (and later network inputs) in process with libavformat and
// libavcodec: the one decoding layer of images, alerts, stingers and media
// sources. Pictures come out as BGRA through libswscale, sound as the
// engine's 48 kHz stereo float through libswresample.
//
// Times are engine ticks (100 ns, ticksPerSecond()), counted from the start of
// the stream (its first time stamp is 0); kNoStamp when a frame has none.
// Failures are the library's negative error code (an AVERROR): avErrorText
// gives its English text for the log, avErrorCode its hexadecimal form for
// the user's texts ("0x%08X" of the 32-bit value).
//
// Not thread-safe: each object is used by one thread at a time (a decoder
// thread owns its input and decoders). The libav headers stay out of this
// one so that users need none of them.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVIOContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
struct SwrContext;
struct AVBufferRef;

constexpr int64_t kNoStamp = std::numeric_limits<int64_t>::min();
// Two codes callers compare with: the end of the input or of a drained
// decoder (AVERROR_EOF), and "take or give more first" (AVERROR(EAGAIN)).
constexpr int kAvEof = -static_cast<int>('E' | ('O' << 8) | ('F' << 16) | (' ' << 24));
constexpr int kAvAgain = -EAGAIN;

// The library's text of an error code ("No such file or directory").
std::string avErrorText(int code);
// The code as the user's texts show it: "0xFFFFFFFE" for -2.
std::string avErrorCode(int code);
// Sends libav's own messages (errors and worse) to the log as "av: ...";
// once per process, any thread.
void routeAvLogToLog();

// Owners of the libav objects: each frees its object with the call the
// library asks for.
struct AvFree {
    void operator()(AVFormatContext* p) const;  // avformat_close_input
    void operator()(AVIOContext* p) const;      // avio_closep
    void operator()(AVCodecContext* p) const;   // avcodec_free_context
    void operator()(AVFrame* p) const;          // av_frame_free
    void operator()(AVPacket* p) const;         // av_packet_free
    void operator()(SwsContext* p) const;       // sws_freeContext
    void operator()(SwrContext* p) const;       // swr_free
    void operator()(AVBufferRef* p) const;      // av_buffer_unref
};
using AvFormatPtr = std::unique_ptr<AVFormatContext, AvFree>;
using AvIoPtr = std::unique_ptr<AVIOContext, AvFree>;
using AvCodecPtr = std::unique_ptr<AVCodecContext, AvFree>;
using AvFramePtr = std::unique_ptr<AVFrame, AvFree>;
using AvPacketPtr = std::unique_ptr<AVPacket, AvFree>;
using AvSwsPtr = std::unique_ptr<SwsContext, AvFree>;
using AvSwrPtr = std::unique_ptr<SwrContext, AvFree>;
using AvBufferPtr = std::unique_ptr<AVBufferRef, AvFree>;

AvFramePtr makeAvFrame();    // never null (aborts on no memory, as the allocator does)
AvPacketPtr makeAvPacket();  // never null
// The stream a packet belongs to.
int packetStream(const AVPacket* packet);

enum class AvMediaKind { Video, Audio };

// Which stream a decoder reads and how its times become engine ticks.
struct AvStreamClock {
    int stream = -1;
    int64_t startPts = 0;  // the stream's first time, in its time base
    int tbNum = 1, tbDen = 1;

    void take(const AVFormatContext* fmt, int index);
    // Ticks of 100 ns from the stream's start; kNoStamp for an unknown time.
    int64_t ticks(int64_t pts) const;
};

struct AvDecoderOptions {
    // 0 lets the library choose; 1 decodes on the calling thread alone.
    int threads = 0;
    // Above 0: pictures with a wider or higher side are refused before
    // their buffer is allocated (the decoder has read the picture's header
    // and asks for a buffer of its size; the request fails and tooLarge()
    // says so). Sides the library refuses by itself before that (about
    // 16k x 16k and up) count as too large too when the decoder runs on
    // the calling thread (threads = 1).
    int maxSide = 0;
    // Damaged data fails the picture instead of being concealed (a cut
    // JPEG would otherwise come out with a grey bottom).
    bool strict = false;
    // Stamps count from the media's time zero, not from the stream's first
    // time (a player that applies edit lists itself needs the raw times).
    bool stampsFromZero = false;
};
enum class AlphaMode { Straight, Premultiplied };

struct AvInputOptions {
    // Comma-separated demuxer names the input may use; empty allows every
    // one. With a list the demuxer is chosen by the bytes alone, never by
    // the name: picture files are opened with the picture demuxers only, so
    // a file named .png that is really a playlist cannot make the engine
    // open other files or hosts, and a name with "%d" in it is no file
    // sequence.
    std::string formats;
    // Comma-separated protocols ("protocol_whitelist"): plain files by
    // default.
    std::string protocols = "file";
    // Read the streams' parameters before use (avformat_find_stream_info).
    // Costs a decode of the first frames; picture files skip it.
    bool findStreamInfo = true;
    // When set, blocking reads of network protocols give up (AVERROR_EXIT)
    // once it turns true, so a stalled address cannot hold its thread for
    // good. Must outlive the input.
    const std::atomic<bool>* interrupt = nullptr;
    // MP4/MOV: leave edit lists to the caller (the demuxer would otherwise
    // shift the times too).
    bool ignoreEditList = false;
};

// One opened input: the demuxer of a file or address.
class AvInput {
public:
    AvInput() = default;
    AvInput(const AvInput&) = delete;
    AvInput& operator=(const AvInput&) = delete;

    // Opens a file (an absolute path, read through the "file:" protocol so
    // that no colon in it names another protocol) or an address with a
    // protocol ("srt://..."). 0 or the library's code.
    int open(const std::string& pathOrUrl, const AvInputOptions& options = {});
    // Opens a capture device through libavdevice: `format` names the
    // device demuxer ("video4linux2", or "lavfi" for a generated test
    // picture), `device` what it opens, `options` its settings
    // ("video_size", "input_format", ...). No stream probing. A blocking
    // read gives up once `interrupt` turns true. 0 or the library's code.
    int openDevice(const std::string& format, const std::string& device,
                   const std::vector<std::pair<std::string, std::string>>& options,
                   const std::atomic<bool>* interrupt);
    bool isOpen() const { return ctx_ != nullptr; }

    // The best stream of a kind (av_find_best_stream), -1 when there is none.
    int bestStream(AvMediaKind kind) const;
    // The next packet of any stream: 0, AVERROR_EOF at the end, or an error.
    // The packet is unreferenced first.
    int read(AVPacket* packet);
    // Moves to the key frame at or before a time (ticks from the media's
    // start); the decoders must be flushed after it. 0 or the library's code.
    int seek(int64_t ticks);
    // The media's duration in ticks; 0 when the input does not say.
    int64_t durationTicks() const;
    // A stream's codec name ("h264", "vp9"), empty for no such stream.
    std::string codecName(int stream) const;
    // Rotation of a stream's pictures in degrees (0..359) as its display
    // matrix gives it (ffprobe's "rotation"); 0 without one.
    int rotation(int stream) const;
    // A stream's picture rate (average, else base); 0 when unknown.
    double frameRate(int stream) const;
    // A time stamp of a stream in ticks from that stream's start; kNoStamp
    // for AV_NOPTS_VALUE.
    int64_t toTicks(int stream, int64_t pts) const;

    AVFormatContext* get() const { return ctx_.get(); }

private:
    AvIoPtr io_;  // the input's own reader when it chose the demuxer itself; outlives ctx_
    AvFormatPtr ctx_;
};

// Decodes one video stream and converts its pictures to BGRA.
class AvVideoDecoder {
public:
    AvVideoDecoder() = default;
    AvVideoDecoder(const AvVideoDecoder&) = delete;
    AvVideoDecoder& operator=(const AvVideoDecoder&) = delete;

    // Opens the stream's decoder. 0 or the library's code.
    int open(const AvInput& input, int stream, const AvDecoderOptions& options = {});
    bool isOpen() const { return ctx_ != nullptr; }
    int stream() const { return clock_.stream; }

    // The picture size the stream's parameters give (0 when the container
    // does not say before decoding).
    int codedWidth() const;
    int codedHeight() const;
    // A picture was refused by maxSide; its size is refusedWidth x
    // refusedHeight.
    bool tooLarge() const { return tooLarge_.load(); }
    int refusedWidth() const { return refusedW_.load(); }
    int refusedHeight() const { return refusedH_.load(); }

    // Hands a packet of this stream to the decoder; null drains it at the
    // end. 0, AVERROR(EAGAIN) when pictures must be taken first, or an
    // error.
    int send(const AVPacket* packet);
    // The next decoded picture into frame(): 0, AVERROR(EAGAIN) when the
    // decoder needs more packets, AVERROR_EOF when drained, or an error.
    int receive();

    // Drops pictures and references held inside, after a seek.
    void flush();

    // The current picture (after receive() returned 0).
    const AVFrame* frame() const { return frame_.get(); }
    int width() const;
    int height() const;
    // Its time in ticks from the stream's start (the best-effort stamp).
    int64_t stamp() const;
    // Whether its pixel format carries alpha.
    bool hasAlpha() const;

    // Converts the current picture to BGRA rows of dstStride bytes at
    // outW x outH (0 x 0: the picture's own size), straight or
    // premultiplied. False when there is no picture or the conversion
    // cannot be made.
    bool toBgra(uint8_t* dst, int dstStride, int outW, int outH, AlphaMode alpha);
    // The same into a packed vector (resized only when the size changes).
    bool toBgra(std::vector<uint8_t>& dst, int outW, int outH, AlphaMode alpha);

private:
    static int getBuffer(AVCodecContext* ctx, AVFrame* frame, int flags);
    void noteRefusedSize();

    AvCodecPtr ctx_;
    AvFramePtr frame_ = makeAvFrame();
    AvSwsPtr sws_;
    AvStreamClock clock_;
    int maxSide_ = 0;
    // Written by the buffer request, which frame threads of the decoder
    // may make.
    std::atomic<bool> tooLarge_{false};
    std::atomic<int> refusedW_{0}, refusedH_{0};
    int codedW_ = 0, codedH_ = 0;
};

// Decodes one audio stream into the engine's format: interleaved stereo
// float at 48 kHz (media/audio_format.h).
class AvAudioDecoder {
public:
    AvAudioDecoder() = default;
    AvAudioDecoder(const AvAudioDecoder&) = delete;
    AvAudioDecoder& operator=(const AvAudioDecoder&) = delete;

    int open(const AvInput& input, int stream, bool stampsFromZero = false);
    bool isOpen() const { return ctx_ != nullptr; }
    int stream() const { return clock_.stream; }

    // As AvVideoDecoder::send.
    int send(const AVPacket* packet);
    // Decodes the next frame and appends its sound, converted, to out
    // (frames = samples / 2). 0, AVERROR(EAGAIN), AVERROR_EOF (after which
    // the converter's last samples have been appended too) or an error.
    // stamp: the frame's time in ticks from the stream's start.
    int receive(std::vector<float>& out, int64_t* stamp = nullptr);
    // Drops the sound held inside (decoder and converter), after a seek.
    void flush();

private:
    int ensureResampler(const AVFrame* f);

    AvCodecPtr ctx_;
    AvFramePtr frame_ = makeAvFrame();
    AvSwrPtr swr_;
    AvStreamClock clock_;
    // What the resampler was made for (a stream may change mid-way).
    int swrRate_ = 0, swrFormat_ = -1, swrChannels_ = 0;
    uint64_t swrLayout_ = 0;
    bool drained_ = false;
};

// An input with the decoder of its best video stream: the reader of
// alerts, stingers and pictures. Packets of other streams are dropped.
class AvVideoReader {
public:
    // Opens the input and its best video stream's decoder. 0 or the
    // library's code (AVERROR_STREAM_NOT_FOUND without a video stream).
    int open(const std::string& pathOrUrl, const AvInputOptions& input = {}, const AvDecoderOptions& decoder = {});
    // The next picture into decoder().frame(): 0, AVERROR_EOF after the last
    // one, or an error (of reading or of one packet's decoding; calling
    // again goes on with the next packet).
    int next();
    // Back to the first picture (a looping alert or media file). 0 or the
    // library's code.
    int rewind();

    AvInput& input() { return input_; }
    AvVideoDecoder& decoder() { return decoder_; }

private:
    AvInput input_;
    AvVideoDecoder decoder_;
    AvPacketPtr packet_ = makeAvPacket();
    bool inputEnded_ = false;
};

// What a decoded live picture is, as the live decoder reports it.
struct AvPictureInfo {
    int codedWidth = 0, codedHeight = 0;  // the decoded frame, macroblocks included
    int width = 0, height = 0;            // the visible picture (cropping applied)
    bool bt709 = true;                    // false: the stream says BT.601
    bool fullRange = false;               // 0-255 rather than 16-235
    int64_t stamp = kNoStamp;             // the time that came in with its access unit
};

// Decodes a raw H.264 stream, one Annex B access unit per call, for the
// least delay: pictures come out as soon as they are decoded, in decoding
// order. On the GPU through VA-API when a render node answers (the picture
// is then copied down for its conversion), otherwise in software.
class AvH264Decoder {
public:
    AvH264Decoder() = default;
    AvH264Decoder(const AvH264Decoder&) = delete;
    AvH264Decoder& operator=(const AvH264Decoder&) = delete;

    // 0 or the library's code. tryHardware: VA-API first.
    int open(bool tryHardware);
    bool isOpen() const { return ctx_ != nullptr; }
    bool onGpu() const { return hw_ != nullptr; }
    // Hands one access unit with its time (any unit, handed back as it is)
    // to the decoder. 0, AVERROR(EAGAIN) when pictures must be taken first,
    // or an error.
    int send(const uint8_t* data, size_t size, int64_t stamp);
    // The next decoded picture: 0, AVERROR(EAGAIN) when more input is
    // needed, or an error.
    int receive();
    AvPictureInfo info() const;
    // Converts the current picture to BGRA (alpha 255) scaled into the
    // rectangle (x, y, w, h) of a buffer whose rows are dstStride bytes;
    // nothing outside the rectangle is written. False when it cannot.
    bool toBgraRect(uint8_t* dst, int dstStride, int x, int y, int w, int h);

private:
    AvCodecPtr ctx_;
    AvBufferPtr hw_;
    AvPacketPtr packet_ = makeAvPacket();
    AvFramePtr frame_ = makeAvFrame();
    AvFramePtr cpuFrame_ = makeAvFrame();  // a VA-API picture copied down
    const AVFrame* current_ = nullptr;
    AvSwsPtr sws_;
    std::vector<uint8_t> scratch_;  // the scaled picture before it goes into its rectangle
};
