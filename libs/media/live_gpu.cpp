// The live decoding thread of a live pipe: holds each access unit until the
// channel's sound clock is within three frames of it, decodes it with
// GpuH264 and draws the picture into a free frame slot, which goes into the
// frame queue with its index on the sound clock.
#include "libs/media/live_pipe.h"

#include "libs/common/log.h"
#include "libs/media/gpu_h264.h"

#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kSlotCount = 8;
const char* const kDecodeFailed = "تعذر فك ترميز صورة الجهاز. أعد توصيل الكابل.";

}  // namespace

// The start hand-shake: the starting thread waits until the decoding thread
// has its decoder and slots (result 1) or cannot decode (result 0).
struct GpuStartSignal {
    std::mutex mutex;
    std::condition_variable changed;
    int32_t result = -1;

    void set(int32_t r) {
        std::lock_guard<std::mutex> lock(mutex);
        result = r;
        changed.notify_all();
    }
};

bool MediaPlayer::lpStartGpu() {
    const char* choice = std::getenv("MIVORA_LIVE_DECODER");
    if (choice && std::strlen(choice) < 16 && strcasecmp(choice, "ffmpeg") == 0) return false;
    LivePipe* pipe = livePipe_.get();
    {
        // The render thread reads it when a frame gives its slot back.
        std::lock_guard<std::mutex> lock(playerMutex_);
        pipe->gpuMode = true;
    }
    GpuStartSignal signal;
    pictureThread_ = std::thread([this, pipe, &signal] {
        pthread_setname_np(pthread_self(), "livedecode");
        lpRunGpu(pipe, &signal);
    });
    std::unique_lock<std::mutex> lock(signal.mutex);
    signal.changed.wait(lock, [&] { return signal.result >= 0; });
    if (signal.result == 1) return true;
    lock.unlock();
    pictureThread_.join();
    std::lock_guard<std::mutex> guard(playerMutex_);
    pipe->gpuMode = false;
    return false;
}

void MediaPlayer::lpRunGpu(LivePipe* pipe, GpuStartSignal* signal) {
    const uint32_t boxWidth = static_cast<uint32_t>(frameWidth_);
    const uint32_t boxHeight = static_cast<uint32_t>(frameHeight_);
    std::string errorText;
    GpuH264 decoder;
    bool ready = decoder.open(errorText);
    if (ready) {
        std::lock_guard<std::mutex> lock(playerMutex_);
        for (size_t i = 0; i < kSlotCount; ++i) {
            auto slot = std::make_shared<FrameSlot>();
            try {
                slot->pixels.assign(static_cast<size_t>(boxWidth) * boxHeight * 4, 0);
            } catch (const std::bad_alloc&) {
                break;
            }
            slot->width = static_cast<int>(boxWidth);
            slot->height = static_cast<int>(boxHeight);
            pipe->freeSlots.push_back(slot);
            pipe->slots.push_back(std::move(slot));
        }
        if (pipe->slots.size() < kSlotCount) {
            errorText = "no GPU memory for the frame slots";
            pipe->slots.clear();
            pipe->freeSlots.clear();
            ready = false;
        } else {
            queue_.frameWidth = boxWidth;
            queue_.frameHeight = boxHeight;
        }
    }
    if (!ready) {
        logLine("%s: GPU decoding not available (%s): ffmpeg decodes", logName_.c_str(), errorText.c_str());
        signal->set(0);
        return;
    }
    logLine("%s: decoding on the GPU (%ux%u box)", logName_.c_str(), boxWidth, boxHeight);
    if (!decoder.onGpu()) logLine("%s: no VA-API device, the live decoder runs on the CPU", logName_.c_str());
    signal->set(1);

    const int64_t freq = ticksPerSecond();
    bool blitFailLogged = false;
    int64_t dequeuedAt = 0;

    // One decoded picture into a free slot (this thread, inside decode).
    auto onPicture = [&](const GpuH264::Pic& pic) {
        const int32_t pw = pic.visible.right - pic.visible.left;
        const int32_t ph = pic.visible.bottom - pic.visible.top;
        if (pw <= 0 || ph <= 0) return;
        std::shared_ptr<FrameSlot> slot;
        {
            std::unique_lock<std::mutex> lock(playerMutex_);
            while (!stopFlag_.load() && !pipe->stop.load() && pipe->freeSlots.empty()) {
                if (!queue_.frameQueue.empty()) {
                    // A queued picture not shown yet makes room for the new one.
                    PendingFrame old = std::move(queue_.frameQueue.front());
                    queue_.frameQueue.pop_front();
                    if (old.slot &&
                        std::find(pipe->slots.begin(), pipe->slots.end(), old.slot) != pipe->slots.end()) {
                        pipe->freeSlots.push_back(std::move(old.slot));
                        pipe->slotFreed.notify_all();
                    }
                } else {
                    pipe->slotFreed.wait_for(lock, std::chrono::milliseconds(20));
                }
            }
            if (stopFlag_.load() || pipe->stop.load()) return;
            slot = std::move(pipe->freeSlots.back());
            pipe->freeSlots.pop_back();
        }
        // Only this thread touches a slot that is off the free list.
        const GpuRect rect = letterboxRect(pw, ph, boxWidth, boxHeight);
        const GpuRect last{slot->rect[0], slot->rect[1], slot->rect[2], slot->rect[3]};
        if (!(rect == last)) {
            std::fill(slot->pixels.begin(), slot->pixels.end(), 0);
            slot->rect[0] = rect.left;
            slot->rect[1] = rect.top;
            slot->rect[2] = rect.right;
            slot->rect[3] = rect.bottom;
        }
        if (!decoder.blit(pic, slot->pixels.data(), static_cast<int>(boxWidth), static_cast<int>(boxHeight), rect,
                          errorText)) {
            if (!blitFailLogged) {
                logLine("%s: GPU conversion failed: %s", logName_.c_str(), errorText.c_str());
                blitFailLogged = true;
            }
            std::lock_guard<std::mutex> lock(playerMutex_);
            pipe->freeSlots.push_back(std::move(slot));
            return;
        }
        const int64_t index =
            pipe->soundBasePts.load() != kLiveUnset ? lpIndexOf(*pipe, pic.time / 10, true) : kUnknownIndex;
        const int64_t now = clock_->now();
        {
            std::lock_guard<std::mutex> lock(playerMutex_);
            if (queue_.decodeLatency.size() < 4096)
                queue_.decodeLatency.push_back(static_cast<float>(static_cast<double>(now - dequeuedAt) * 1000.0 / freq));
            PendingFrame f;
            f.due = static_cast<double>(now);
            f.index = index;
            f.slot = std::move(slot);
            queue_.frameQueue.push_back(std::move(f));
            if (index != kUnknownIndex) queue_.frameCount = index + 1;
        }
        mediaArrived.exchange(true);
        outputSeen.exchange(true);
        pipe->hasOutput.exchange(true);
    };

    int failCount = 0;
    while (!stopFlag_.load()) {
        if (pipe->stop.load()) break;
        std::unique_lock<std::mutex> queueLock(pipe->queueMutex);
        if (pipe->accessUnits.empty()) {
            pipe->queueNonEmpty.wait_for(queueLock, std::chrono::milliseconds(20));
            continue;
        }
        const bool pace = pipe->accessUnits.size() <= 240 &&
                          clock_->now() - pipe->accessUnits.front().arrivedAt <= 3 * freq;
        if (pace) {
            const int64_t ptsUs = pipe->accessUnits.front().ptsUs;
            queueLock.unlock();
            bool useClock = false;
            {
                std::lock_guard<std::mutex> lock(playerMutex_);
                useClock = queue_.hasAudio && !queue_.soundNeverStarted && !phone_.lowDelay;
            }
            if (useClock && pipe->soundBasePts.load() != kLiveUnset && audio_) {
                const int64_t due = lpIndexOf(*pipe, ptsUs, false);
                double played = 0;
                const PushClockState state =
                    audio_->channelClock(channelId_, audio_->samplesAt(clock_->now()), &played);
                if (state != PushClockState::NoChannel) {
                    const double reached = state == PushClockState::Idle ? 0 : std::floor(played * fps_ / 48000 + 0.5);
                    if (static_cast<double>(due) > reached + 3) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        continue;
                    }
                }
            }
            queueLock.lock();
            if (pipe->accessUnits.empty()) continue;
        }
        AccessUnit unit = std::move(pipe->accessUnits.front());
        pipe->accessUnits.pop_front();
        queueLock.unlock();
        dequeuedAt = clock_->now();
        // Sender microseconds become 100 ns units inside the decoder.
        const int64_t time = unit.ptsUs > INT64_MAX / 10 || unit.ptsUs < INT64_MIN / 10 ? 0 : unit.ptsUs * 10;
        if (decoder.decode(unit.bytes.data(), unit.bytes.size(), time, onPicture, errorText)) {
            failCount = 0;
        } else {
            logLine("%s: GPU decoding: %s", logName_.c_str(), errorText.c_str());
            if (++failCount >= 30) {
                setStatus("error", kDecodeFailed);
                break;
            }
        }
    }
    pipe->stop.exchange(true);
}
