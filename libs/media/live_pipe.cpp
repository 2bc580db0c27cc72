// The live pipe's writers, its sound clock, the status pair and the return
// of frame slots.
#include "libs/media/live_pipe.h"

#include "libs/common/log.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace {

// A frame count from a double that came from sender times: finite and far
// inside int64, whatever the sender wrote.
int64_t framesOf(double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int64_t>(std::clamp(v, -4.0e18, 4.0e18));
}

// nearest(), ties to even.
int64_t nearestFrames(double v) { return framesOf(std::nearbyint(v)); }

}  // namespace

int64_t livePictureIndex(int64_t ptsUs, int64_t base, int64_t skipped, double fps, bool clamp) {
    if (base == kLiveUnset) return kUnknownIndex;
    const double frames = (static_cast<double>(ptsUs) - static_cast<double>(base)) * 0.048 - static_cast<double>(skipped);
    int64_t index = framesOf(std::floor(frames * fps / 48000.0 + 0.5));
    if (clamp && index < 0) index = 0;
    return index;
}

int64_t liveQueueLimit(int64_t width, int64_t height, double fps) {
    const int64_t bytes = std::max<int64_t>(1, width * height * 4);
    return std::max<int64_t>(12, std::min<int64_t>(419430400 / bytes, static_cast<int64_t>(fps * 0.9) + 2));
}

int64_t MediaPlayer::lpIndexOf(const LivePipe& pipe, int64_t ptsUs, bool clamp) const {
    return livePictureIndex(ptsUs, pipe.soundBasePts.load(), pipe.skippedFrames.load(), fps_, clamp);
}

void MediaPlayer::setUpLive(const PhoneSettings& phone, const std::string& channelId, const std::string& logName) {
    phone_ = phone;
    // The box every picture is fitted into: even sides, 16..4096.
    frameWidth_ = std::clamp(phone.width, 16, 4096) & ~1;
    frameHeight_ = std::clamp(phone.height, 16, 4096) & ~1;
    fps_ = std::clamp(phone.fps, 1, 240);
    channelId_ = channelId;
    logName_ = logName;
    isLive_ = true;
    loop_ = false;
    std::lock_guard<std::mutex> lock(playerMutex_);
    queue_.channelId = channelId;
    queue_.logName = logName;
    queue_.isLive = true;
    queue_.lowDelay = phone.lowDelay;
    queue_.setRate(fps_);
    queue_.releaseSlot = [this](VideoFrame& f) { lpReleaseSlot(f); };
}

void MediaPlayer::lpPrepareClock(bool soundWanted) {
    std::lock_guard<std::mutex> lock(playerMutex_);
    queue_.hasAudio = soundWanted;
    queue_.clockStarted = false;
    queue_.soundNeverStarted = false;
    queue_.waitStart = 0;
}

bool MediaPlayer::lpOpen() {
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        if (livePipe_) return false;  // one pipe per player
        livePipe_ = std::make_unique<LivePipe>();
    }
    if (lpStartGpu() || lpStartFfmpeg()) return true;
    std::lock_guard<std::mutex> lock(playerMutex_);
    livePipe_.reset();
    return false;
}

bool MediaPlayer::lpWrite(const uint8_t* data, size_t size, bool isConfig, int64_t ptsUs) {
    LivePipe* pipe = livePipe_.get();
    if (!pipe || (!data && size > 0)) return false;
    if (pipe->gpuMode) {
        if (pipe->stop.load()) return false;
        {
            std::lock_guard<std::mutex> lock(pipe->queueMutex);
            if (isConfig) {
                pipe->pendingConfig.assign(data, data + size);
                pipe->configPending = true;
                return true;
            }
            AccessUnit unit;
            if (pipe->configPending) {
                unit.bytes = std::move(pipe->pendingConfig);
                pipe->pendingConfig.clear();
                pipe->configPending = false;
            }
            unit.bytes.insert(unit.bytes.end(), data, data + size);
            unit.ptsUs = ptsUs;
            unit.arrivedAt = clock_->now();
            pipe->accessUnits.push_back(std::move(unit));
        }
        pipe->queueNonEmpty.notify_one();
        return true;
    }

    // The ffmpeg child: its k-th picture belongs to the k-th access unit.
    if (!isConfig) {
        std::lock_guard<std::mutex> lock(pipe->timesMutex);
        pipe->writtenPts.push_back(ptsUs);
        pipe->writtenAt.push_back(clock_->now());
        if (pipe->writtenPts.size() > 30) {
            pipe->writtenPts.pop_front();
            pipe->writtenAt.pop_front();
        }
    }
    const int fd = pipe->decoderChild ? pipe->decoderChild->stdinFd() : -1;
    auto writeAll = [fd](const uint8_t* p, size_t n) {
        if (fd < 0) return false;
        while (n > 0) {
            const ssize_t w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    };
    if (!writeAll(data, size)) return false;
    if (isConfig) return true;
    // An access unit delimiter behind every unit: the parser hands the unit
    // to the decoder now instead of waiting for the next one's start.
    static const uint8_t kDelimiter[6] = {0, 0, 0, 1, 0x09, 0xF0};
    return writeAll(kDelimiter, sizeof kDelimiter);
}

void MediaPlayer::lpSound(const int16_t* samples, size_t frameCount, int64_t ptsUs) {
    LivePipe* pipe = livePipe_.get();
    if (!pipe || !samples || frameCount == 0) return;
    const double freq = static_cast<double>(ticksPerSecond());
    const int64_t nowUs = framesOf(std::trunc(static_cast<double>(clock_->now()) * 1000000.0 / freq));
    if (pipe->soundBasePts.load() == kLiveUnset) {
        pipe->soundBasePts.exchange(ptsUs);
        logLine("%s: sound starts", logName_.c_str());
    }
    const double base = static_cast<double>(pipe->soundBasePts.load());
    const double pts = static_cast<double>(ptsUs);
    if (pipe->nextSoundPts != kLiveUnset) {
        const double delta = pts - static_cast<double>(pipe->nextSoundPts);
        const double passed = std::max(0.0, static_cast<double>(nowUs) - static_cast<double>(pipe->lastSoundAtUs) -
                                                static_cast<double>(pipe->lastSoundDurUs));
        if (delta < -500000 || delta > passed + 500000) {
            // The sender's clock jumped: the sound goes on where it is; the
            // pictures, stamped on the same sender clock, keep their place.
            pipe->rebaseFrames = nearestFrames((pts - base) * 0.048) - pipe->skippedFrames.load() -
                                 pipe->pushedFrames - framesOf(std::trunc(passed * 48 / 1000));
            if (pipe->jumpCount++ < 20)
                logLine("%s: sound clock jumped %+lld ms (%lld ms passed): sound re-based, picture unchanged",
                        logName_.c_str(), static_cast<long long>(framesOf(std::trunc(delta / 1000))),
                        static_cast<long long>(framesOf(std::trunc(passed / 1000))));
        }
    }
    const int64_t durationUs = static_cast<int64_t>(frameCount) * 1000000 / 48000;
    pipe->nextSoundPts = framesOf(pts + static_cast<double>(durationUs));
    pipe->lastSoundDurUs = durationUs;
    pipe->lastSoundAtUs = nowUs;

    const int64_t target = nearestFrames((pts - base) * 0.048) - pipe->skippedFrames.load() - pipe->rebaseFrames;
    const int64_t count = static_cast<int64_t>(frameCount);
    int64_t skip = 0;
    if (target > pipe->pushedFrames + 960) {
        const int64_t gap = target - pipe->pushedFrames;
        if (audio_) audio_->restoreLiveBuffer(channelId_, static_cast<int>(std::min<int64_t>(gap / 48, INT32_MAX)));
        if (gap > 48000) {
            // Over a second: jumped over, pictures and sound alike.
            pipe->skippedFrames.fetch_add(gap);
            logLine("%s: sound resumed after %lld ms", logName_.c_str(), static_cast<long long>(gap / 48));
        } else {
            for (int64_t left = gap; left > 0;) {
                const int64_t piece = std::min<int64_t>(left, 960);
                if (audio_)
                    audio_->pushAudio(channelId_, pipe->silence.data(), static_cast<uint64_t>(piece), pushGeneration,
                                      true, phone_.bufferMs);
                pipe->pushedFrames += piece;
                left -= piece;
            }
        }
    } else if (target < pipe->pushedFrames - 960) {
        skip = std::min(pipe->pushedFrames - target, count);
    }
    if (skip >= count) return;
    const size_t n = static_cast<size_t>(count - skip);
    pipe->scratch.resize(n * 2);
    const int16_t* from = samples + static_cast<size_t>(skip) * 2;
    for (size_t i = 0; i < n * 2; ++i) pipe->scratch[i] = static_cast<float>(from[i]) * 3.0517578125e-05f;
    // The mixer takes pushes of at most 960 frames.
    for (size_t at = 0; at < n; at += 960) {
        const size_t piece = std::min<size_t>(960, n - at);
        if (audio_)
            audio_->pushAudio(channelId_, pipe->scratch.data() + at * 2, piece, pushGeneration, true, phone_.bufferMs);
    }
    pipe->pushedFrames += static_cast<int64_t>(n);
    mediaArrived.exchange(true);
    outputSeen.exchange(true);
    pipe->hasOutput.exchange(true);
}

bool MediaPlayer::lpHasOutput() {
    std::lock_guard<std::mutex> lock(playerMutex_);
    return livePipe_ && livePipe_->hasOutput.load();
}

void MediaPlayer::lpClose() {
    LivePipe* pipe = nullptr;
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        pipe = livePipe_.get();
    }
    if (!pipe) return;
    if (pipe->gpuMode) {
        pipe->stop.exchange(true);
        {
            std::lock_guard<std::mutex> lock(pipe->queueMutex);
            pipe->queueNonEmpty.notify_all();
        }
        {
            std::lock_guard<std::mutex> lock(playerMutex_);
            pipe->slotFreed.notify_all();
        }
        if (pictureThread_.joinable()) pictureThread_.join();
        if (soundThread.joinable()) soundThread.join();
    } else {
        ChildProcess* child = pipe->decoderChild.get();
        if (child) {
            child->closeStdin();
            if (!child->wait(1500)) child->kill();
        }
        // Ends a reader still waiting for the child to open the FIFO.
        pipe->stop.exchange(true);
        if (pictureThread_.joinable()) pictureThread_.join();
        if (soundThread.joinable()) soundThread.join();
        if (decoderLogThread_.joinable()) decoderLogThread_.join();
        decoderProcess_.exchange(nullptr);
        pipe->decoderChild.reset();
        if (!pipe->decoderPipeName.empty()) ::unlink(pipe->decoderPipeName.c_str());
    }
    std::lock_guard<std::mutex> lock(playerMutex_);
    livePipe_.reset();
}

void MediaPlayer::setStatus(const std::string& state, const std::string& message) {
    std::lock_guard<std::mutex> lock(playerMutex_);
    if (state == statusState_ && message == statusMessage_) return;
    statusState_ = state;
    statusMessage_ = message;
}

std::string MediaPlayer::status(std::string& message) {
    std::lock_guard<std::mutex> lock(playerMutex_);
    message = statusMessage_;
    return statusState_;
}

void MediaPlayer::lpReleaseSlot(VideoFrame& frame) {
    if (!frame.slot) return;
    LivePipe* pipe = livePipe_.get();
    if (pipe && pipe->gpuMode && std::find(pipe->slots.begin(), pipe->slots.end(), frame.slot) != pipe->slots.end()) {
        pipe->freeSlots.push_back(frame.slot);
        pipe->slotFreed.notify_all();
    }
    frame.slot.reset();
}

void MediaPlayer::lpQueueFrame(std::vector<uint8_t>& pixels, int64_t index, int64_t time) {
    PendingFrame f;
    f.pixels = std::move(pixels);
    f.due = static_cast<double>(time);
    f.index = index < 0 ? kUnknownIndex : index;
    queue_.frameQueue.push_back(std::move(f));
    if (index >= 0) queue_.frameCount = index + 1;
    queue_.queueLimit = static_cast<uint64_t>(liveQueueLimit(queue_.frameWidth, queue_.frameHeight, fps_));
    if (queue_.frameQueue.size() > queue_.queueLimit) {
        std::vector<uint8_t> old = std::move(queue_.frameQueue.front().pixels);
        if (!old.empty() && queue_.spareBuffers.size() < MediaFrameQueue::kSpareMax)
            queue_.spareBuffers.push_back(std::move(old));
        queue_.frameQueue.pop_front();
    }
    pixels = queue_.takeSpare();
}
