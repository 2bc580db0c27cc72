/*
 * Queues decoded pictures and decides at each render call which one is due. Pipe pictures enter
 * through queueFrame, which stamps them in ticks, and leave through takeFrame, which compares
 * frame numbers with the sound or, without it, due times with the clock. In-process pictures use
 * queueSampled, dropLateSampled and takeFrameSampled, with due times in samples. Both paths share
 * the queue, the spare buffers and the sound flags; no method here clears soundNeverStarted once
 * it is set. setRate must come before queueFrame, since frameTicks starts at 0.
 */
#include "libs/media/media_frame_queue.h"

#include "libs/common/clock.h"
#include "libs/common/log.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kRate = 48000;
constexpr uint64_t kLiveBytesCap = 419430400;  // 400 MiB of queued live pictures at most

}  // namespace

// The samples come by value because sorting reorders them. Of 4 samples, q 0.5 picks index 2 and q
// 0.95 index 3; the min covers a q of 1.
float latencyPercentile(std::vector<float> samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    size_t i = static_cast<size_t>(static_cast<double>(samples.size()) * q);
    return samples[std::min(i, samples.size() - 1)];
}

void MediaFrameQueue::setRate(double fps) {
    // The fallback keeps frameRate above zero, which the divisions by it elsewhere rely on.
    frameRate = fps > 0 ? fps : 30;
    frameTicks = static_cast<double>(ticksPerSecond()) / frameRate;
}

void MediaFrameQueue::giveBack(std::vector<uint8_t>&& pixels) {
    if (!pixels.empty() && spareBuffers.size() < kSpareMax) spareBuffers.push_back(std::move(pixels));
    pixels = {};
}

std::vector<uint8_t> MediaFrameQueue::takeSpare() {
    if (spareBuffers.empty()) return {};
    std::vector<uint8_t> b = std::move(spareBuffers.back());
    spareBuffers.pop_back();
    return b;
}

void MediaFrameQueue::clear() {
    for (PendingFrame& f : frameQueue) {
        // releaseSlot takes a VideoFrame, so each queued slot is wrapped in a temporary one.
        // Counters, time base and clock flags are left as they are.
        if (!f.slot || !releaseSlot) continue;
        VideoFrame v;
        v.slot = std::move(f.slot);
        releaseSlot(v);
    }
    frameQueue.clear();
    frameQueue.shrink_to_fit();
    spareBuffers.clear();
}

void MediaFrameQueue::queueFrame(std::vector<uint8_t>& pixels, int64_t t) {
    // c is the time at which frame 0 would have been due had this picture arrived exactly on time.
    // At 40000 ticks a frame, frame 10 arriving at 1450000 gives 1050000.
    double c = static_cast<double>(t) - static_cast<double>(frameCount) * frameTicks;
    if (!hasBase) {
        baseTicks = c;
        hasBase = true;
    } else {
        // The base sinks 1 ms per second of pictures, so it keeps following
        // the earliest arrivals of a decoder that slowly runs late.
        baseTicks -= static_cast<double>(ticksPerSecond()) * 0.001 / frameRate;
        // A picture more than three frames late does not move the base by itself. Only an unbroken
        // run of them does, half a second's worth (15 at 30 fps, at least 2), and then to the
        // earliest value of that run, so a short stall leaves the pace alone.
        if (c > baseTicks + 3 * frameTicks) {
            const int32_t old = lateCount++;
            if (old != 0) c = std::min(c, lateMin);
            lateMin = c;
            if (lateCount >= std::max(2, static_cast<int>(frameRate * 0.5))) {
                lateCount = 0;
                baseTicks = c;
            }
        } else {
            lateCount = 0;
            // A picture up to three frames late lifts the base at once and is due on arrival. One
            // up to four frames early leaves the base to the slow sinking above; an even earlier
            // one pulls it down directly.
            if (c > baseTicks || c < baseTicks - 4 * frameTicks) baseTicks = c;
        }
    }
    PendingFrame f;
    f.pixels = std::move(pixels);
    f.due = static_cast<double>(frameCount) * frameTicks + baseTicks;
    f.index = frameCount;
    frameQueue.push_back(std::move(f));
    ++frameCount;

    uint64_t limit = 12;
    if (isLive) {
        uint64_t bytes = static_cast<uint64_t>(frameWidth) * frameHeight * 4;
        if (bytes == 0) bytes = 1;
        uint64_t byRate = static_cast<uint64_t>(0.9 * frameRate) + 2;
        // Live queues hold about 0.9 seconds within the byte cap. 1920x1080 at 60 fps allows 56 by
        // rate but 50 by bytes, so 50; at 30 fps the rate decides with 29. The floor of 12 wins
        // even over the byte cap.
        limit = std::max<uint64_t>(12, std::min(kLiveBytesCap / bytes, byRate));
    }
    queueLimit = limit;
    // The oldest picture gives way. The others keep their index and due time, so the loss does not
    // shift them.
    if (frameQueue.size() > queueLimit) {
        giveBack(std::move(frameQueue.front().pixels));
        frameQueue.pop_front();
    }
    pixels = takeSpare();
}

void MediaFrameQueue::countStats(int32_t diff) {
    leadMin = std::min(leadMin, diff);
    leadMax = std::max(leadMax, diff);
    // The lead range gathers over 600 calls and then restarts from its extreme start values, so
    // the next difference replaces both ends.
    if (++statsCount < 600) return;
    logLine("media clock: newest frame %d..%d ahead", leadMin, leadMax);
    statsCount = 0;
    leadMin = kLeadMinStart;
    leadMax = -kLeadMinStart;
    if (isLive && !canvasLatency.empty()) {
        logLine("live[%s] latency ms: decode p50 %.1f p95 %.1f | decoded->canvas p50 %.1f p95 %.1f | frames %zu",
                logName.c_str(), latencyPercentile(decodeLatency, 0.5), latencyPercentile(decodeLatency, 0.95),
                latencyPercentile(canvasLatency, 0.5), latencyPercentile(canvasLatency, 0.95), canvasLatency.size());
        decodeLatency.clear();
        canvasLatency.clear();
    }
}

bool MediaFrameQueue::takeFrame(VideoFrame& frame, int64_t now) {
    const int64_t freq = ticksPerSecond();
    // The two flags give three modes: both set follows the sound, useClock alone holds at frame 0
    // while the sound has yet to start, and neither shows pictures by their due ticks.
    bool useClock = false;
    bool running = false;
    PushClockState state = PushClockState::NoChannel;
    double target = 0;
    if (hasAudio && !soundNeverStarted && !lowDelay) {
        double position = 0;
        if (audio) state = audio->channelClock(channelId, audio->samplesAt(now), &position);
        if (state == PushClockState::NoChannel) {
            soundNeverStarted = true;
        } else if (!isLive && state == PushClockState::Waiting && clockStarted && frameQueue.size() >= queueLimit &&
                   static_cast<double>(now) > frameQueue.front().due + 2 * frameTicks) {
            // A file's sound ran dry while its decoder still delivers
            // pictures (a full queue, overdue): the sound ended before the
            // picture, which would freeze on the held position, so the
            // pictures keep their own pace from here. (A late decoder
            // would be late with its pictures too.)
            soundNeverStarted = true;
            logLine("media: sound ended before the picture, picture on its own clock");
        } else if (state == PushClockState::Playing || state == PushClockState::Waiting || clockStarted) {
            // From here on clockStarted keeps the sound in charge even in states other than
            // Playing and Waiting, until the channel is gone or a file's sound has run out.
            clockStarted = true;
            // Samples become the nearest frame number: at 30 fps, position 24000 is frame 15, and
            // 24900 (15.56) already rounds to 16.
            target = std::floor(position * frameRate / kRate + 0.5);
            useClock = running = true;
        } else {
            // The wait is timed from the first call that finds a picture queued, so a slow decoder
            // start does not use it up.
            if (!frameQueue.empty() && waitStart == 0) waitStart = now;
            const int64_t limit = isLive ? 4 * freq : freq;
            if (waitStart != 0 && now - waitStart > limit) {
                soundNeverStarted = true;
                logLine("media: sound never started, picture on its own clock");
            } else {
                target = 0;
                useClock = true;
            }
        }
    }

    if (running) {
        // The last queued index is preferred; frameCount - 1 stands in when the queue is empty or
        // the index unknown. A positive diff means that pictures are ahead of the sound.
        int64_t newest = frameCount - 1;
        if (!frameQueue.empty() && frameQueue.back().index != kUnknownIndex) newest = frameQueue.back().index;
        const int32_t diff = static_cast<int32_t>(newest - static_cast<int64_t>(target));
        countStats(diff);
        // Checked once a second, beginning 3 seconds after the first shown picture. The first pass
        // only records values, because the test below needs an earlier one to compare with.
        if (isLive && firstShownAt != 0 && now - firstShownAt > 3 * freq && now >= lagNextCheck) {
            const bool steady = state == PushClockState::Playing && frameCount - lagFrameMark >= static_cast<int64_t>(frameRate * 0.5);
            // The lag must show in two checks running, at least 2 frames each and not shrinking by
            // more than 2, with pictures still arriving and almost none queued. That rules out a
            // stopped decoder and a lag that is already closing.
            if (lagNextCheck != 0 && steady && diff < -1 && lagLastDiff < -1 && diff <= lagLastDiff + 2 &&
                frameQueue.size() <= 1) {
                logLine("media[%s]: picture %d frames behind its sound", logName.c_str(),
                        static_cast<int>(static_cast<int64_t>(target) - newest));
                // The lag in milliseconds plus 20: 6 frames behind at 30 fps asks for 220.
                if (audio) audio->raiseLiveBuffer(channelId, 20 - static_cast<int>(diff * 1000.0 / frameRate));
            }
            lagLastDiff = diff;
            lagFrameMark = frameCount;
            lagNextCheck = now + freq;
        }
    } else if (!useClock && isLive) {
        if (++statsCount >= 600 && !canvasLatency.empty()) {
            logLine("live[%s] latency ms (picture first): decode p50 %.1f p95 %.1f | decoded->canvas p50 %.1f p95 "
                    "%.1f | frames %zu",
                    logName.c_str(), latencyPercentile(decodeLatency, 0.5), latencyPercentile(decodeLatency, 0.95),
                    latencyPercentile(canvasLatency, 0.5), latencyPercentile(canvasLatency, 0.95),
                    canvasLatency.size());
            decodeLatency.clear();
            canvasLatency.clear();
            statsCount = 0;
        }
    }

    bool taken = false;
    auto take = [&] {
        // Only pictures skipped within this call are recycled here. Pixels that frame held before
        // the call are simply overwritten, so recycleFrame has to come first if they are to be
        // reused.
        if (taken) giveBack(std::move(frame.pixels));
        // A slot still in the frame (replaced, or never given back) returns
        // to its pipe, or the pipe would be a slot short for good.
        if (frame.slot && releaseSlot) releaseSlot(frame);
        frame.slot.reset();
        PendingFrame& f = frameQueue.front();
        // The cap bounds the memory when the statistics are not printed and cleared for a long
        // time.
        if (isLive && canvasLatency.size() < 4096)
            canvasLatency.push_back(static_cast<float>((static_cast<double>(now) - f.due) * 1000.0 / freq));
        frame.pixels = std::move(f.pixels);
        frame.slot = std::move(f.slot);
        frameQueue.pop_front();
        taken = true;
    };
    while (!frameQueue.empty()) {
        const PendingFrame& f = frameQueue.front();
        // kUnknownIndex is the smallest int64, so on the sound clock such a picture is due at
        // once.
        const bool due = useClock ? static_cast<double>(f.index) <= target : static_cast<double>(now) >= f.due;
        if (!due) break;
        take();
    }
    // A full live queue with nothing due gives up its front picture to the screen, rather than
    // losing it unseen to the next queueFrame.
    if (!taken && isLive && !frameQueue.empty() && frameQueue.size() >= queueLimit) take();
    if (taken) {
        if (isLive && firstShownAt == 0) firstShownAt = now;
        frame.width = static_cast<int>(frameWidth);
        frame.height = static_cast<int>(frameHeight);
    }
    return taken;
}

// Pictures must be added in display order, because the readers look only at the front of the
// queue. No limit is applied here.
void MediaFrameQueue::queueSampled(std::vector<uint8_t>&& pixels, double due, int64_t index) {
    PendingFrame f;
    f.pixels = std::move(pixels);
    f.due = due;
    f.index = index;
    frameQueue.push_back(std::move(f));
}

void MediaFrameQueue::dropLateSampled(int64_t now) {
    if (!hasAudio || soundNeverStarted || !audio) return;
    // One and a half frames, 50 ms at 30 fps, so that a picture the render thread could still want
    // is not dropped.
    const int64_t back = static_cast<int64_t>(static_cast<double>(ticksPerSecond()) * 1.5 / frameRate);
    double p = 0;
    if (audio->channelClock(channelId, audio->samplesAt(now - back), &p) != PushClockState::Playing) return;
    const double half = 0.5 * kRate / frameRate;
    // The front goes only when its successor is also due, so one picture always stays. At 30 fps,
    // half is 800 samples: at position 3200 the front is dropped if the next is due by 4000.
    while (frameQueue.size() >= 2 && frameQueue[1].due <= p + half) {
        giveBack(std::move(frameQueue.front().pixels));
        frameQueue.pop_front();
    }
}

bool MediaFrameQueue::takeFrameSampled(VideoFrame& frame, int64_t now) {
    const double half = 0.5 * kRate / frameRate;
    bool haveTarget = false;
    double target = 0;
    bool haveLead = false;
    double leadRef = 0;
    bool own = !hasAudio || soundNeverStarted;
    if (!own) {
        double position = 0;
        const PushClockState state = audio ? audio->channelClock(channelId, audio->samplesAt(now), &position)
                                           : PushClockState::NoChannel;
        if (state == PushClockState::NoChannel) {
            soundNeverStarted = true;
            own = true;
        } else if (state == PushClockState::Playing || state == PushClockState::Waiting || clockStarted) {
            clockStarted = true;
            // Half a frame ahead makes the choice the nearest picture instead of the last one
            // passed.
            target = position + half;
            haveTarget = true;
            if (state == PushClockState::Playing) {
                haveLead = true;
                leadRef = position;
            }
        } else {
            if (!frameQueue.empty() && waitStart == 0) waitStart = now;
            if (waitStart != 0 && now - waitStart > ticksPerSecond()) {
                soundNeverStarted = true;
                logLine("media: sound never started, picture on its own clock");
                own = true;
            } else if (!firstShown && !frameQueue.empty()) {
                target = frameQueue.front().due;
                haveTarget = true;
            }
        }
    }
    if (own) {
        // Without an audio target, ticks are converted to 48 kHz samples, so both sources have the
        // unit of the due times.
        const double d = audio ? static_cast<double>(audio->samplesAt(now))
                               : static_cast<double>(now) * kRate / static_cast<double>(ticksPerSecond());
        if (!frameQueue.empty()) {
            const double oldest = frameQueue.front().due;
            // Re-based when the oldest picture is more than 250 ms behind
            // (a loop that restarted the times, or a stall).
            if (!ownBaseValid || oldest < d - ownBase - 12000) {
                // This makes the oldest picture due right now. With an empty queue the previous
                // base stays in force.
                ownBase = d - oldest;
                ownBaseValid = true;
            }
        }
        if (ownBaseValid) {
            target = d - ownBase + half;
            haveTarget = true;
        }
    }

    if (++sampledStats >= 600) {
        logLine("media (%s): %zu..%zu frames decoded ahead, shown frame %.1f..%.1f ms from the sound",
                decoderName.c_str(), static_cast<size_t>(fewestQueued), static_cast<size_t>(mostQueued),
                leastLead * 1000 / kRate, mostLead * 1000 / kRate);
        sampledStats = 0;
        fewestQueued = 1u << 30;
        mostQueued = 0;
        leastLead = 1e18;
        mostLead = -1e18;
    }

    bool taken = false;
    double shownDue = 0;
    while (haveTarget && !frameQueue.empty() && target >= frameQueue.front().due) {
        if (taken) giveBack(std::move(frame.pixels));
        shownDue = frameQueue.front().due;
        frame.pixels = std::move(frameQueue.front().pixels);
        frameQueue.pop_front();
        taken = true;
    }
    // Counted after the picks above, so the figures tell what is left in reserve.
    fewestQueued = std::min<uint64_t>(fewestQueued, frameQueue.size());
    mostQueued = std::max<uint64_t>(mostQueued, frameQueue.size());
    if (taken) {
        frame.width = static_cast<int>(frameWidth);
        frame.height = static_cast<int>(frameHeight);
        firstShown = true;
        // Only a playing sound gives a lead, since a waiting one holds its position. Positive
        // values mean that the picture was shown before its sound.
        if (haveLead) {
            leastLead = std::min(leastLead, shownDue - leadRef);
            mostLead = std::max(mostLead, shownDue - leadRef);
        }
    }
    return taken;
}

void MediaFrameQueue::recycleFrame(VideoFrame& frame) {
    if (frame.slot) {
        if (releaseSlot) releaseSlot(frame);
        frame.slot.reset();
    }
    // The size test keeps buffers from before a size change out of the pool. Pictures that came in
    // a slot have no pixels and end here too.
    if (spareBuffers.size() < kSpareMax &&
        frame.pixels.size() == static_cast<size_t>(frameWidth) * frameHeight * 4 && !frame.pixels.empty()) {
        spareBuffers.push_back(std::move(frame.pixels));
        frame.pixels = {};
    }
}
