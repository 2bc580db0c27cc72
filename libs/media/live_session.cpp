// The live pipe's life (open, close), its writers, its sound clock and the
// return of frame slots.
#include "libs/media/live_session.h"

#include "libs/common/log.h"
#include "libs/media/live_pipe.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>

namespace {

// nearest(), ties to even.
int64_t nearestFrames(double v) { return liveFrames(std::nearbyint(v)); }

}  // namespace

LiveSession::LiveSession(const PhoneSettings& phone)
    : phone_(phone),
      // The box every picture is fitted into: even sides, 16..4096.
      frameWidth_(std::clamp(phone.width, 16, 4096) & ~1), frameHeight_(std::clamp(phone.height, 16, 4096) & ~1),
      fps_(std::clamp(phone.fps, 1, 240)) {}

// Also works when start never ran: host_ is null then, close finds no pipe, and the queue is left
// alone.
LiveSession::~LiveSession() {
    stop();
    std::thread none;
    close(none);
    if (host_) {
        // Frames still queued or held give their slots back to nobody.
        std::lock_guard<std::mutex> lock(host_->mutex);
        // The callback installed by start captures this session, so it must go before the session
        // does, or a later frame return would call into a destroyed object.
        host_->queue.releaseSlot = nullptr;
    }
}

// Keeps a pointer to the host, which the rest of the class dereferences, so the host has to
// outlive the pipe's work.
void LiveSession::start(SessionHost& host) {
    host_ = &host;
    MediaFrameQueue& queue = host.queue;
    queue.isLive = true;
    queue.lowDelay = phone_.lowDelay;
    queue.setRate(fps_);
    queue.releaseSlot = [this](VideoFrame& f) { releaseSlot(f); };
}

// Joins nothing: it raises the flag that drainUnits and takeFreeSlot test on their next pass, and
// kills the child if one is published. The threads end in close.
void LiveSession::stop() {
    stopping_.store(true);
    if (ChildProcess* c = child_.load()) c->sendSignal(SIGKILL);
}

bool LiveSession::pickFrame(VideoFrame& frame, int64_t now) { return host_->queue.takeFrame(frame, now); }

// With soundWanted false, aheadOfClock reports that nothing is early, so units are decoded as soon
// as they are queued.
void LiveSession::prepareClock(bool soundWanted) {
    std::lock_guard<std::mutex> lock(host_->mutex);
    MediaFrameQueue& queue = host_->queue;
    queue.hasAudio = soundWanted;
    queue.clockStarted = false;
    queue.soundNeverStarted = false;
    queue.waitStart = 0;
}

// The pipe is published first and the mutex let go before the decoder starts: startGpu takes the
// same mutex here, and makeSlots takes it on the loop thread while this thread waits for the
// answer.
bool LiveSession::open() {
    Pipe* pipe = nullptr;
    {
        std::lock_guard<std::mutex> lock(host_->mutex);
        if (pipe_) return false;  // one pipe at a time
        pipe_ = std::make_unique<Pipe>();
        pipe = pipe_.get();
    }
    // startGpu puts gpuMode back to false when it fails, so the ffmpeg path can take over the same
    // pipe.
    if (startGpu(*pipe) || startFfmpeg(*pipe)) return true;
    std::lock_guard<std::mutex> lock(host_->mutex);
    pipe_.reset();
    return false;
}

bool LiveSession::write(const uint8_t* data, size_t size, bool isConfig, int64_t ptsUs) {
    Pipe* pipe = pipe_.get();
    if (!pipe || (!data && size > 0)) return false;
    if (pipe->gpuMode) return queueUnit(*pipe, data, size, isConfig, ptsUs);
    return writeToChild(*pipe, data, size, isConfig, ptsUs);
}

// A configuration is held back, not decoded by itself: it goes in front of the next access unit. A
// second one arriving before that unit replaces the first.
bool LiveSession::queueUnit(Pipe& pipe, const uint8_t* data, size_t size, bool isConfig, int64_t ptsUs) {
    if (pipe.stop.load()) return false;
    {
        std::lock_guard<std::mutex> lock(pipe.queueMutex);
        if (isConfig) {
            pipe.pendingConfig.assign(data, data + size);
            pipe.configPending = true;
            return true;
        }
        AccessUnit unit;
        if (pipe.configPending) {
            unit.bytes = std::move(pipe.pendingConfig);
            pipe.pendingConfig.clear();
            pipe.configPending = false;
        }
        unit.bytes.insert(unit.bytes.end(), data, data + size);
        unit.ptsUs = ptsUs;
        unit.arrivedAt = host_->clock->now();
        pipe.accessUnits.push_back(std::move(unit));
    }
    // One task is posted per unit, after queueMutex is released because drainUnits takes it. A
    // task that finds the queue already emptied returns at once. The task holds the pipe by
    // reference, which is sound because closeGpu joins the loop before close destroys the pipe.
    pipe.decodeLoop->post([this, &pipe] { drainUnits(pipe); });
    return true;
}

// Turns the sender time into a target frame on the pipe's 48 kHz count, at 0.048 frames per
// microsecond: a packet stamped 20000 us after the first one aims at frame 960, before skipped and
// re-based frames are taken off.
void LiveSession::sound(const int16_t* samples, size_t frameCount, int64_t ptsUs) {
    Pipe* pipe = pipe_.get();
    if (!pipe || !samples || frameCount == 0) return;
    if (pipe->soundBasePts.load() == kLiveUnset) {
        pipe->soundBasePts.exchange(ptsUs);
        logLine("%s: sound starts", host_->logName.c_str());
    }
    // Has to come before the target is worked out, since it may change rebaseFrames.
    followSenderClock(*pipe, ptsUs, frameCount);
    const double offset = (static_cast<double>(ptsUs) - static_cast<double>(pipe->soundBasePts.load())) * 0.048;
    const int64_t target = nearestFrames(offset) - pipe->skippedFrames.load() - pipe->rebaseFrames;
    const int64_t count = static_cast<int64_t>(frameCount);
    const int64_t skip = placeSound(*pipe, target, count);
    // The whole packet lies in sound already pushed, so nothing is pushed and no output is noted.
    if (skip >= count) return;
    pushSamples(*pipe, samples + static_cast<size_t>(skip) * 2, static_cast<size_t>(count - skip));
    noteOutput(*pipe);
}

// Compares the sender's step since the expected next stamp with the local time that passed beyond
// the last packet's length. A step back of over 0.5 s, or forward by over 0.5 s more than that
// time, is a jump. After 3 s of real silence a stamp 3 s later is an ordinary gap; a stamp 10 s
// later is a jump.
void LiveSession::followSenderClock(Pipe& pipe, int64_t ptsUs, size_t frameCount) {
    const double freq = static_cast<double>(ticksPerSecond());
    const int64_t nowUs = liveFrames(std::trunc(static_cast<double>(host_->clock->now()) * 1000000.0 / freq));
    const double base = static_cast<double>(pipe.soundBasePts.load());
    const double pts = static_cast<double>(ptsUs);
    if (pipe.nextSoundPts != kLiveUnset) {
        const double delta = pts - static_cast<double>(pipe.nextSoundPts);
        const double passed = std::max(0.0, static_cast<double>(nowUs) - static_cast<double>(pipe.lastSoundAtUs) -
                                                static_cast<double>(pipe.lastSoundDurUs));
        if (delta < -500000 || delta > passed + 500000) {
            // The sender's clock jumped: the sound goes on where it is; the
            // pictures, stamped on the same sender clock, keep their place.
            pipe.rebaseFrames = nearestFrames((pts - base) * 0.048) - pipe.skippedFrames.load() - pipe.pushedFrames -
                                liveFrames(std::trunc(passed * 48 / 1000));
            if (pipe.jumpCount++ < 20)
                logLine("%s: sound clock jumped %+lld ms (%lld ms passed): sound re-based, picture unchanged",
                        host_->logName.c_str(), static_cast<long long>(liveFrames(std::trunc(delta / 1000))),
                        static_cast<long long>(liveFrames(std::trunc(passed / 1000))));
        }
    }
    const int64_t durationUs = static_cast<int64_t>(frameCount) * 1000000 / 48000;
    pipe.nextSoundPts = liveFrames(pts + static_cast<double>(durationUs));
    pipe.lastSoundDurUs = durationUs;
    pipe.lastSoundAtUs = nowUs;
}

// Offsets of up to 960 frames (20 ms) either way are ignored and the packet simply follows the
// last one, so jitter in the stamps causes neither holes nor cuts.
int64_t LiveSession::placeSound(Pipe& pipe, int64_t target, int64_t count) {
    if (target > pipe.pushedFrames + 960) {
        const int64_t gap = target - pipe.pushedFrames;
        if (host_->audio)
            host_->audio->restoreLiveBuffer(host_->channelId, static_cast<int>(std::min<int64_t>(gap / 48, INT32_MAX)));
        // pushedFrames stays as it is: adding the gap to skippedFrames lowers the targets of later
        // packets by the same amount, and indexOf subtracts it from the pictures too.
        if (gap > 48000) {
            // Over a second: jumped over, pictures and sound alike.
            pipe.skippedFrames.fetch_add(gap);
            logLine("%s: sound resumed after %lld ms", host_->logName.c_str(), static_cast<long long>(gap / 48));
        } else {
            // The silence buffer holds 960 frames, so a gap of 4800 goes out in five pieces.
            for (int64_t left = gap; left > 0;) {
                const int64_t piece = std::min<int64_t>(left, 960);
                host_->pushSound(pipe.silence.data(), static_cast<uint64_t>(piece), true, phone_.bufferMs);
                pipe.pushedFrames += piece;
                left -= piece;
            }
        }
        return 0;
    }
    // With the target 1500 frames behind and a packet of 1920, the first 1500 are skipped and 420
    // pushed; a packet of 1024 would be dropped whole.
    if (target < pipe.pushedFrames - 960) return std::min(pipe.pushedFrames - target, count);
    return 0;
}

void LiveSession::pushSamples(Pipe& pipe, const int16_t* from, size_t n) {
    pipe.scratch.resize(n * 2);
    // The factor is 1/32768, which maps the 16-bit range to -1.0 up to just under 1.0.
    for (size_t i = 0; i < n * 2; ++i) pipe.scratch[i] = static_cast<float>(from[i]) * 3.0517578125e-05f;
    // The mixer takes pushes of at most 960 frames.
    for (size_t at = 0; at < n; at += 960) {
        const size_t piece = std::min<size_t>(960, n - at);
        host_->pushSound(pipe.scratch.data() + at * 2, piece, true, phone_.bufferMs);
    }
    pipe.pushedFrames += static_cast<int64_t>(n);
}

// The lock keeps close from destroying the pipe between the null test and the read.
bool LiveSession::hasOutput() {
    std::lock_guard<std::mutex> lock(host_->mutex);
    return pipe_ && pipe_->hasOutput.load();
}

// Without an open pipe it returns with soundThread untouched, so a second call does nothing. The
// mutex is not held across closeGpu, which locks it and joins threads that need it too. The pipe
// is dropped last, once those threads are done with it.
void LiveSession::close(std::thread& soundThread) {
    Pipe* pipe = nullptr;
    if (host_) {
        std::lock_guard<std::mutex> lock(host_->mutex);
        pipe = pipe_.get();
    }
    if (!pipe) return;
    if (pipe->gpuMode)
        closeGpu(*pipe, soundThread);
    else
        closeFfmpeg(*pipe, soundThread);
    std::lock_guard<std::mutex> lock(host_->mutex);
    pipe_.reset();
}

void LiveSession::noteOutput(Pipe& pipe) {
    host_->flags.mediaArrived.exchange(true);
    host_->flags.outputSeen.exchange(true);
    pipe.hasOutput.exchange(true);
}

// rebaseFrames is left out on purpose of the picture's place: it moves sound only. At 30 fps a
// stamp one second after the base gives index 30 with nothing skipped.
int64_t LiveSession::indexOf(const Pipe& pipe, int64_t ptsUs, bool clamp) const {
    return livePictureIndex(ptsUs, pipe.soundBasePts.load(), pipe.skippedFrames.load(), fps_, clamp);
}

// A slot that belongs to an earlier pipe is not found in slots and is merely let go, so it never
// enters the current pipe's free list. The notification wakes takeFreeSlot.
void LiveSession::releaseSlot(VideoFrame& frame) {
    if (!frame.slot) return;
    Pipe* pipe = pipe_.get();
    if (pipe && pipe->gpuMode && std::find(pipe->slots.begin(), pipe->slots.end(), frame.slot) != pipe->slots.end()) {
        pipe->freeSlots.push_back(frame.slot);
        pipe->slotFreed.notify_all();
    }
    frame.slot.reset();
}

void LiveSession::queueFrame(std::vector<uint8_t>& pixels, int64_t index, int64_t time) {
    MediaFrameQueue& queue = host_->queue;
    PendingFrame f;
    f.pixels = std::move(pixels);
    f.due = static_cast<double>(time);
    // A negative index is queued as unknown and leaves frameCount alone.
    f.index = index < 0 ? kUnknownIndex : index;
    queue.frameQueue.push_back(std::move(f));
    if (index >= 0) queue.frameCount = index + 1;
    queue.queueLimit = static_cast<uint64_t>(liveQueueLimit(queue.frameWidth, queue.frameHeight, fps_));
    // Each call adds one picture and drops at most one, the oldest. For 1920x1080 at 60 fps the
    // limit is 50, set by the memory bound. The dropped picture's buffer is kept for reuse while
    // there is room among the spares.
    if (queue.frameQueue.size() > queue.queueLimit) {
        std::vector<uint8_t> old = std::move(queue.frameQueue.front().pixels);
        if (!old.empty() && queue.spareBuffers.size() < MediaFrameQueue::kSpareMax)
            queue.spareBuffers.push_back(std::move(old));
        queue.frameQueue.pop_front();
    }
    pixels = queue.takeSpare();
}
