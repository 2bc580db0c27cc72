// The two threads of an output that encodes in the engine: the encode loop
// submits the queued pictures to the NVENC session (and applies bitrate
// changes between pictures), the pump moves the session's MPEG-TS output
// into the video queue, which the video writer empties into ffmpeg.
#include "libs/common/clock.h"
#include "libs/common/log.h"
#include "outputs/output_internal.h"

#include <pthread.h>

namespace {

constexpr int kSlotWaitMs = 50;
constexpr int64_t kGiveUpMs = 2000;  // one picture may wait this long for a slot

}  // namespace

void Output::Impl::encodeLoop() {
    pthread_setname_np(pthread_self(), "out-encode");
    NvencEncoder& enc = *nvenc;
    std::unique_lock<std::mutex> lock(pictureMutex);
    for (;;) {
        pictureCv.wait_for(lock, std::chrono::milliseconds(500),
                           [&] { return !pictures.empty() || self.lifecycle.inputClosed(); });
        if (self.lifecycle.aborted()) break;
        if (pictures.empty()) {
            if (self.lifecycle.inputClosed()) break;
            continue;
        }
        // The entry stays queued (and counted) while it is encoded, so the
        // render thread can queue the next meanwhile.
        QueuedPicture entry = pictures.front();
        lock.unlock();

        const int r = requestedKbps.load();
        if (r != 0 && r != appliedKbps.load() && enc.setBitrate(r)) {
            logLine("stream: bitrate -> %d kbps (%s)", r, r < targetKbps ? "uplink congested" : "recovered");
            appliedKbps.store(r);
        }
        int submitted = 0;
        // A picture of another size is never taken (and would be retried
        // without a wait): it is skipped at once.
        const bool fits = entry.frame->size() == static_cast<size_t>(width) * height * 3 / 2;
        for (; fits && submitted < entry.repeats; ++submitted) {
            const int64_t first = monotonicTicks();
            bool taken = false;
            while (!(taken = enc.encode(entry.frame->data(), entry.frame->size(), kSlotWaitMs))) {
                if (self.lifecycle.aborted() || enc.failed() || ticksToMs(monotonicTicks() - first) > kGiveUpMs) break;
            }
            if (!taken) break;
            std::lock_guard<std::mutex> counted(pictureMutex);
            --pendingFrames;
        }

        lock.lock();
        pictures.pop_front();
        const int rest = entry.repeats - submitted;
        if (rest > 0) {
            // Not encoded after all: dropped with their sound.
            pendingFrames -= rest;
            queues->giveBack(rest);
        }
    }
    pictures.clear();
    pendingFrames = 0;
    lock.unlock();
    enc.finish();
}

void Output::Impl::pumpEncoded() {
    pthread_setname_np(pthread_self(), "out-pump");
    std::vector<uint8_t> bytes;
    const std::atomic<bool>& aborted = self.lifecycle.abortFlag();
    while (nvenc->lockOutput(bytes, aborted)) {
        auto piece = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
        bytes = {};
        if (!queues->pushEncoded(std::move(piece), aborted)) break;
    }
    if (nvenc->failed()) logLine("output %s: the native encoder failed; no more pictures reach ffmpeg", name.c_str());
    pumpDone.store(true);
    queues->wakeAll();
}
