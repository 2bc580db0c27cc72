#include "libs/media/media_player.h"

#include "libs/media/ffmpeg_child_session.h"
#include "libs/media/in_process_session.h"
#include "libs/media/live_session.h"
#include "libs/media/media_decoder_args.h"
#include "libs/media/thread_reaper.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// The reaper's name for the threads that destroy dropped players.
const char* const kDropThread = "mediadrop";

// MIVORA_MEDIA_DECODER: "ffmpeg" forces the child, "mf" the in-process
// path even for files it would leave to ffmpeg; anything else (or longer
// than 15 bytes) tries in process first.
std::string decoderChoice() {
    const char* env = std::getenv("MIVORA_MEDIA_DECODER");
    return env && std::strlen(env) < 16 ? env : "";
}

}  // namespace

void destroyMediaPlayerAsync(std::unique_ptr<MediaPlayer> player) {
    if (!player) return;
    // std::function needs a copyable callable: a shared_ptr carries the
    // player, whose one owner is then the reaper's thread. Without a thread
    // the player goes inside run, and the caller waits.
    std::shared_ptr<MediaPlayer> dropped(std::move(player));
    (void)mediaThreadReaper().run(kDropThread, [dropped = std::move(dropped)]() mutable { dropped.reset(); });
}

bool waitForDroppedMediaPlayers(int timeoutMs) {
    return mediaThreadReaper().waitFor(kDropThread, std::chrono::milliseconds(timeoutMs));
}

MediaPlayer::MediaPlayer(AudioPushTarget* audio)
    : host_(audio, *this, [this](std::unique_ptr<DecoderSession> next) { handOver(std::move(next)); }) {}

MediaPlayer::~MediaPlayer() {
    {
        std::lock_guard<std::mutex> lock(host_.mutex);
        stopping_ = true;
    }
    // No hand-over replaces a session from here on.
    if (session_) session_->stop();
    if (previous_) previous_->stop();
    // A live pipe its session left open (the session's threads have ended,
    // so nothing writes into it any more).
    lpClose();
    session_.reset();
    previous_.reset();
    if (soundThread.joinable()) soundThread.join();
    std::lock_guard<std::mutex> lock(host_.mutex);
    host_.queue.clear();
}

void MediaPlayer::start(const std::string& path, bool loop, int maxWidth, int maxHeight, int fps,
                        const std::string& channelId) {
    name(channelId, logNameOf(path));
    const PlayerLimits limits = fileLimits(maxWidth, maxHeight, fps);
    FfmpegChildSession::Settings child;
    child.input = path;
    child.loop = loop;
    child.limits = limits;
    const std::string choice = decoderChoice();
    if (choice == "ffmpeg") {
        launch(std::make_unique<FfmpegChildSession>(child));
        return;
    }
    InProcessSession::Settings settings{path, loop, limits, choice == "mf"};
    child.pathChecked = true;
    launch(std::make_unique<InProcessSession>(settings, [child] { return std::make_unique<FfmpegChildSession>(child); }));
}

void MediaPlayer::startLive(const std::string& url, int width, int height, int fps, const std::string& channelId,
                            const std::string& logName, const std::string& maskText) {
    name(channelId, logName);
    host_.queue.isLive = true;
    FfmpegChildSession::Settings child;
    child.input = url;
    child.live = true;
    child.loop = false;
    child.limits = liveLimits(width, height, fps);
    child.maskText = maskText;
    launch(std::make_unique<FfmpegChildSession>(child));
}

void MediaPlayer::startSession(std::unique_ptr<DecoderSession> session, const std::string& channelId,
                               const std::string& logName) {
    name(channelId, logName);
    launch(std::move(session));
}

void MediaPlayer::name(const std::string& channelId, const std::string& logName) {
    host_.channelId = channelId;
    host_.logName = logName;
    host_.queue.channelId = channelId;
    host_.queue.logName = logName;
}

void MediaPlayer::launch(std::unique_ptr<DecoderSession> session) {
    std::lock_guard<std::mutex> lock(host_.mutex);
    if (session_ || stopping_) return;  // one session per player
    session_ = std::move(session);
    session_->start(host_);
}

void MediaPlayer::handOver(std::unique_ptr<DecoderSession> next) {
    // A session that handed over earlier goes after the lock is left: its
    // destructor joins its thread, which has ended or is ending.
    std::unique_ptr<DecoderSession> earlier;
    std::lock_guard<std::mutex> lock(host_.mutex);
    if (stopping_ || !next) return;
    earlier = std::move(previous_);
    previous_ = std::move(session_);
    session_ = std::move(next);
    session_->start(host_);
}

std::string MediaPlayer::lastError() { return host_.lastError(); }

std::string MediaPlayer::decoderName() { return host_.decoderName(); }

bool MediaPlayer::takeFrame(VideoFrame& frame, int64_t now) {
    std::lock_guard<std::mutex> lock(host_.mutex);
    return session_ ? session_->pickFrame(frame, now) : host_.queue.takeFrame(frame, now);
}

void MediaPlayer::recycleFrame(VideoFrame& frame) {
    std::lock_guard<std::mutex> lock(host_.mutex);
    host_.queue.recycleFrame(frame);
}

// ---- the live pipe: forwarded to the live session ----

void MediaPlayer::setUpLive(const PhoneSettings& phone, const std::string& channelId, const std::string& logName) {
    if (live_) return;
    auto session = std::make_unique<LiveSession>(phone);
    LiveSession* live = session.get();
    startSession(std::move(session), channelId, logName);
    std::lock_guard<std::mutex> lock(host_.mutex);
    if (session_.get() == live) live_ = live;
}

void MediaPlayer::lpPrepareClock(bool soundWanted) {
    if (live_) live_->prepareClock(soundWanted);
}

bool MediaPlayer::lpOpen() { return live_ && live_->open(); }

bool MediaPlayer::lpWrite(const uint8_t* data, size_t size, bool isConfig, int64_t ptsUs) {
    return live_ && live_->write(data, size, isConfig, ptsUs);
}

void MediaPlayer::lpSound(const int16_t* samples, size_t frameCount, int64_t ptsUs) {
    if (live_) live_->sound(samples, frameCount, ptsUs);
}

bool MediaPlayer::lpHasOutput() { return live_ && live_->hasOutput(); }

void MediaPlayer::lpClose() {
    if (live_) live_->close(soundThread);
}

void MediaPlayer::setStatus(const std::string& state, const std::string& message) { host_.setStatus(state, message); }

std::string MediaPlayer::status(std::string& message) { return host_.status(message); }
