// The live decoding loop of a live pipe ("livedecode", a TaskLoop per open
// pipe): each access unit lpWrite queues is held until the channel's sound
// clock is within three frames of it (not when more than 240 wait or the
// oldest waited 3 s; the loop looks again every 2 ms), decoded with
// GpuH264, and its picture drawn into a free frame slot, which goes into the
// frame queue with its index on the sound clock.
#include "libs/media/live_pipe.h"

#include "libs/common/log.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kSlotCount = 8;
constexpr int64_t kLeadFrames = 3;         // a unit is decoded this many frames ahead of the sound
constexpr size_t kPacedUnitsMax = 240;     // more waiting units are decoded at once
constexpr int kPacedSecondsMax = 3;        // as is a unit that waited this long
constexpr int kFailuresMax = 30;           // decoding failures in a row that end the decoder
constexpr size_t kLatencySamplesMax = 4096;
constexpr auto kPaceRetry = std::chrono::milliseconds(2);
// Opening the decoder (a VA-API device) takes well under a second; a loop
// that does not answer by then is given up for ffmpeg.
constexpr auto kOpenBound = std::chrono::seconds(30);
const char* const kDecodeFailed = "تعذر فك ترميز صورة الجهاز. أعد توصيل الكابل.";

}  // namespace

bool LiveSession::startGpu(Pipe& pipe) {
    const char* choice = std::getenv("MIVORA_LIVE_DECODER");
    if (choice && std::strlen(choice) < 16 && strcasecmp(choice, "ffmpeg") == 0) return false;
    {
        // The render thread reads it when a frame gives its slot back.
        std::lock_guard<std::mutex> lock(host_->mutex);
        pipe.gpuMode = true;
    }
    pipe.decodeLoop = std::make_unique<TaskLoop>("livedecode");
    std::optional<bool> ready;
    if (pipe.decodeLoop->start()) ready = pipe.decodeLoop->call([this, &pipe] { return openGpu(pipe); }, kOpenBound);
    if (ready && *ready) return true;
    pipe.decodeLoop->quitAndJoin(TaskLoop::Millis::max());
    pipe.decodeLoop.reset();
    std::lock_guard<std::mutex> lock(host_->mutex);
    pipe.gpuMode = false;
    return false;
}

bool LiveSession::openGpu(Pipe& pipe) {
    std::string errorText;
    pipe.decoder = std::make_unique<GpuH264>();
    if (!pipe.decoder->open(errorText) || !makeSlots(pipe, errorText)) {
        logLine("%s: GPU decoding not available (%s): ffmpeg decodes", host_->logName.c_str(), errorText.c_str());
        pipe.decoder.reset();
        return false;
    }
    logLine("%s: decoding on the GPU (%ux%u box)", host_->logName.c_str(), static_cast<unsigned>(frameWidth_),
            static_cast<unsigned>(frameHeight_));
    if (!pipe.decoder->onGpu())
        logLine("%s: no VA-API device, the live decoder runs on the CPU", host_->logName.c_str());
    return true;
}

bool LiveSession::makeSlots(Pipe& pipe, std::string& errorText) {
    std::lock_guard<std::mutex> lock(host_->mutex);
    for (size_t i = 0; i < kSlotCount; ++i) {
        auto slot = std::make_shared<FrameSlot>();
        try {
            slot->pixels.assign(static_cast<size_t>(frameWidth_) * frameHeight_ * 4, 0);
        } catch (const std::bad_alloc&) {
            break;
        }
        slot->width = frameWidth_;
        slot->height = frameHeight_;
        pipe.freeSlots.push_back(slot);
        pipe.slots.push_back(std::move(slot));
    }
    if (pipe.slots.size() < kSlotCount) {
        errorText = "no GPU memory for the frame slots";
        pipe.slots.clear();
        pipe.freeSlots.clear();
        return false;
    }
    host_->queue.frameWidth = static_cast<uint32_t>(frameWidth_);
    host_->queue.frameHeight = static_cast<uint32_t>(frameHeight_);
    return true;
}

void LiveSession::drainUnits(Pipe& pipe) {
    const int64_t freq = ticksPerSecond();
    while (!pipe.stop.load()) {
        if (stopping_.load()) {
            pipe.stop.exchange(true);
            return;
        }
        std::unique_lock<std::mutex> queueLock(pipe.queueMutex);
        if (pipe.accessUnits.empty()) return;
        const bool pace = pipe.accessUnits.size() <= kPacedUnitsMax &&
                          host_->clock->now() - pipe.accessUnits.front().arrivedAt <= kPacedSecondsMax * freq;
        if (pace) {
            const int64_t ptsUs = pipe.accessUnits.front().ptsUs;
            queueLock.unlock();
            if (aheadOfClock(pipe, ptsUs)) {
                if (!pipe.retryArmed) {
                    pipe.retryArmed = true;
                    pipe.decodeLoop->postAfter(kPaceRetry, [this, &pipe] {
                        pipe.retryArmed = false;
                        drainUnits(pipe);
                    });
                }
                return;
            }
            queueLock.lock();
            if (pipe.accessUnits.empty()) return;
        }
        AccessUnit unit = std::move(pipe.accessUnits.front());
        pipe.accessUnits.pop_front();
        queueLock.unlock();
        decodeUnit(pipe, unit);
    }
}

bool LiveSession::aheadOfClock(Pipe& pipe, int64_t ptsUs) {
    AudioPushTarget* audio = host_->audio;
    bool useClock = false;
    {
        std::lock_guard<std::mutex> lock(host_->mutex);
        const MediaFrameQueue& queue = host_->queue;
        useClock = queue.hasAudio && !queue.soundNeverStarted && !phone_.lowDelay;
    }
    if (!useClock || pipe.soundBasePts.load() == kLiveUnset || !audio) return false;
    const int64_t due = indexOf(pipe, ptsUs, false);
    double played = 0;
    const PushClockState state = audio->channelClock(host_->channelId, audio->samplesAt(host_->clock->now()), &played);
    if (state == PushClockState::NoChannel) return false;
    const double reached = state == PushClockState::Idle ? 0 : std::floor(played * fps_ / 48000 + 0.5);
    return static_cast<double>(due) > reached + kLeadFrames;
}

void LiveSession::decodeUnit(Pipe& pipe, AccessUnit& unit) {
    pipe.dequeuedAt = host_->clock->now();
    // Sender microseconds become 100 ns units inside the decoder.
    const int64_t time = unit.ptsUs > INT64_MAX / 10 || unit.ptsUs < INT64_MIN / 10 ? 0 : unit.ptsUs * 10;
    std::string errorText;
    if (pipe.decoder->decode(
            unit.bytes.data(), unit.bytes.size(), time, [this, &pipe](const GpuH264::Pic& pic) { onPicture(pipe, pic); },
            errorText)) {
        pipe.failCount = 0;
        return;
    }
    logLine("%s: GPU decoding: %s", host_->logName.c_str(), errorText.c_str());
    if (++pipe.failCount >= kFailuresMax) {
        host_->setStatus("error", kDecodeFailed);
        pipe.stop.exchange(true);  // writes are refused from here on
    }
}

void LiveSession::onPicture(Pipe& pipe, const GpuH264::Pic& pic) {
    const int32_t pw = pic.visible.right - pic.visible.left;
    const int32_t ph = pic.visible.bottom - pic.visible.top;
    if (pw <= 0 || ph <= 0) return;
    std::shared_ptr<FrameSlot> slot = takeFreeSlot(pipe);
    if (!slot) return;
    // Only this thread touches a slot that is off the free list.
    const GpuRect rect = letterboxRect(pw, ph, static_cast<uint32_t>(frameWidth_), static_cast<uint32_t>(frameHeight_));
    const GpuRect last{slot->rect[0], slot->rect[1], slot->rect[2], slot->rect[3]};
    if (!(rect == last)) {
        std::fill(slot->pixels.begin(), slot->pixels.end(), 0);
        slot->rect[0] = rect.left;
        slot->rect[1] = rect.top;
        slot->rect[2] = rect.right;
        slot->rect[3] = rect.bottom;
    }
    std::string errorText;
    if (!pipe.decoder->blit(pic, slot->pixels.data(), frameWidth_, frameHeight_, rect, errorText)) {
        if (!pipe.blitFailLogged) {
            logLine("%s: GPU conversion failed: %s", host_->logName.c_str(), errorText.c_str());
            pipe.blitFailLogged = true;
        }
        std::lock_guard<std::mutex> lock(host_->mutex);
        pipe.freeSlots.push_back(std::move(slot));
        return;
    }
    queueSlot(pipe, std::move(slot), pic.time);
    noteOutput(pipe);
}

std::shared_ptr<FrameSlot> LiveSession::takeFreeSlot(Pipe& pipe) {
    std::unique_lock<std::mutex> lock(host_->mutex);
    MediaFrameQueue& queue = host_->queue;
    while (!stopping_.load() && !pipe.stop.load() && pipe.freeSlots.empty()) {
        if (!queue.frameQueue.empty()) {
            // A queued picture not shown yet makes room for the new one.
            PendingFrame old = std::move(queue.frameQueue.front());
            queue.frameQueue.pop_front();
            if (old.slot && std::find(pipe.slots.begin(), pipe.slots.end(), old.slot) != pipe.slots.end()) {
                pipe.freeSlots.push_back(std::move(old.slot));
                pipe.slotFreed.notify_all();
            }
        } else {
            pipe.slotFreed.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
    if (stopping_.load() || pipe.stop.load()) return nullptr;
    std::shared_ptr<FrameSlot> slot = std::move(pipe.freeSlots.back());
    pipe.freeSlots.pop_back();
    return slot;
}

void LiveSession::queueSlot(Pipe& pipe, std::shared_ptr<FrameSlot> slot, int64_t time) {
    const int64_t index = pipe.soundBasePts.load() != kLiveUnset ? indexOf(pipe, time / 10, true) : kUnknownIndex;
    const int64_t now = host_->clock->now();
    const double freq = static_cast<double>(ticksPerSecond());
    std::lock_guard<std::mutex> lock(host_->mutex);
    MediaFrameQueue& queue = host_->queue;
    if (queue.decodeLatency.size() < kLatencySamplesMax)
        queue.decodeLatency.push_back(static_cast<float>(static_cast<double>(now - pipe.dequeuedAt) * 1000.0 / freq));
    PendingFrame f;
    f.due = static_cast<double>(now);
    f.index = index;
    f.slot = std::move(slot);
    queue.frameQueue.push_back(std::move(f));
    if (index != kUnknownIndex) queue.frameCount = index + 1;
}

void LiveSession::closeGpu(Pipe& pipe, std::thread& soundThread) {
    pipe.stop.exchange(true);
    {
        std::lock_guard<std::mutex> lock(host_->mutex);
        pipe.slotFreed.notify_all();
    }
    // The decoder goes on the thread that made it and used it.
    pipe.decodeLoop->post([&pipe] { pipe.decoder.reset(); });
    pipe.decodeLoop->quitAndJoin(TaskLoop::Millis::max());
    if (soundThread.joinable()) soundThread.join();
}
