/*
 * Checks that a media file can be played here, then decodes its pictures into the player's queue,
 * each due at a time counted in audio samples. The session thread goes through open(), publish(),
 * the start of the sound and the picture loop in that order. A refusal from open() leaves the file
 * to the fallback, while a decode error after it fails the player. The queue and playing_ are
 * shared with pickFrame() under the host's mutex, and two atomic flags tell it when pictures and
 * sound are over.
 */
#include "libs/media/in_process_session.h"

#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "libs/common/text.h"
#include "libs/seams/audio_format.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

constexpr double kRate = kSampleRate;
constexpr size_t kAhead = 4;  // pictures decoded ahead of the render thread
constexpr uint32_t kEFail = 0x80004005;
constexpr int kMaxSide = 16384;

// Ends in a space because the code in hex is appended directly behind it.
const char* const kPictureDecodeFailed = "تعذر فك صورة الملف ";

// A refusal: the file goes to ffmpeg. The reason carries its code in hex.
Failure refusal(const char* reason, uint32_t code) { return Failure{std::string(reason) + " " + errorHex(code), ""}; }

AvInputOptions inputOptions() {
    AvInputOptions o;
    o.ignoreEditList = true;  // the offsets are applied here, once
    return o;
}

}  // namespace

// name_ is made from settings_, as the parameter has been moved from by then. sound_ keeps a
// reference to soundEnded_, so the flag must stay declared before it.
InProcessSession::InProcessSession(Settings settings, Fallback fallback)
    : settings_(std::move(settings)), fallback_(std::move(fallback)), name_(logNameOf(settings_.path)),
      sound_(soundEnded_) {}

// The thread works on the members, so it is joined before they go; destroying a joinable
// std::thread would also terminate the process.
InProcessSession::~InProcessSession() { stop(); }

void InProcessSession::start(SessionHost& host) {
    host_ = &host;
    sessionThread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "mediafile");
        run();
    });
}

void InProcessSession::stop() {
    stopping_.store(true);
    if (host_) {
        // waitForRoom() tests stopping_ and falls asleep under this mutex. Taking it here keeps
        // the wake-up from landing between the two, where it would be lost.
        std::lock_guard<std::mutex> lock(host_->mutex);
        host_->wake.notify_all();
    }
    sound_.stop();
    if (sessionThread_.joinable()) sessionThread_.join();
}

bool InProcessSession::pickFrame(VideoFrame& frame, int64_t now) {
    MediaFrameQueue& queue = host_->queue;
    if (!playing_) return queue.takeFrame(frame, now);
    const bool taken = queue.takeFrameSampled(frame, now);
    // A picture taken makes room, which is what waitForRoom() sleeps for.
    if (taken) host_->wake.notify_all();
    // A file without pictures ends through its sound, once what it pushed
    // has been played. Sound that never started (no channel) does not hold
    // the end back: its loop may wait for a channel for good.
    if (!settings_.loop && hasPicture_ && pictureEnded_.load() && queue.frameQueue.empty() &&
        (!queue.hasAudio || soundEnded_.load() || queue.soundNeverStarted))
        host_->flags.ended.store(true);
    return taken;
}

void InProcessSession::run() {
    if (!host_->checkFileExists(settings_.path)) return;
    Result<OpenedFile> file = open();
    if (!file) {
        logLine("media[%s]: in-process decoder: %s", name_.c_str(), file.failure().reason.c_str());
        // After a stop or a failure already reported, no other session may take the file over.
        if (stopping_.load() || host_->flags.hasFailed.load()) return;
        logLine("media: in-process decoder cannot play %s as it is, using ffmpeg", name_.c_str());
        if (fallback_) host_->handOver(fallback_());
        return;
    }
    // Comes before the sound starts, so the queue knows of the sound before any is pushed.
    publish(*file);
    if (file->hasSound) {
        sound_.start(*host_, InProcessSound::Settings{settings_.path, settings_.loop, endLimit_,
                                                      file->edits.soundOffset, hasPicture_});
    } else {
        soundEnded_.store(true);
    }
    if (hasPicture_) playPictures(*file);
    pictureEnded_.store(true);
}

Result<InProcessSession::OpenedFile> InProcessSession::open() {
    OpenedFile file;
    const int rc = pictures_.input().open(settings_.path, inputOptions());
    if (rc < 0) return refusal("cannot open", static_cast<uint32_t>(rc));
    AvInput& input = pictures_.input();
    const int videoStream = input.bestStream(AvMediaKind::Video);
    file.hasSound = input.bestStream(AvMediaKind::Audio) >= 0;
    hasPicture_ = videoStream >= 0;
    // Forced files skip only these two checks; a file that cannot be opened or decoded is still
    // refused.
    if (hasPicture_ && !settings_.forced) {
        const std::string codec = input.codecName(videoStream);
        if (codec == "vp8" || codec == "vp9") return refusal("VP8/VP9 (alpha is kept by ffmpeg)", 0);
        const int rotation = input.rotation(videoStream);
        if (rotation != 0)
            return refusal("rotated picture (ffmpeg turns it upright)", static_cast<uint32_t>(rotation));
    }
    if (!hasPicture_ && !file.hasSound) return refusal("no audio or video stream", kEFail);

    file.durationMs = static_cast<double>(input.durationTicks()) / 10000.0;
    host_->flags.durationMs.store(file.durationMs);
    // Ticks are 100 ns: 25,000,000 of them are 2500 ms, or 120000 samples at 48 kHz. With 0
    // nothing is cut or padded to the file's length.
    endLimit_ = file.durationMs > 0 ? std::round(file.durationMs * kRate / 1000) : 0;

    file.edits = readEditList(settings_.path);
    if (file.edits.pictureFound || file.edits.soundFound)
        logLine("media[%s]: edit list: picture %+.1f ms, sound %+.1f ms", name_.c_str(),
                file.edits.pictureOffset * 1000, file.edits.soundOffset * 1000);

    if (hasPicture_) {
        if (Result<> r = openPictures(file, videoStream); !r) return r.failure();
    }
    // All checks come before publish(), while the file can still change hands without anything
    // having been shown or heard.
    if (file.hasSound) {
        if (Result<> r = checkSoundDecoder(); !r) return r.failure();
    }
    if (hasPicture_) {
        if (Result<> r = decodeFirstPicture(file); !r) return r.failure();
    }
    return file;
}

Result<> InProcessSession::openPictures(OpenedFile& file, int videoStream) {
    AvDecoderOptions options;
    options.stampsFromZero = true;
    options.maxSide = kMaxSide;
    const int rc = pictures_.decoder().open(pictures_.input(), videoStream, options);
    if (rc < 0) return refusal("no decoder for the picture", static_cast<uint32_t>(rc));
    file.rate = pictures_.input().frameRate(videoStream);
    // The rate becomes a divisor in playPictures(), so a missing or absurd one is replaced.
    if (file.rate < 1 || file.rate > 1000) file.rate = 30;
    fitOutputSize(pictures_.decoder().codedWidth(), pictures_.decoder().codedHeight(), settings_.limits.maxWidth,
                  settings_.limits.maxHeight, &file.width, &file.height);
    return {};
}

Result<> InProcessSession::checkSoundDecoder() {
    // Checked here so that a refusal still leaves the file to ffmpeg; the
    // sound opens its own reader.
    AvInput soundInput;
    if (soundInput.open(settings_.path, inputOptions()) < 0) return refusal("cannot open for sound", kEFail);
    AvAudioDecoder check;
    const int rc = check.open(soundInput, soundInput.bestStream(AvMediaKind::Audio), true);
    if (rc < 0) return refusal("no decoder for the sound", static_cast<uint32_t>(rc));
    return {};
}

Result<> InProcessSession::decodeFirstPicture(OpenedFile& file) {
    const int rc = pictures_.next();
    if (rc == kAvEof) return refusal("no picture in the file", kEFail);
    if (rc < 0) return refusal("cannot decode the picture", static_cast<uint32_t>(rc));
    // The coded size gave no output size when the decoder was opened, so the size of the first
    // decoded picture is used.
    if (file.width == 0)
        fitOutputSize(pictures_.decoder().width(), pictures_.decoder().height(), settings_.limits.maxWidth,
                      settings_.limits.maxHeight, &file.width, &file.height);
    return {};
}

void InProcessSession::publish(const OpenedFile& file) {
    const std::string decoder = hasPicture_ ? "mf-cpu" : "mf-audio";
    {
        std::lock_guard<std::mutex> lock(host_->mutex);
        MediaFrameQueue& queue = host_->queue;
        queue.frameWidth = static_cast<uint32_t>(file.width);
        queue.frameHeight = static_cast<uint32_t>(file.height);
        queue.hasAudio = file.hasSound;
        queue.setRate(file.rate);
        queue.decoderName = decoder;
        // Set under the same lock as the format, so pickFrame() turns to the sampled clock only
        // with the queue ready for it.
        playing_ = true;
    }
    host_->setDecoderName(decoder);
    host_->flags.keepAlpha.store(false);
    logLine("media[%s]: playing with %s, %ux%u @ %.2f fps, %.1f s, sound %s", name_.c_str(), decoder.c_str(),
            static_cast<unsigned>(file.width), static_cast<unsigned>(file.height), file.rate, file.durationMs / 1000,
            file.hasSound ? "yes" : "no");
}

bool InProcessSession::waitForRoom() {
    std::unique_lock<std::mutex> lock(host_->mutex);
    MediaFrameQueue& queue = host_->queue;
    // Late pictures are dropped before the wait, as they would hold places in a full queue, and
    // again after it, since up to 10 ms have passed.
    queue.dropLateSampled(monotonicTicks());
    host_->wake.wait_for(lock, std::chrono::milliseconds(10),
                         [&] { return stopping_.load() || queue.frameQueue.size() < kAhead; });
    if (stopping_.load()) return false;
    queue.dropLateSampled(monotonicTicks());
    return queue.frameQueue.size() < kAhead;
}

void InProcessSession::playPictures(const OpenedFile& file) {
    // The length of one picture in samples: 48000 / 25 = 1920 at 25 fps.
    const double frameLen = kRate / file.rate;
    const double videoOffset = file.edits.pictureOffset * kRate;
    double loopOffset = 0, passEnd = 0;
    bool pending = true;  // the picture decoded by the checks is the first one
    while (!stopping_.load() && !host_->flags.hasFailed.load()) {
        // Going round at least every 10 ms also notices a failure, which the wait itself does not
        // test.
        if (!waitForRoom()) continue;
        if (!pending) {
            const int rc = pictures_.next();
            if (rc == kAvEof) {
                if (settings_.loop && pictures_.rewind() >= 0) {
                    // Each pass is moved by the file's length, the same length the sound is padded
                    // to, so both stay in step. With 480000 samples, a picture at 1920 is due at
                    // 481920 in the second pass. When the length is unknown, the end of the pass's
                    // last picture stands in.
                    loopOffset += endLimit_ > 0 ? endLimit_ : passEnd;
                    passEnd = 0;
                    continue;
                }
                break;
            }
            if (rc < 0) {
                host_->fail(kPictureDecodeFailed + errorHex(static_cast<uint32_t>(rc)), false);
                break;
            }
        }
        pending = false;
        const int64_t stamp = pictures_.decoder().stamp();
        if (stamp == kNoStamp) continue;
        const double t = static_cast<double>(stamp) * kRate / 10000000.0 + videoOffset;
        // A picture at or past the file's end would fall into the time of the next pass.
        if (endLimit_ > 0 && t >= endLimit_) continue;
        const double due = t + loopOffset;
        passEnd = std::max(passEnd, t + frameLen);
        // Rounded, as stamps are cut to whole ticks: at 30 fps the second picture's 333333 gives
        // 1599.9984 samples and index 0.999999, which must become 1, not 0.
        const int64_t index = std::llrint(due * file.rate / kRate);
        std::vector<uint8_t> pixels;
        {
            std::lock_guard<std::mutex> lock(host_->mutex);
            // The mutex is held only to fetch a used buffer and later to queue it; the conversion
            // runs between the two without it, so pickFrame() is not held up.
            pixels = host_->queue.takeSpare();
        }
        if (!pictures_.decoder().toBgra(pixels, file.width, file.height, AlphaMode::Straight)) continue;
        host_->flags.outputSeen.store(true);
        std::lock_guard<std::mutex> lock(host_->mutex);
        host_->queue.queueSampled(std::move(pixels), due, index);
    }
}
