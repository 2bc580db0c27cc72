#include "libs/media/media_player.h"

#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "libs/common/paths.h"
#include "libs/common/text.h"
#include "libs/media/av_decode.h"
#include "libs/media/live_pipe.h"
#include "libs/media/edit_list.h"
#include "libs/media/media_decoder_args.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kRate = 48000;
constexpr int kPictureReadMax = 1 << 20;      // one read of the picture pipe
constexpr int kPicturePipeSize = 8 << 20;     // asked for; the system may allow less
constexpr int kSoundPipeSize = 256 << 10;
constexpr size_t kProbeOutputMax = 1 << 20;   // ffprobe's summary is a few hundred bytes
constexpr int kProbeTimeoutMs = 15000;
constexpr int64_t kSoundAhead = 8640;         // 180 ms of sound pushed ahead of the mixer
constexpr uint32_t kEFail = 0x80004005;

std::atomic<int> pipeSequence{0};

const char* const kMissing = "الملف غير موجود: ";
const char* const kNothingPlayable = "لا يحتوي الملف فيديو أو صوتًا قابلًا للتشغيل";
const char* const kNoFfmpegLive = "تعذر تشغيل ffmpeg لاستقبال الجوال";
const char* const kNoFfmpegFile = "تعذر تشغيل ffmpeg لتشغيل الملف";
const char* const kPortInUse =
    "المنفذ مستخدم من برنامج آخر أو من مصدر جوال آخر. اختر منفذًا مختلفًا من خصائص المصدر.";
const char* const kLiveNoInput = "تعذر استقبال الجوال على هذا المنفذ.";
const char* const kPictureDecodeFailed = "تعذر فك صورة الملف ";
const char* const kSoundDecodeFailed = "تعذر فك صوت الملف ";

// The largest pipe buffer an unprivileged process may ask for.
int pipeSizeLimit() {
    static const int limit = [] {
        int v = 1 << 20;
        if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
            if (std::fscanf(f, "%d", &v) != 1) v = 1 << 20;
            std::fclose(f);
        }
        return v;
    }();
    return limit;
}

// A pipe whose read end stays in the engine and whose write end goes to
// the child. False when it cannot be made (that output is then absent).
bool makeOutputPipe(int fds[2], int wanted) {
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fds[0] = fds[1] = -1;
        return false;
    }
    fcntl(fds[1], F_SETPIPE_SZ, std::min(wanted, pipeSizeLimit()));
    return true;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads into buf until it holds n bytes; false at the end or on an error.
bool readFull(int fd, uint8_t* buf, size_t n, const std::atomic<bool>& stop) {
    size_t done = 0;
    while (done < n && !stop.load()) {
        const size_t want = std::min<size_t>(n - done, kPictureReadMax);
        const ssize_t got = ::read(fd, buf + done, want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return done == n;
}

// Runs ffprobe with its standard output captured (at most a bounded
// amount), killed at the time limit.
std::string runProbe(const std::vector<std::string>& argv, int timeoutMs) {
    SpawnOptions o;
    o.out = Stdio::Pipe;
    o.ownProcessGroup = true;
    auto child = ChildProcess::spawn(argv, o);
    if (!child) return {};
    std::string out;
    const int64_t deadline = monotonicTicks() + static_cast<int64_t>(timeoutMs) * 10000;
    char buf[4096];
    for (;;) {
        const int64_t left = deadline - monotonicTicks();
        if (left <= 0) break;
        pollfd p{child->stdoutFd(), POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left / 10000 + 1));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        const ssize_t got = ::read(child->stdoutFd(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (out.size() < kProbeOutputMax) out.append(buf, static_cast<size_t>(got));
    }
    const int64_t left = deadline - monotonicTicks();
    if (!child->wait(left > 0 ? static_cast<int>(left / 10000 + 1) : 0)) child->kill();
    return out;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

namespace {

// Players being destroyed on their detached threads. dropMutex guards
// dropping (a leaf lock).
std::mutex dropMutex;
std::condition_variable dropDone;
int dropping = 0;

}  // namespace

void destroyMediaPlayerAsync(std::unique_ptr<MediaPlayer> player) {
    if (!player) return;
    {
        std::lock_guard<std::mutex> lock(dropMutex);
        ++dropping;
    }
    std::thread([p = std::move(player)]() mutable {
        pthread_setname_np(pthread_self(), "mediadrop");
        p.reset();
        std::lock_guard<std::mutex> lock(dropMutex);
        if (--dropping == 0) dropDone.notify_all();
    }).detach();
}

bool waitForDroppedMediaPlayers(int timeoutMs) {
    std::unique_lock<std::mutex> lock(dropMutex);
    return dropDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return dropping == 0; });
}

MediaPlayer::MediaPlayer(AudioPushTarget* audio) : audio_(audio) { queue_.audio = audio; }

MediaPlayer::~MediaPlayer() {
    stopFlag_.store(true);
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        wake_.notify_all();
    }
    if (ChildProcess* c = decoderProcess_.load()) c->sendSignal(SIGKILL);
    if (sessionThread_.joinable()) sessionThread_.join();
    // A live pipe its session left open (the session thread has ended, so
    // nothing writes into it any more).
    lpClose();
    for (std::thread* t : {&soundThread_, &stderrThread_, &soundThread, &pictureThread_, &decoderLogThread_})
        if (t->joinable()) t->join();
    child_.reset();  // reaps the child
    std::lock_guard<std::mutex> lock(playerMutex_);
    queue_.clear();
}

void MediaPlayer::start(const std::string& path, bool loop, int maxWidth, int maxHeight, int fps,
                        const std::string& channelId) {
    inputPath_ = path;
    loop_ = loop;
    const PlayerLimits limits = fileLimits(maxWidth, maxHeight, fps);
    maxWidth_ = limits.maxWidth;
    maxHeight_ = limits.maxHeight;
    maxFps_ = limits.maxFps;
    channelId_ = channelId;
    logName_ = logNameOf(path);
    queue_.channelId = channelId_;
    queue_.logName = logName_;
    sessionThread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "mediafile");
        openFile();
    });
}

void MediaPlayer::startLive(const std::string& url, int width, int height, int fps, const std::string& channelId,
                            const std::string& logName, const std::string& maskText) {
    inputPath_ = url;
    isLive_ = true;
    loop_ = false;
    const PlayerLimits limits = liveLimits(width, height, fps);
    maxWidth_ = limits.maxWidth;
    maxHeight_ = limits.maxHeight;
    maxFps_ = limits.maxFps;
    channelId_ = channelId;
    logName_ = logName;
    maskText_ = maskText;
    queue_.channelId = channelId_;
    queue_.logName = logName_;
    queue_.isLive = true;
    sessionThread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "medialive");
        openLive();
    });
}

std::string MediaPlayer::lastError() {
    std::lock_guard<std::mutex> lock(playerMutex_);
    return errorText_;
}

std::string MediaPlayer::decoderName() {
    std::lock_guard<std::mutex> lock(playerMutex_);
    return decoderName_;
}

void MediaPlayer::fail(const std::string& text, bool beforeDecoder) {
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        errorText_ = text;
    }
    hasFailed.exchange(true);
    if (beforeDecoder)
        logLine("media: %s", text.c_str());
    else
        logLine("media[%s]: %s", logName_.c_str(), text.c_str());
}

bool MediaPlayer::takeFrame(VideoFrame& frame, int64_t now) {
    std::lock_guard<std::mutex> lock(playerMutex_);
    if (!inProcess_) {
        const bool taken = queue_.takeFrame(frame, now);
        // At most a second more for them: a clock that stands still (the
        // sound ended before the pictures) must not hold the end back.
        if (decoderEnded_.load() &&
            (queue_.frameQueue.empty() || now - decoderEndedAt_.load() > ticksPerSecond()))
            ended.store(true);
        return taken;
    }
    const bool taken = queue_.takeFrameSampled(frame, now);
    if (taken) wake_.notify_all();
    // A file without pictures ends through its sound thread, once what it
    // pushed has been played. Sound that never started (no channel) does
    // not hold the end back: its thread may wait for a channel for good.
    if (!loop_ && hasPicture_ && pictureEnded_.load() && queue_.frameQueue.empty() &&
        (!queue_.hasAudio || soundEnded_.load() || queue_.soundNeverStarted))
        ended.store(true);
    return taken;
}

void MediaPlayer::recycleFrame(VideoFrame& frame) {
    std::lock_guard<std::mutex> lock(playerMutex_);
    queue_.recycleFrame(frame);
}

void MediaPlayer::pushSound(const float* frames, uint64_t count, bool live) {
    // The mixer makes pushed samples sane (NaN to silence, a clamp) as they
    // enter its ring.
    if (audio_ && count > 0) audio_->pushAudio(channelId_, frames, count, pushGeneration, live, 0);
}

// ---- the ffmpeg child ----

void MediaPlayer::openFile() {
    struct stat st;
    if (inputPath_.empty() || inputPath_[0] != '/' || stat(inputPath_.c_str(), &st) != 0) {
        fail(kMissing + inputPath_, true);
        return;
    }
    const char* env = std::getenv("MIVORA_MEDIA_DECODER");
    const std::string choice = env && std::strlen(env) < 16 ? env : "";
    if (choice != "ffmpeg") {
        if (openInProcess(choice == "mf") || stopFlag_.load() || hasFailed.load()) return;
        logLine("media: Media Foundation cannot play %s as it is, using ffmpeg", logNameOf(inputPath_).c_str());
    }
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        decoderName_ = "ffmpeg";
    }
    const std::string input = inputForFfmpeg(inputPath_);
    std::vector<std::string> argv = {ffprobeFor(findFfmpeg())};
    for (std::string& a : probeArgs(input)) argv.push_back(std::move(a));
    MediaProbe probe = parseProbeOutput(runProbe(argv, kProbeTimeoutMs));
    if (stopFlag_.load()) return;
    if (!probe.hasPicture && !probe.hasSound) {
        fail(kNothingPlayable, true);
        return;
    }
    keepAlpha.store(probe.keepAlpha);
    durationMs.store(probe.durationMs);
    limitRate(probe, maxFps_);
    int outW = 0, outH = 0;
    if (probe.hasPicture) fitOutputSize(probe.width, probe.height, maxWidth_, maxHeight_, &outW, &outH);
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        queue_.setRate(probe.frameRate);
        queue_.hasAudio = probe.hasSound;
    }
    runDecoder(fileDecoderArgs(input, loop_, probe, outW, outH, probe.hasSound), outW, outH, probe.hasSound);
}

void MediaPlayer::openLive() {
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        decoderName_ = "ffmpeg-live";
        queue_.setRate(maxFps_);
        queue_.hasAudio = true;
    }
    keepAlpha.store(true);
    runDecoder(liveDecoderArgs(inputPath_, maxFps_, maxWidth_, maxHeight_), maxWidth_, maxHeight_, true);
}

void MediaPlayer::runDecoder(const std::vector<std::string>& args, int width, int height, bool withAudio) {
    pipeBase_ = "mivora-media-" + std::to_string(getpid()) + "-" + std::to_string(pipeSequence.fetch_add(1) + 1);
    int video[2] = {-1, -1}, sound[2] = {-1, -1};
    if (width > 0 && !makeOutputPipe(video, kPicturePipeSize))
        logLine("media[%s]: %s-v cannot be made: %s", logName_.c_str(), pipeBase_.c_str(), std::strerror(errno));
    if (withAudio && !makeOutputPipe(sound, kSoundPipeSize))
        logLine("media[%s]: %s-a cannot be made: %s", logName_.c_str(), pipeBase_.c_str(), std::strerror(errno));

    std::vector<std::string> argv = {findFfmpeg()};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions o;
    o.err = Stdio::Pipe;
    o.extraFds = {video[1], sound[1]};
    o.ownProcessGroup = true;
    std::string why;
    child_ = ChildProcess::spawn(argv, o, &why);
    closeFd(video[1]);
    closeFd(sound[1]);
    if (!child_) {
        closeFd(video[0]);
        closeFd(sound[0]);
        logLine("media[%s]: ffmpeg: %s", logName_.c_str(), why.c_str());
        fail(isLive_ ? kNoFfmpegLive : kNoFfmpegFile, false);
        return;
    }
    decoderProcess_.store(child_.get());
    logLine("media[%s]: ffmpeg %d decoding into %s%s%s", logName_.c_str(), static_cast<int>(child_->pid()),
            video[0] >= 0 ? (pipeBase_ + "-v (pipe:3) ").c_str() : "", sound[0] >= 0 ? (pipeBase_ + "-a (pipe:4)").c_str() : "",
            video[0] < 0 && sound[0] < 0 ? "nothing" : "");
    const int errFd = child_->stderrFd();
    if (errFd >= 0)
        stderrThread_ = std::thread([this, errFd] {
            pthread_setname_np(pthread_self(), "mediaerr");
            readStderr(errFd);
        });
    // The destructor may have looked before the child was published.
    if (stopFlag_.load()) child_->sendSignal(SIGKILL);
    if (sound[0] >= 0) {
        const int fd = sound[0];
        soundThread_ = std::thread([this, fd] {
            pthread_setname_np(pthread_self(), "mediasound");
            readAudioPipe(fd);
        });
    }
    if (video[0] >= 0) {
        readPictures(video[0], width, height);
        closeFd(video[0]);
    }
    if (stopFlag_.load()) return;
    int code = 0;
    child_->wait(-1, &code);
    if (stderrThread_.joinable()) stderrThread_.join();
    if (stopFlag_.load()) return;
    if (isLive_) {
        if (outputSeen.load()) {
            logLine("media[%s]: sender disconnected (ffmpeg %d)", logName_.c_str(), code);
            ended.store(true);
            return;
        }
        std::string last;
        {
            std::lock_guard<std::mutex> lock(playerMutex_);
            last = lastStderrLine_;
        }
        const bool inUse =
            last.size() >= 6 && (last.find("-10048") != std::string::npos || last.find("in use") != std::string::npos);
        fail(inUse ? kPortInUse : kLiveNoInput, false);
        return;
    }
    if (code == 0) {
        // The pictures still queued are shown first (takeFrame ends the
        // player once they are gone): the sound is ahead of them by the
        // mixer's buffer, and dropping them now would cut the file short.
        decoderEndedAt_.store(monotonicTicks());
        decoderEnded_.store(true);
    } else
        fail("تعذر تشغيل الملف (ffmpeg " + std::to_string(static_cast<unsigned>(code)) + ")", false);
}

void MediaPlayer::readPictures(int fd, int width, int height) {
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        queue_.frameWidth = static_cast<uint32_t>(width);
        queue_.frameHeight = static_cast<uint32_t>(height);
    }
    const size_t frameBytes = static_cast<size_t>(width) * height * 4;
    std::vector<uint8_t> buffer(frameBytes);
    while (!stopFlag_.load()) {
        if (buffer.size() != frameBytes) buffer.resize(frameBytes);
        if (!readFull(fd, buffer.data(), frameBytes, stopFlag_)) break;
        const int64_t t = monotonicTicks();
        outputSeen.store(true);
        std::lock_guard<std::mutex> lock(playerMutex_);
        queue_.queueFrame(buffer, t);
    }
}

void MediaPlayer::readAudioPipe(int fd) {
    SoundFrameCarry carry;
    while (!stopFlag_.load()) {
        const ssize_t got = ::read(fd, carry.space(), carry.room());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        outputSeen.store(true);
        carry.commit(static_cast<size_t>(got),
                     [this](const float* frames, size_t count) { pushSound(frames, count, isLive_); });
    }
    ::close(fd);
}

void MediaPlayer::readStderr(int fd) {
    DecoderLineSplitter lines(maskText_);
    auto onLine = [this](const std::string& line) {
        logLine("media[%s] %s", logName_.c_str(), line.c_str());
        std::lock_guard<std::mutex> lock(playerMutex_);
        lastStderrLine_ = line;
    };
    char buf[1024];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        lines.feed(buf, static_cast<size_t>(got), onLine);
    }
    lines.finish(onLine);
}

// ---- the in-process path ----

bool MediaPlayer::openInProcess(bool force) {
    const std::string name = logNameOf(inputPath_);
    auto refuse = [&](const char* reason, uint32_t code) {
        logLine("media[%s]: Media Foundation: %s %s", name.c_str(), reason, errorHex(code).c_str());
        return false;
    };
    AvInputOptions inputOptions;
    inputOptions.ignoreEditList = true;  // the offsets are applied here, once
    AvDecoderOptions decoderOptions;
    decoderOptions.stampsFromZero = true;
    decoderOptions.maxSide = 16384;

    AvVideoReader pictures;
    int rc = pictures.input().open(inputPath_, inputOptions);
    if (rc < 0) return refuse("cannot open", static_cast<uint32_t>(rc));
    const int videoStream = pictures.input().bestStream(AvMediaKind::Video);
    const bool hasSound = pictures.input().bestStream(AvMediaKind::Audio) >= 0;
    hasPicture_ = videoStream >= 0;
    if (hasPicture_ && !force) {
        const std::string codec = pictures.input().codecName(videoStream);
        if (codec == "vp8" || codec == "vp9") return refuse("VP8/VP9 (alpha is kept by ffmpeg)", 0);
        const int rotation = pictures.input().rotation(videoStream);
        if (rotation != 0) return refuse("rotated picture (ffmpeg turns it upright)", static_cast<uint32_t>(rotation));
    }
    if (!hasPicture_ && !hasSound) return refuse("no audio or video stream", kEFail);

    const double ms = static_cast<double>(pictures.input().durationTicks()) / 10000.0;
    durationMs.store(ms);
    endLimit_ = ms > 0 ? std::round(ms * kRate / 1000) : 0;

    const EditListOffsets edits = readEditList(inputPath_);
    if (edits.pictureFound || edits.soundFound)
        logLine("media[%s]: edit list: picture %+.1f ms, sound %+.1f ms", name.c_str(), edits.pictureOffset * 1000,
                edits.soundOffset * 1000);

    double rate = 30;
    int outW = 0, outH = 0;
    if (hasPicture_) {
        rc = pictures.decoder().open(pictures.input(), videoStream, decoderOptions);
        if (rc < 0) return refuse("no decoder for the picture", static_cast<uint32_t>(rc));
        rate = pictures.input().frameRate(videoStream);
        if (rate < 1 || rate > 1000) rate = 30;
        fitOutputSize(pictures.decoder().codedWidth(), pictures.decoder().codedHeight(), maxWidth_, maxHeight_, &outW,
                      &outH);
    }
    // The sound reader is checked here so that a refusal still leaves the
    // file to ffmpeg; the sound thread opens its own.
    if (hasSound) {
        AvInput soundInput;
        if (soundInput.open(inputPath_, inputOptions) < 0) return refuse("cannot open for sound", kEFail);
        AvAudioDecoder check;
        rc = check.open(soundInput, soundInput.bestStream(AvMediaKind::Audio), true);
        if (rc < 0) return refuse("no decoder for the sound", static_cast<uint32_t>(rc));
    }
    if (hasPicture_) {
        rc = pictures.next();
        if (rc == kAvEof) return refuse("no picture in the file", kEFail);
        if (rc < 0) return refuse("cannot decode the picture", static_cast<uint32_t>(rc));
        if (outW == 0) {
            fitOutputSize(pictures.decoder().width(), pictures.decoder().height(), maxWidth_, maxHeight_, &outW,
                          &outH);
        }
    }

    const std::string decoder = hasPicture_ ? "mf-cpu" : "mf-audio";
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        queue_.frameWidth = static_cast<uint32_t>(outW);
        queue_.frameHeight = static_cast<uint32_t>(outH);
        queue_.hasAudio = hasSound;
        queue_.setRate(rate);
        queue_.decoderName = decoder;
        decoderName_ = decoder;
        inProcess_ = true;
    }
    keepAlpha.store(false);
    logLine("media[%s]: playing with %s, %ux%u @ %.2f fps, %.1f s, sound %s", name.c_str(), decoder.c_str(),
            static_cast<unsigned>(outW), static_cast<unsigned>(outH), rate, ms / 1000, hasSound ? "yes" : "no");

    if (hasSound) {
        soundThread_ = std::thread([this, name, offset = edits.soundOffset] {
            pthread_setname_np(pthread_self(), "mediasound");
            decodeInProcessSound(name, offset);
        });
    } else {
        soundEnded_.store(true);
    }

    if (hasPicture_) {
        const double frameLen = kRate / rate;
        const double videoOffset = edits.pictureOffset * kRate;
        double loopOffset = 0, passEnd = 0;
        bool pending = true;  // the probed picture is the first one
        while (!stopFlag_.load() && !hasFailed.load()) {
            {
                std::unique_lock<std::mutex> lock(playerMutex_);
                queue_.dropLateSampled(monotonicTicks());
                wake_.wait_for(lock, std::chrono::milliseconds(10),
                               [&] { return stopFlag_.load() || queue_.frameQueue.size() < 4; });
                if (stopFlag_.load()) break;
                queue_.dropLateSampled(monotonicTicks());
                if (queue_.frameQueue.size() >= 4) continue;
            }
            if (!pending) {
                rc = pictures.next();
                if (rc == kAvEof) {
                    if (loop_ && pictures.rewind() >= 0) {
                        loopOffset += endLimit_ > 0 ? endLimit_ : passEnd;
                        passEnd = 0;
                        continue;
                    }
                    break;
                }
                if (rc < 0) {
                    fail(kPictureDecodeFailed + errorHex(static_cast<uint32_t>(rc)), false);
                    break;
                }
            }
            pending = false;
            const int64_t stamp = pictures.decoder().stamp();
            if (stamp == kNoStamp) continue;
            const double t = static_cast<double>(stamp) * kRate / 10000000.0 + videoOffset;
            if (endLimit_ > 0 && t >= endLimit_) continue;
            const double due = t + loopOffset;
            passEnd = std::max(passEnd, t + frameLen);
            const int64_t index = std::llrint(due * rate / kRate);
            std::vector<uint8_t> pixels;
            {
                std::lock_guard<std::mutex> lock(playerMutex_);
                pixels = queue_.takeSpare();
            }
            if (!pictures.decoder().toBgra(pixels, outW, outH, AlphaMode::Straight)) continue;
            outputSeen.store(true);
            std::lock_guard<std::mutex> lock(playerMutex_);
            queue_.queueSampled(std::move(pixels), due, index);
        }
    }
    pictureEnded_.store(true);
    if (soundThread_.joinable()) soundThread_.join();
    return true;
}

void MediaPlayer::decodeInProcessSound(const std::string& fileName, double soundOffsetSeconds) {
    auto failSound = [&](int code) {
        {
            std::lock_guard<std::mutex> lock(playerMutex_);
            errorText_ = kSoundDecodeFailed + errorHex(static_cast<uint32_t>(code));
        }
        hasFailed.exchange(true);
        logLine("media[%s]: %s%s", fileName.c_str(), kSoundDecodeFailed, errorHex(static_cast<uint32_t>(code)).c_str());
    };
    AvInputOptions inputOptions;
    inputOptions.ignoreEditList = true;
    AvInput input;
    AvAudioDecoder decoder;
    int rc = input.open(inputPath_, inputOptions);
    const int stream = rc < 0 ? -1 : input.bestStream(AvMediaKind::Audio);
    if (rc >= 0) rc = decoder.open(input, stream, true);
    if (rc < 0) {
        failSound(rc);
        return;
    }
    const double soundOffset = soundOffsetSeconds * kRate;
    AvPacketPtr packet = makeAvPacket();
    std::vector<float> local;    // decoded frames, interleaved stereo
    size_t pushed = 0;           // frames of local already pushed
    double produced = 0;         // frames appended since the start or the last loop
    double silence = 0;          // frames of silence still to append
    bool reachedEnd = false;
    bool inputEnded = false;
    std::vector<float> decoded;
    auto append = [&](const float* data, size_t frames) {
        if (pushed * 2 == local.size()) {
            local.clear();
            pushed = 0;
        }
        if (data)
            local.insert(local.end(), data, data + frames * 2);
        else
            local.insert(local.end(), frames * 2, 0.0f);
        produced += static_cast<double>(frames);
    };

    while (!stopFlag_.load() && !hasFailed.load()) {
        int64_t backlog = audio_ ? audio_->pushBacklog(channelId_) : 0;
        if (backlog < 0) {
            sleepMs(20);
            continue;
        }
        backlog -= audio_ ? audio_->mixerLag() : 0;
        if (backlog >= kSoundAhead) {
            sleepMs(4);
            continue;
        }
        bool full = false;
        while (pushed * 2 < local.size()) {
            const size_t n = std::min<size_t>(480, local.size() / 2 - pushed);
            pushSound(local.data() + pushed * 2, n, false);
            pushed += n;
            backlog += static_cast<int64_t>(n);
            if (backlog >= kSoundAhead) {
                full = true;
                break;
            }
        }
        if (full) {
            sleepMs(4);
            continue;
        }
        if (soundEnded_.load()) {
            if (!hasPicture_ && (audio_ ? audio_->pushBacklog(channelId_) <= 0 : true)) {
                ended.store(true);
                return;
            }
            sleepMs(10);
            continue;
        }
        if (silence > 0) {
            double left = std::min(silence, 4800.0);
            silence -= left;
            while (left > 0) {
                const double piece = std::min(left, 960.0);
                append(nullptr, static_cast<size_t>(piece));
                left -= piece;
            }
            continue;
        }
        if (!reachedEnd) {
            decoded.clear();
            int64_t stamp = kNoStamp;
            rc = decoder.receive(decoded, &stamp);
            if (rc == kAvAgain) {
                if (inputEnded) {
                    decoder.send(nullptr);
                    continue;
                }
                rc = input.read(packet.get());
                if (rc == kAvEof) {
                    inputEnded = true;
                    decoder.send(nullptr);
                    continue;
                }
                if (rc < 0) {
                    failSound(rc);
                    return;
                }
                if (packetStream(packet.get()) == stream) decoder.send(packet.get());
                continue;
            }
            if (rc == kAvEof) {
                silence = endLimit_ > 0 ? std::max(0.0, std::trunc(endLimit_ - produced)) : 0;
                reachedEnd = true;
                continue;
            }
            if (rc < 0) {
                failSound(rc);
                return;
            }
            size_t n = decoded.size() / 2;
            const float* data = decoded.data();
            if (stamp != kNoStamp) {
                const double gap = static_cast<double>(stamp) * kRate / 10000000.0 + soundOffset - produced;
                if (gap > 960) {
                    double fill = std::min(gap, 480000.0);
                    while (fill >= 1) {
                        const double piece = std::min(fill, 960.0);
                        append(nullptr, static_cast<size_t>(piece));
                        fill -= piece;
                    }
                } else if (gap < -960) {
                    const size_t skip = std::min(static_cast<size_t>(-gap), n);
                    data += skip * 2;
                    n -= skip;
                }
            }
            if (endLimit_ > 0 && produced + static_cast<double>(n) > endLimit_)
                n = static_cast<size_t>(std::max(0.0, endLimit_ - produced));
            if (n > 0) append(data, n);
            continue;
        }
        // The end was reached and its silence appended.
        produced = 0;
        reachedEnd = false;
        if (loop_ && input.seek(0) >= 0) {
            decoder.flush();
            inputEnded = false;
        } else {
            soundEnded_.store(true);
        }
    }
}
